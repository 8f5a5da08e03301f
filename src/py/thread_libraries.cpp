#include "py/thread_libraries.hpp"

#include <dlfcn.h>
#include <link.h>

#include <string>

namespace mirel::py {

void keep_tcm_loaded() {
    // The module is linked to libtbb, so it is loaded; its path tells where libtcm would be.
    void* tbb = dlopen("libtbb.so.12", RTLD_LAZY | RTLD_NOLOAD);
    if (!tbb) return;
    link_map* map = nullptr;
    if (dlinfo(tbb, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
        std::string path = map->l_name;
        path.resize(path.rfind('/') + 1);  // npos + 1 = 0: no directory, a bare name
        path += "libtcm.so.1";
        // The handle is kept on purpose: this reference is never released.
        (void)dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }
    dlclose(tbb);
}

}  // namespace mirel::py

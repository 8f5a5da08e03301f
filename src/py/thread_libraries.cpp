#include "py/thread_libraries.hpp"

#include <dlfcn.h>

namespace mirel::py {

void keep_tcm_loaded() {
    // libtbb, a dependency of this module, has loaded libtcm by now if it could: its own start
    // runs before this module's initialisation. RTLD_NOLOAD only takes another reference to a
    // library already loaded, so nothing is loaded here that would not be otherwise.
    if (!dlopen("libtcm.so.1", RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
        (void)dlerror();  // not loaded: nothing to keep; clear the pending message
    // The handle is kept on purpose: this reference is never released.
}

}  // namespace mirel::py

// An undirected weighted edge, smaller end first, as graph kernels receive them.
#pragma once

#include <cstdint>

namespace mirel {

struct Edge {
    std::uint32_t u, v;  // u < v
    float w;
};

}  // namespace mirel

// The Leiden partition of a graph: maximises modularity with a resolution (RB configuration).
#pragma once

#include <cstdint>
#include <vector>

#include "leiden/graph.hpp"

namespace mirel::leiden {

// One label per node, numbered from 0 in order of first appearance. Runs at most
// max(n_iterations, 1) iterations and stops early when an iteration reproduces its labels;
// all randomness comes from `seed`, and the labels do not depend on the thread count.
std::vector<std::uint32_t> leiden_partition(const Graph& graph, double resolution, std::uint32_t n_iterations,
                                            std::uint64_t seed);

}  // namespace mirel::leiden

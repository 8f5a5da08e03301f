// The aggregation phase: one node per refined community, edges summed between groups.
#pragma once

#include <cstdint>
#include <span>

#include "leiden/graph.hpp"

namespace mirel::leiden {

// The graph with one node per id of `refined` (ids 0 … n_refined − 1, every one used). A node's
// strength is the summed strength of its members, including the weight inside the group, which
// leaves the adjacency; the total is the finer graph's, so the quality of a partition is the
// same on both graphs.
Graph aggregate(const Graph& graph, std::span<const std::uint32_t> refined, std::uint32_t n_refined);

}  // namespace mirel::leiden

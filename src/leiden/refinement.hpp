// The refinement phase: inside each community of the moving phase, singletons merge into
// well-connected sub-communities, chosen at random with probability rising with the gain.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "leiden/graph.hpp"

namespace mirel::leiden {

// The refined partition: for every node, the id of a node of its refined community (not yet
// renumbered). membership holds ids below n_communities; gamma is the resolution divided by
// the total strength; each community c draws from a generator seeded from draw and c, so the
// result does not depend on the thread count.
std::vector<std::uint32_t> refine_partition(const Graph& graph, std::span<const std::uint32_t> membership,
                                            std::uint32_t n_communities, double gamma, std::uint64_t draw);

}  // namespace mirel::leiden

// The fast local moving phase: nodes move, one at a time, to the neighbouring community with
// the best quality gain.
#pragma once

#include <cstdint>
#include <span>

#include "base/rng.hpp"
#include "leiden/graph.hpp"

namespace mirel::leiden {

// Moves nodes of `graph` between communities of `membership` (ids below the node count) until
// no queued node gains by more than 1e-12. gamma is the resolution divided by the total
// strength. Draws one shuffle of the node order from rng.
void fast_move_nodes(const Graph& graph, std::span<std::uint32_t> membership, double gamma, Rng& rng);

}  // namespace mirel::leiden

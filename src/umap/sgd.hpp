// Stochastic gradient descent of the layout: attraction along edges, repulsion from sampled nodes.
#pragma once

#include <cstdint>
#include <span>

#include "umap/graph.hpp"

namespace mirel::umap {

struct SgdOptions {
    std::uint32_t n_components = 2;
    std::uint32_t n_epochs = 0;
    float a = 1.0f, b = 1.0f;  // the curve 1/(1 + a·d^(2b))
    std::uint64_t seed = 0;
};

// Moves `layout` (graph.n × n_components) in place. Below 1000 nodes, or on a pool of one
// worker, edges are processed in one sequence on the calling thread; otherwise one dedicated
// thread per pool worker owns a contiguous block of nodes and the threads meet on a barrier
// 32 times per epoch. Deterministic for a given seed and pool size, not across pool sizes, nor,
// for 2-D layouts, between builds with and without AVX-512 (whose moves run in vector lanes).
void optimize_layout(const UmapGraph& graph, std::span<float> layout, const SgdOptions& opt);

}  // namespace mirel::umap

// Initial layout from the leading non-trivial eigenvectors of the graph's normalised adjacency.
#pragma once

#include <cstdint>
#include <vector>

#include "umap/graph.hpp"

namespace mirel::umap {

// n × n_components float32. The eigenvectors come from subspace iteration on
// ½(I + D^-½ W D^-½) with a block of n_components + 2 vectors kept orthogonal to the trivial
// eigenvector √deg, then a Rayleigh–Ritz step. Graphs of at most n_components + 2 nodes, or
// without edges, get standard normal positions. The result does not depend on the pool's size.
std::vector<float> spectral_layout(const UmapGraph& graph, std::uint32_t n_components, std::uint32_t spectral_n_iter,
                                   std::uint64_t seed);

}  // namespace mirel::umap

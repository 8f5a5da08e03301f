// The fuzzy simplicial set of a kNN graph, and the directed edge list the layout works on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/edges.hpp"
#include "knn/graph.hpp"

namespace mirel::umap {

// One direction of a weighted edge.
struct Edge {
    std::uint32_t row, col;
    float weight;
};

// A weighted graph on n nodes with every undirected edge listed in both directions:
// (smaller, larger, w) directly followed by (larger, smaller, w).
struct UmapGraph {
    std::vector<Edge> edges;
    std::size_t n = 0;
};

// The pairs of fuzzy_union as three columns.
struct EdgeColumns {
    std::vector<std::uint32_t> rows, cols;
    std::vector<float> weights;
};

// The fuzzy union of the kNN memberships, each pair once as (smaller id, larger id, weight),
// in ascending (smaller, larger) order; pairs of weight 0 or NaN are left out. `n_neighbors`
// counts the item itself, so the membership target of every row is log2(n_neighbors).
std::vector<mirel::Edge> fuzzy_union(const knn::KnnGraph& knn, std::uint32_t n_neighbors);
EdgeColumns fuzzy_union_columns(const knn::KnnGraph& knn, std::uint32_t n_neighbors);

// The same pairs as a UmapGraph.
UmapGraph fuzzy_simplicial_set(const knn::KnnGraph& knn, std::uint32_t n_neighbors);

// Both directions of every (u < v) triple, in list order.
UmapGraph both_directions(std::size_t n, std::span<const mirel::Edge> edges);

}  // namespace mirel::umap

// Compressed adjacency of an undirected weighted graph, the form every Leiden phase walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/edges.hpp"

namespace mirel::leiden {

// An edge of an aggregated graph: the summed float64 weight between two groups of nodes.
struct WideEdge {
    std::uint32_t u, v;  // u < v
    double w;
};

// Every edge appears once in each endpoint's list, in the order of the edges that name the node,
// so a node's neighbours are one contiguous run of `neighbors` and `edge_weights`. The graph has
// no self-loops; the weight inside an aggregated node is kept in its strength only.
struct Graph {
    std::vector<std::size_t> offsets;     // n + 1 entries
    std::vector<std::uint32_t> neighbors; // 2·m node ids
    std::vector<double> edge_weights;     // 2·m, parallel to neighbors
    std::vector<double> strength;         // n: summed weights of the node's edges
    double total = 0.0;                   // sum of all strengths (twice the total edge weight)

    std::size_t size() const { return strength.size(); }

    // Strengths and total from the edges (float32 weights widened); nodes listed in edge order.
    static Graph from_edges(std::uint32_t n, std::span<const Edge> edges);
    static Graph from_edges(std::uint32_t n, std::span<const WideEdge> edges);
};

}  // namespace mirel::leiden

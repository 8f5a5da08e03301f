#include "leiden/graph.hpp"

namespace mirel::leiden {
namespace {

// Two passes over the edge list: degrees and strengths, then the fill through one cursor per
// node. Duplicate edges stay separate entries, so their weights add wherever weights are summed.
template <class E>
Graph build(std::uint32_t n, std::span<const E> edges) {
    Graph g;
    g.strength.assign(n, 0.0);
    g.offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (const E& e : edges) {
        const double w = static_cast<double>(e.w);
        g.strength[e.u] += w;
        g.strength[e.v] += w;
        ++g.offsets[e.u + 1];
        ++g.offsets[e.v + 1];
    }
    for (std::size_t i = 0; i < n; ++i) g.offsets[i + 1] += g.offsets[i];

    const std::size_t entries = g.offsets[n];
    g.neighbors.resize(entries);
    g.edge_weights.resize(entries);
    std::vector<std::size_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
    for (const E& e : edges) {
        const double w = static_cast<double>(e.w);
        std::size_t& cu = cursor[e.u];
        g.neighbors[cu] = e.v;
        g.edge_weights[cu++] = w;
        std::size_t& cv = cursor[e.v];
        g.neighbors[cv] = e.u;
        g.edge_weights[cv++] = w;
    }

    double total = 0.0;
    for (double s : g.strength) total += s;
    g.total = total;
    return g;
}

}  // namespace

Graph Graph::from_edges(std::uint32_t n, std::span<const Edge> edges) { return build(n, edges); }
Graph Graph::from_edges(std::uint32_t n, std::span<const WideEdge> edges) { return build(n, edges); }

}  // namespace mirel::leiden

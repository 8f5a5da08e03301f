#include "leiden/aggregation.hpp"

#include <algorithm>
#include <vector>

#include "base/parallel.hpp"
#include "leiden/groups.hpp"
#include "leiden/neighbor_weights.hpp"

namespace mirel::leiden {

Graph aggregate(const Graph& graph, std::span<const std::uint32_t> refined, std::uint32_t n_refined) {
    const Groups groups = group_members(refined, n_refined);

    std::vector<double> strength(n_refined, 0.0);
    for (std::uint32_t a = 0; a < n_refined; ++a)
        for (std::uint32_t v : groups.of(a)) strength[a] += graph.strength[v];

    // Blocks of consecutive aggregated nodes, each emitting its nodes' edges in order; the
    // block lists are joined in block order, so the edge list is the same however the pool
    // schedules them. A block is many nodes, so each worker sets up its accumulator once.
    const std::size_t n_blocks = std::min<std::size_t>(n_refined, 16 * par::n_workers());
    par::PerWorker<NeighborWeights> scratch([n_refined] { return NeighborWeights(n_refined); });
    std::vector<std::vector<WideEdge>> block_edges(n_blocks);
    par::for_each_index(n_blocks, [&](std::size_t b) {
        const auto lo = static_cast<std::uint32_t>(n_refined * b / n_blocks);
        const auto hi = static_cast<std::uint32_t>(n_refined * (b + 1) / n_blocks);
        NeighborWeights& to = scratch.local();
        std::vector<WideEdge>& out = block_edges[b];
        // Locals instead of the vectors' members, which the compiler would reload after every store.
        const std::size_t* const offsets = graph.offsets.data();
        const std::uint32_t* const neighbors = graph.neighbors.data();
        const double* const weights = graph.edge_weights.data();
        const std::uint32_t* const group_of = refined.data();
        for (std::uint32_t a = lo; a < hi; ++a) {
            for (std::uint32_t v : groups.of(a)) {
                for (std::size_t e = offsets[v]; e < offsets[v + 1]; ++e) {
                    const std::uint32_t t = group_of[neighbors[e]];
                    if (t != a) to.add(t, weights[e]);
                }
            }
            for (std::uint32_t t : to.touched())
                if (a < t) out.push_back({a, t, to[t]});
            to.reset();
        }
    });

    std::size_t m = 0;
    for (const auto& b : block_edges) m += b.size();
    std::vector<WideEdge> edges;
    edges.reserve(m);
    for (auto& b : block_edges) {
        edges.insert(edges.end(), b.begin(), b.end());
        std::vector<WideEdge>().swap(b);
    }

    Graph next = Graph::from_edges(n_refined, edges);
    next.strength = std::move(strength);
    next.total = graph.total;
    return next;
}

}  // namespace mirel::leiden

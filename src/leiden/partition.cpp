#include "leiden/partition.hpp"

#include <algorithm>
#include <numeric>
#include <optional>

#include "base/rng.hpp"
#include "leiden/aggregation.hpp"
#include "leiden/moving.hpp"
#include "leiden/refinement.hpp"
#include "leiden/renumber.hpp"

namespace mirel::leiden {
namespace {

// A level that does not end the loop shrinks the graph by at least one node, so the loop ends
// on its own; the cap bounds the work on pathological inputs.
constexpr int kMaxLevels = 1000;

// One iteration: levels of moving, refinement and aggregation, starting on the input graph
// from `labels`, until moving merges nothing. Returns the renumbered labels it ends with.
std::vector<std::uint32_t> iterate(const Graph& input, std::span<const std::uint32_t> labels, double resolution,
                                   Rng& rng) {
    const std::size_t n = input.size();
    std::vector<std::uint32_t> membership(labels.begin(), labels.end());
    renumber(membership);
    std::vector<std::uint32_t> map(n);  // input node -> node of the current graph
    std::iota(map.begin(), map.end(), std::uint32_t{0});

    std::optional<Graph> aggregated;
    const Graph* g = &input;
    for (int level = 0; level < kMaxLevels; ++level) {
        const std::size_t n_cur = g->size();
        const double gamma = resolution / g->total;
        fast_move_nodes(*g, membership, gamma, rng);
        const std::uint32_t nc = renumber(membership);
        if (nc == n_cur) break;

        const std::uint64_t draw = rng.next_u64();
        std::vector<std::uint32_t> refined = refine_partition(*g, membership, nc, gamma, draw);
        std::uint32_t nr = renumber(refined);
        if (nr == n_cur) {  // nothing merged: aggregate the moving phase's communities instead
            refined = membership;
            nr = nc;
        }

        // The aggregated nodes start in the community their members were moved to.
        std::vector<std::uint32_t> next_membership(nr);
        for (std::size_t v = 0; v < n_cur; ++v) next_membership[refined[v]] = membership[v];
        for (std::uint32_t& node : map) node = refined[node];

        Graph next = aggregate(*g, refined, nr);
        aggregated = std::move(next);
        g = &*aggregated;
        membership = std::move(next_membership);
    }

    std::vector<std::uint32_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = membership[map[i]];
    renumber(out);
    return out;
}

}  // namespace

std::vector<std::uint32_t> leiden_partition(const Graph& graph, double resolution, std::uint32_t n_iterations,
                                            std::uint64_t seed) {
    const std::size_t n = graph.size();
    std::vector<std::uint32_t> labels(n);
    std::iota(labels.begin(), labels.end(), std::uint32_t{0});
    if (n == 0 || !(graph.total > 0)) return labels;

    Rng rng(seed);
    const std::uint32_t iterations = std::max<std::uint32_t>(n_iterations, 1);
    for (std::uint32_t it = 0; it < iterations; ++it) {
        std::vector<std::uint32_t> next = iterate(graph, labels, resolution, rng);
        if (next == labels) break;
        labels = std::move(next);
    }
    return labels;
}

}  // namespace mirel::leiden

#include "leiden/moving.hpp"

#include <numeric>
#include <vector>

namespace mirel::leiden {
namespace {

constexpr double kTolerance = 1e-12;

// Nodes waiting for a visit. Every node is in the queue at most once (its flag says whether),
// so a ring of n slots never overflows and pushing or popping is an index step.
class NodeQueue {
public:
    explicit NodeQueue(std::vector<std::uint32_t> order)
        : ring_(std::move(order)), queued_(ring_.size(), 1), count_(ring_.size()) {}

    bool empty() const { return count_ == 0; }

    std::uint32_t pop_front() {
        const std::uint32_t v = ring_[head_];
        head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
        --count_;
        queued_[v] = 0;
        return v;
    }

    bool queued(std::uint32_t v) const { return queued_[v] != 0; }

    void push_back(std::uint32_t v) {
        std::size_t tail = head_ + count_;
        if (tail >= ring_.size()) tail -= ring_.size();
        ring_[tail] = v;
        ++count_;
        queued_[v] = 1;
    }

private:
    std::vector<std::uint32_t> ring_;
    std::vector<std::uint8_t> queued_;
    std::size_t head_ = 0;
    std::size_t count_;
};

// Everything a visit reads or writes about one community, in one 32-byte block: the weight
// accumulated from the visited node with its touched mark, and the community's totals. A
// neighbour's community costs one cache line for the accumulation, and scoring it afterwards
// finds its total in the same line (kept in separate arrays, they would be two scattered reads
// per community). Costs 32 bytes per node of the current graph.
struct alignas(32) CommunityState {
    double W = 0.0;          // weight from the visited node; zero between visits
    double K = 0.0;          // total strength of the members
    std::uint32_t size = 0;  // member count
    std::uint32_t seen = 0;  // touched during the current visit
};

}  // namespace

void fast_move_nodes(const Graph& graph, std::span<std::uint32_t> membership, double gamma, Rng& rng) {
    const std::size_t n = graph.size();
    // Raw pointers held in locals: the stores of a visit go through pointers the compiler cannot
    // tell apart from the vectors' own members, so it would reload those on every edge.
    const double* const strength = graph.strength.data();
    const std::size_t* const offsets = graph.offsets.data();
    const std::uint32_t* const neighbors = graph.neighbors.data();
    const double* const weights = graph.edge_weights.data();
    std::uint32_t* const member = membership.data();

    std::vector<CommunityState> state(n);
    CommunityState* const com = state.data();
    for (std::size_t v = 0; v < n; ++v) {
        com[member[v]].K += strength[v];
        ++com[member[v]].size;
    }
    // Ascending ids, so the largest empty id is on top.
    std::vector<std::uint32_t> empty;
    for (std::uint32_t c = 0; c < n; ++c)
        if (com[c].size == 0) empty.push_back(c);

    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    rng.shuffle(std::span<std::uint32_t>(order));
    NodeQueue queue(std::move(order));
    // A visit touches at most n distinct communities, so the list never needs to grow.
    std::vector<std::uint32_t> touched_list(n);
    std::uint32_t* const touched = touched_list.data();

    while (!queue.empty()) {
        const std::uint32_t v = queue.pop_front();
        const std::uint32_t cur = member[v];
        const double k_v = strength[v];
        const std::size_t begin = offsets[v], end = offsets[v + 1];
        std::size_t n_touched = 0;
        for (std::size_t e = begin; e < end; ++e) {
            const std::uint32_t c = member[neighbors[e]];
            CommunityState& s = com[c];
            if (!s.seen) {
                s.seen = 1;
                touched[n_touched++] = c;
            }
            s.W += weights[e];
        }

        com[cur].K -= k_v;
        --com[cur].size;

        // Score of joining c: the weight to c less the expected weight, k_v·K[c]·γ′.
        const double k_gamma = k_v * gamma;
        std::uint32_t best = cur;
        double best_score = com[cur].W - com[cur].K * k_gamma;
        for (std::size_t i = 0; i < n_touched; ++i) {
            const std::uint32_t c = touched[i];
            const double s = com[c].W - com[c].K * k_gamma;
            if (s > best_score + kTolerance) {
                best = c;
                best_score = s;
            }
        }
        // Every neighbouring community costs quality: an empty community (score 0) is better.
        if (best_score < -kTolerance && com[cur].size != 0) {
            while (!empty.empty()) {
                const std::uint32_t c = empty.back();
                empty.pop_back();
                if (com[c].size == 0) {
                    best = c;
                    break;
                }
            }
        }
        for (std::size_t i = 0; i < n_touched; ++i) {
            CommunityState& s = com[touched[i]];
            s.W = 0.0;
            s.seen = 0;
        }

        member[v] = best;
        com[best].K += k_v;
        ++com[best].size;
        if (best == cur) continue;
        if (com[cur].size == 0) empty.push_back(cur);
        for (std::size_t e = begin; e < end; ++e) {
            const std::uint32_t u = neighbors[e];
            if (!queue.queued(u) && member[u] != best) queue.push_back(u);
        }
    }
}

}  // namespace mirel::leiden

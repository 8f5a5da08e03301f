#include "leiden/moving.hpp"

#include <numeric>
#include <vector>

#include "leiden/neighbor_weights.hpp"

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

}  // namespace

void fast_move_nodes(const Graph& graph, std::span<std::uint32_t> membership, double gamma, Rng& rng) {
    const std::size_t n = graph.size();
    const auto& strength = graph.strength;

    std::vector<double> K(n, 0.0);
    std::vector<std::uint32_t> size(n, 0);
    for (std::size_t v = 0; v < n; ++v) {
        K[membership[v]] += strength[v];
        ++size[membership[v]];
    }
    // Ascending ids, so the largest empty id is on top.
    std::vector<std::uint32_t> empty;
    for (std::uint32_t c = 0; c < n; ++c)
        if (size[c] == 0) empty.push_back(c);

    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    rng.shuffle(std::span<std::uint32_t>(order));
    NodeQueue queue(std::move(order));
    NeighborWeights to(n);

    while (!queue.empty()) {
        const std::uint32_t v = queue.pop_front();
        const std::uint32_t cur = membership[v];
        const double k_v = strength[v];
        const std::size_t begin = graph.offsets[v], end = graph.offsets[v + 1];
        for (std::size_t e = begin; e < end; ++e) to.add(membership[graph.neighbors[e]], graph.edge_weights[e]);

        K[cur] -= k_v;
        --size[cur];

        // Score of joining c: the weight to c less the expected weight, k_v·K[c]·γ′.
        const double k_gamma = k_v * gamma;
        std::uint32_t best = cur;
        double best_score = to[cur] - K[cur] * k_gamma;
        for (std::uint32_t c : to.touched()) {
            const double s = to[c] - K[c] * k_gamma;
            if (s > best_score + kTolerance) {
                best = c;
                best_score = s;
            }
        }
        // Every neighbouring community costs quality: an empty community (score 0) is better.
        if (best_score < -kTolerance && size[cur] != 0) {
            while (!empty.empty()) {
                const std::uint32_t c = empty.back();
                empty.pop_back();
                if (size[c] == 0) {
                    best = c;
                    break;
                }
            }
        }
        to.reset();

        membership[v] = best;
        K[best] += k_v;
        ++size[best];
        if (best == cur) continue;
        if (size[cur] == 0) empty.push_back(cur);
        for (std::size_t e = begin; e < end; ++e) {
            const std::uint32_t u = graph.neighbors[e];
            if (!queue.queued(u) && membership[u] != best) queue.push_back(u);
        }
    }
}

}  // namespace mirel::leiden

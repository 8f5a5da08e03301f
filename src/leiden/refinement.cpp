#include "leiden/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "base/parallel.hpp"
#include "base/rng.hpp"
#include "leiden/groups.hpp"
#include "leiden/neighbor_weights.hpp"

namespace mirel::leiden {
namespace {

// Randomness of the choice between merge candidates: a smaller θ favours the best gain more.
constexpr double kTheta = 0.01;

struct Candidate {
    std::uint32_t t;
    double gain;
    double odds;  // exp((gain − best gain) / θ)
};

// One community's working arrays, indexed by the local index of a member (a sub-community is
// named by the local index of the member it started from). Reused across the communities a
// worker refines; `to` stays zero between uses.
struct Scratch {
    std::vector<std::uint32_t> sub, sub_size, order;
    std::vector<double> S, ext;
    std::vector<Candidate> candidates;
    NeighborWeights to;

    void fit(std::size_t m) {
        if (sub.size() < m) {
            sub.resize(m);
            sub_size.resize(m);
            order.resize(m);
            S.resize(m);
            ext.resize(m);
        }
        to.grow(m);
    }
};

std::uint64_t community_seed(std::uint64_t draw, std::uint64_t c) {
    return splitmix64_mix(draw + c * 0x9E3779B97F4A7C15ULL);
}

struct Community {
    std::uint32_t id;
    std::span<const std::uint32_t> members;  // ascending node ids
    double K;                                // their total strength
};

void refine_one_community(const Graph& graph, std::span<const std::uint32_t> membership,
                          std::span<const std::uint32_t> position, const Community& com, double gamma,
                          std::uint64_t draw, Scratch& s, std::span<std::uint32_t> refined) {
    const std::span<const std::uint32_t> M = com.members;
    const std::size_t m = M.size();
    const std::uint32_t c = com.id;
    s.fit(m);
    // Locals instead of the vectors' members, which the compiler would reload after every store.
    const double* const strength = graph.strength.data();
    const std::size_t* const offsets = graph.offsets.data();
    const std::uint32_t* const neighbors = graph.neighbors.data();
    const double* const weights = graph.edge_weights.data();
    const std::uint32_t* const member_of = membership.data();
    const std::uint32_t* const pos = position.data();
    std::uint32_t* const sub = s.sub.data();
    std::uint32_t* const sub_size = s.sub_size.data();
    double* const S = s.S.data();
    double* const ext = s.ext.data();
    NeighborWeights& to = s.to;

    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t v = M[i];
        sub[i] = static_cast<std::uint32_t>(i);
        sub_size[i] = 1;
        S[i] = strength[v];
        double inside = 0.0;
        for (std::size_t e = offsets[v]; e < offsets[v + 1]; ++e)
            if (member_of[neighbors[e]] == c) inside += weights[e];
        ext[i] = inside;
    }

    Rng rng(community_seed(draw, c));
    const std::span<std::uint32_t> order(s.order.data(), m);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    rng.shuffle(order);

    for (std::uint32_t i : order) {
        if (sub_size[sub[i]] != 1) continue;
        const std::uint32_t v = M[i];
        const double k_v = strength[v];
        // Only a node well connected to the rest of its community may move.
        if ((com.K - k_v) * k_v * gamma > ext[i]) continue;

        for (std::size_t e = offsets[v]; e < offsets[v + 1]; ++e) {
            const std::uint32_t u = neighbors[e];
            if (member_of[u] == c) to.add(sub[pos[u]], weights[e]);
        }

        const std::uint32_t cur = sub[i];
        s.candidates.clear();
        s.candidates.push_back({cur, 0.0, 0.0});
        for (std::uint32_t t : to.touched()) {
            if (t == cur) continue;
            const double S_t = S[t];
            if ((com.K - S_t) * S_t * gamma > ext[t]) continue;
            const double g = to[t] - S_t * k_v * gamma;
            if (g >= 0) s.candidates.push_back({t, g, 0.0});
        }

        if (s.candidates.size() > 1) {
            double g_max = -INFINITY;
            for (const Candidate& k : s.candidates)
                if (!std::isnan(k.gain)) g_max = std::max(g_max, k.gain);
            double T = 0.0;
            for (Candidate& k : s.candidates) {
                k.odds = std::exp((k.gain - g_max) / kTheta);
                T += k.odds;
            }
            double x = T * rng.uniform();
            std::uint32_t chosen = s.candidates.back().t;
            for (const Candidate& k : s.candidates) {
                x -= k.odds;
                if (x <= 0) {
                    chosen = k.t;
                    break;
                }
            }
            if (chosen != cur) {
                ext[chosen] += ext[cur] - 2 * to[chosen];
                S[chosen] += k_v;
                ++sub_size[chosen];
                S[cur] = 0.0;
                sub_size[cur] = 0;
                sub[i] = chosen;
            }
        }
        to.reset();
    }

    for (std::size_t i = 0; i < m; ++i) refined[M[i]] = M[sub[i]];
}

}  // namespace

std::vector<std::uint32_t> refine_partition(const Graph& graph, std::span<const std::uint32_t> membership,
                                            std::uint32_t n_communities, double gamma, std::uint64_t draw) {
    const std::size_t n = graph.size();
    const Groups groups = group_members(membership, n_communities);
    std::vector<std::uint32_t> position(n);
    std::vector<double> K(n_communities, 0.0);
    for (std::uint32_t c = 0; c < n_communities; ++c) {
        const auto members = groups.of(c);
        for (std::size_t i = 0; i < members.size(); ++i) {
            position[members[i]] = static_cast<std::uint32_t>(i);
            K[c] += graph.strength[members[i]];
        }
    }

    std::vector<std::uint32_t> refined(n);
    par::PerWorker<Scratch> scratch;
    // Community sizes are very uneven (a few large, many tiny), so the pool splits the range
    // adaptively instead of one task per community.
    par::for_range(n_communities, 1, [&](std::size_t lo, std::size_t hi) {
        Scratch& s = scratch.local();
        for (std::size_t c = lo; c < hi; ++c) {
            const Community com{static_cast<std::uint32_t>(c), groups.of(c), K[c]};
            refine_one_community(graph, membership, position, com, gamma, draw, s, refined);
        }
    });
    return refined;
}

}  // namespace mirel::leiden

#include "umap/graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace mirel::umap {
namespace {

// One directed membership: the unordered pair packed smaller id high, larger id low, so that
// both directions of a pair share a key and one integer sort brings them together.
struct Membership {
    std::uint64_t key;
    float weight;
};

// Marks a slot without a membership (missing neighbour or the row itself). No real pair has
// it: both halves all ones would need a row listing itself, which is skipped.
constexpr std::uint64_t kNoPair = ~std::uint64_t{0};

constexpr std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) {
    return a < b ? (std::uint64_t{a} << 32) | b : (std::uint64_t{b} << 32) | a;
}

// Distance offset and scale of one row.
struct Smoothing {
    double rho, sigma;
};

// rho is the first positive distance; sigma is found by bisection so that the memberships
// exp(-(d - rho)/sigma) sum to `target`, then floored at a thousandth of the mean distance
// (the row's own, or the global one when the row has no positive distance) so that a row of
// near-duplicates does not get a vanishing scale.
Smoothing smooth_row(std::span<const float> d, double target, double global_mean) {
    const std::size_t k = d.size();
    double rho = 0.0;
    for (float x : d)
        if (x > 0.0f) {
            rho = x;
            break;
        }

    double lo = 0.0, hi = std::numeric_limits<double>::infinity(), mid = 1.0;
    for (int it = 0; it < 64; ++it) {
        double s = 0.0;
        for (float x : d) {
            const double diff = static_cast<double>(x) - rho;
            s += diff > 0.0 ? std::exp(-diff / mid) : 1.0;
        }
        if (std::abs(s - target) < 1e-5) break;
        if (s > target) {
            hi = mid;
            mid = (lo + hi) / 2.0;
        } else {
            lo = mid;
            mid = std::isinf(hi) ? mid * 2.0 : (lo + hi) / 2.0;
        }
    }
    double sigma = mid;

    double mean = global_mean;
    if (rho > 0.0) {
        double sum = 0.0;
        for (float x : d) sum += x;
        mean = sum / static_cast<double>(k + 1);
    }
    const double floor = 0.001 * mean;
    if (!std::isnan(floor)) sigma = std::max(sigma, floor);
    return {rho, sigma};
}

}  // namespace

std::vector<mirel::Edge> fuzzy_union(const knn::KnnGraph& knn, std::uint32_t n_neighbors) {
    const std::size_t n = knn.n, k = knn.k;
    if (n == 0 || k == 0) return {};
    MIREL_ASSERT(knn.indices.size() == n * k && knn.distances.size() == n * k);
    // Row ids are packed into 32 bits of the pair key.
    MIREL_ASSERT(n - 1 <= std::numeric_limits<std::uint32_t>::max());

    // Storage order, on one thread: the sum is the same whatever the pool's size.
    double total = 0.0;
    for (float x : knn.distances) total += x;
    const double global_mean = total / (static_cast<double>(n) * static_cast<double>(k + 1));
    const double target = std::log2(static_cast<double>(n_neighbors));

    std::vector<Membership> recs(n * k);
    par::for_range(n, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::span<const float> d(knn.distances.data() + i * k, k);
            const std::uint32_t* idx = knn.indices.data() + i * k;
            const Smoothing s = smooth_row(d, target, global_mean);
            const auto self = static_cast<std::uint32_t>(i);
            for (std::size_t j = 0; j < k; ++j) {
                Membership& r = recs[i * k + j];
                const std::uint32_t b = idx[j];
                if (b == knn::kMissing || b == self) {
                    r = {kNoPair, 0.0f};
                    continue;
                }
                const double diff = static_cast<double>(d[j]) - s.rho;
                const double w = diff <= 0.0 || s.sigma == 0.0 ? 1.0 : std::exp(-diff / s.sigma);
                r = {pair_key(self, b), static_cast<float>(w)};
            }
        }
    });

    par::sort(recs.begin(), recs.end(), [](const Membership& a, const Membership& b) { return a.key < b.key; });

    // Fuzzy union of each run of equal keys: w + v - w·v, symmetric in its two arguments, so
    // the order the sort left the two directions in does not matter.
    std::vector<mirel::Edge> out;
    for (std::size_t e = 0; e < recs.size() && recs[e].key != kNoPair;) {
        const std::uint64_t key = recs[e].key;
        float w = recs[e].weight;
        for (++e; e < recs.size() && recs[e].key == key; ++e) {
            const float v = recs[e].weight;
            w = w + v - w * v;
        }
        if (w > 0.0f)
            out.push_back({static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key), w});
    }
    return out;
}

UmapGraph both_directions(std::size_t n, std::span<const mirel::Edge> edges) {
    UmapGraph g;
    g.n = n;
    g.edges.reserve(2 * edges.size());
    for (const mirel::Edge& e : edges) {
        g.edges.push_back({e.u, e.v, e.w});
        g.edges.push_back({e.v, e.u, e.w});
    }
    return g;
}

UmapGraph fuzzy_simplicial_set(const knn::KnnGraph& knn, std::uint32_t n_neighbors) {
    const std::vector<mirel::Edge> pairs = fuzzy_union(knn, n_neighbors);
    return both_directions(knn.n, pairs);
}

}  // namespace mirel::umap

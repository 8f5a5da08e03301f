#include "umap/graph.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/fastmath.hpp"
#include "base/parallel.hpp"

namespace mirel::umap {
namespace {

// One membership of a pair, filed under the pair's smaller id: the larger id and the weight.
struct Membership {
    std::uint32_t id;
    float weight;
};

// Rows up to this many neighbours keep their memberships on the stack.
constexpr std::size_t kMaxVectorRow = 128;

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
    std::array<double, kMaxVectorRow> terms;
    const bool vector = k <= kMaxVectorRow;
    for (int it = 0; it < 64; ++it) {
        double s = 0.0;
        if (vector) {
            // All memberships first (a loop the compiler vectorises), then the sum in entry order.
            for (std::size_t j = 0; j < k; ++j) {
                const double diff = static_cast<double>(d[j]) - rho;
                const double e = fastmath::exp_nonpositive(-diff / mid);
                terms[j] = diff > 0.0 ? e : 1.0;
            }
            for (std::size_t j = 0; j < k; ++j) s += terms[j];
        } else {
            for (float x : d) {
                const double diff = static_cast<double>(x) - rho;
                s += diff > 0.0 ? std::exp(-diff / mid) : 1.0;
            }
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
    // Row ids are stored in 32 bits.
    MIREL_ASSERT(n - 1 <= std::numeric_limits<std::uint32_t>::max());

    // Storage order, on one thread: the sum is the same whatever the pool's size.
    double total = 0.0;
    for (float x : knn.distances) total += x;
    const double global_mean = total / (static_cast<double>(n) * static_cast<double>(k + 1));
    const double target = std::log2(static_cast<double>(n_neighbors));

    std::vector<float> weight(n * k);
    par::for_range(n, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::span<const float> d(knn.distances.data() + i * k, k);
            const Smoothing s = smooth_row(d, target, global_mean);
            for (std::size_t j = 0; j < k; ++j) {
                const double diff = static_cast<double>(d[j]) - s.rho;
                weight[i * k + j] =
                    static_cast<float>(diff <= 0.0 || s.sigma == 0.0 ? 1.0 : std::exp(-diff / s.sigma));
            }
        }
    });

    // Sort by the pair key (smaller id, larger id): a counting sort on the smaller id, which is
    // a row id below n, then each bucket by the larger id. Linear in the entries, and the same
    // order whatever the pool's size (the scatter runs in row order on one thread).
    const auto valid = [&](std::size_t i, std::uint32_t b) { return b != knn::kMissing && b != i; };
    std::vector<std::size_t> start(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const std::uint32_t b = knn.indices[i * k + j];
            if (valid(i, b)) ++start[std::min<std::size_t>(i, b) + 1];
        }
    for (std::size_t u = 0; u < n; ++u) start[u + 1] += start[u];
    std::vector<Membership> other(start[n]);
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint32_t b = knn.indices[i * k + j];
                if (!valid(i, b)) continue;
                const auto self = static_cast<std::uint32_t>(i);
                other[fill[std::min(self, b)]++] = {std::max(self, b), weight[i * k + j]};
            }
    }
    par::for_range(n, 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t u = begin; u < end; ++u)
            std::sort(other.begin() + static_cast<std::ptrdiff_t>(start[u]),
                      other.begin() + static_cast<std::ptrdiff_t>(start[u + 1]),
                      [](const Membership& x, const Membership& y) { return x.id < y.id; });
    });

    // Fuzzy union of each run of equal pairs: w + v - w·v, symmetric in its two arguments, so
    // the order of the two directions within a run does not matter.
    std::vector<mirel::Edge> out;
    for (std::size_t u = 0; u < n; ++u)
        for (std::size_t e = start[u]; e < start[u + 1];) {
            const std::uint32_t v = other[e].id;
            float w = other[e].weight;
            for (++e; e < start[u + 1] && other[e].id == v; ++e) {
                const float x = other[e].weight;
                w = w + x - w * x;
            }
            if (w > 0.0f) out.push_back({static_cast<std::uint32_t>(u), v, w});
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

// The bisection's lanes at 512 bits where the target has them: every lane computes the same
// value at either width, so the results do not change.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("prefer-vector-width=512")
#endif

#include "umap/graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/fastmath.hpp"
#include "base/ordering.hpp"
#include "base/parallel.hpp"

namespace mirel::umap {
namespace {

// Rows up to this many neighbours take the vectorised bisection.
constexpr std::size_t kMaxVectorRow = 128;
// Rows bisected side by side, one per vector lane: the k memberships of a row must be summed
// in entry order, a chain of dependent additions, whereas lanes of different rows are
// independent. Rows converge within a few iterations of one another (about 20 for k = 14),
// so a group stops soon after its slowest row.
constexpr std::size_t kLanes = 8;

double first_positive(const float* d, std::size_t k) {
    for (std::size_t j = 0; j < k; ++j)
        if (d[j] > 0.0f) return d[j];
    return 0.0;
}

// sigma floored at a thousandth of the mean distance (the row's own, or the global one when
// the row has no positive distance), so that a row of near-duplicates does not get a
// vanishing scale.
double floored(double sigma, double rho, const float* d, std::size_t k, double global_mean) {
    double mean = global_mean;
    if (rho > 0.0) {
        double sum = 0.0;
        for (std::size_t j = 0; j < k; ++j) sum += d[j];
        mean = sum / static_cast<double>(k + 1);
    }
    const double floor = 0.001 * mean;
    return std::isnan(floor) ? sigma : std::max(sigma, floor);
}

// One bisection step of a row whose membership sum at scale `mid` is s; false once converged.
bool bisect(double s, double target, double& lo, double& hi, double& mid) {
    if (std::abs(s - target) < 1e-5) return false;
    if (s > target) {
        hi = mid;
        mid = (lo + hi) / 2.0;
    } else {
        lo = mid;
        mid = std::isinf(hi) ? mid * 2.0 : (lo + hi) / 2.0;
    }
    return true;
}

// rho is the first positive distance; sigma is found by bisection so that the memberships
// exp(-(d - rho)/sigma) sum to `target`. For rows longer than the vector path takes.
void smooth_long_row(const float* d, std::size_t k, double target, double global_mean, double& rho_out,
                     double& sigma_out) {
    const double rho = first_positive(d, k);
    double lo = 0.0, hi = std::numeric_limits<double>::infinity(), mid = 1.0;
    for (int it = 0; it < 64; ++it) {
        double s = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            const double diff = static_cast<double>(d[j]) - rho;
            s += diff > 0.0 ? std::exp(-diff / mid) : 1.0;
        }
        if (!bisect(s, target, lo, hi, mid)) break;
    }
    rho_out = rho;
    sigma_out = floored(mid, rho, d, k, global_mean);
}

// The same for the rows first … first + count − 1 (count <= kLanes, k <= kMaxVectorRow), each
// in its own lane; spare lanes repeat the last row and are discarded.
void smooth_rows(const float* dist, std::size_t k, std::size_t first, std::size_t count, double target,
                 double global_mean, double* rho_out, double* sigma_out) {
    alignas(64) double d[kMaxVectorRow * kLanes];
    alignas(64) double rho[kLanes], mid[kLanes], s[kLanes];
    double lo[kLanes], hi[kLanes];
    bool live[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) {
        const float* row = dist + (first + std::min(l, count - 1)) * k;
        for (std::size_t j = 0; j < k; ++j) d[j * kLanes + l] = row[j];
        rho[l] = first_positive(row, k);
        lo[l] = 0.0;
        hi[l] = std::numeric_limits<double>::infinity();
        mid[l] = 1.0;
        live[l] = true;
    }
    for (int it = 0; it < 64; ++it) {
        for (std::size_t l = 0; l < kLanes; ++l) s[l] = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            const double* dj = d + j * kLanes;
            for (std::size_t l = 0; l < kLanes; ++l) {
                const double diff = dj[l] - rho[l];
                const double e = fastmath::exp_nonpositive(-diff / mid[l]);
                s[l] += fastmath::detail::select(diff > 0.0, e, 1.0);
            }
        }
        bool any = false;
        for (std::size_t l = 0; l < kLanes; ++l) {
            if (live[l]) live[l] = bisect(s[l], target, lo[l], hi[l], mid[l]);
            any |= live[l];
        }
        if (!any) break;
    }
    for (std::size_t l = 0; l < count; ++l) {
        rho_out[l] = rho[l];
        sigma_out[l] = floored(mid[l], rho[l], dist + (first + l) * k, k, global_mean);
    }
}

// One membership of a pair, filed under the pair's smaller id: the other id and the weight.
struct Reverse {
    std::uint32_t id;
    float weight;
};

bool valid_entry(std::size_t i, std::uint32_t b) { return b != knn::kMissing && b != i; }

}  // namespace

EdgeColumns fuzzy_union_columns(const knn::KnnGraph& knn, std::uint32_t n_neighbors) {
    const std::size_t n = knn.n, k = knn.k;
    if (n == 0 || k == 0) return {};
    MIREL_ASSERT(knn.indices.size() == n * k && knn.distances.size() == n * k);
    // Row ids are stored in 32 bits.
    MIREL_ASSERT(n - 1 <= std::numeric_limits<std::uint32_t>::max());
    const std::uint32_t* idx = knn.indices.data();
    const float* dist = knn.distances.data();

    // Storage order, on one thread: the sum is the same whatever the pool's size.
    double total = 0.0;
    for (float x : knn.distances) total += x;
    const double global_mean = total / (static_cast<double>(n) * static_cast<double>(k + 1));
    const double target = std::log2(static_cast<double>(n_neighbors));

    std::vector<float> weight(n * k);
    const std::size_t groups = k <= kMaxVectorRow ? (n + kLanes - 1) / kLanes : n;
    const std::size_t rows_per_group = k <= kMaxVectorRow ? kLanes : 1;
    par::for_range(groups, 32, [&](std::size_t begin, std::size_t end) {
        double rho[kLanes], sigma[kLanes];
        for (std::size_t g = begin; g < end; ++g) {
            const std::size_t first = g * rows_per_group, count = std::min(rows_per_group, n - first);
            if (k <= kMaxVectorRow)
                smooth_rows(dist, k, first, count, target, global_mean, rho, sigma);
            else
                smooth_long_row(dist + first * k, k, target, global_mean, rho[0], sigma[0]);
            for (std::size_t l = 0; l < count; ++l) {
                const std::size_t i = first + l;
                for (std::size_t j = 0; j < k; ++j) {
                    const double diff = static_cast<double>(dist[i * k + j]) - rho[l];
                    weight[i * k + j] = static_cast<float>(
                        diff <= 0.0 || sigma[l] == 0.0 ? 1.0 : std::exp(-diff / sigma[l]));
                }
            }
        }
    });

    // Symmetrisation without a general sort. The pair (u < v) has at most a membership from row
    // u (a forward entry, filed under u) and one from row v (a reverse entry, filed under u by a
    // transpose). The transpose is a counting sort by u over contiguous blocks of rows: each
    // block counts its entries per u, the counts are laid out block after block within each u,
    // and each block scatters its entries in row order, so every u receives its reverse entries
    // in ascending row id whatever the number of blocks.
    const std::size_t blocks = std::min<std::size_t>(std::max<std::size_t>(par::n_workers(), 1), 8);
    std::vector<std::size_t> block_start(blocks + 1);
    for (std::size_t b = 0; b <= blocks; ++b) block_start[b] = b * n / blocks;
    std::vector<std::size_t> counts(blocks * (n + 1), 0);  // block b's reverse entries per u
    std::vector<std::uint32_t> forward(n, 0);
    par::for_each_index(blocks, [&](std::size_t b) {
        std::size_t* c = counts.data() + b * (n + 1);
        for (std::size_t i = block_start[b]; i < block_start[b + 1]; ++i)
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint32_t v = idx[i * k + j];
                if (!valid_entry(i, v)) continue;
                if (v > i)
                    ++forward[i];
                else
                    ++c[v];
            }
    });
    // Positions: reverse entries of u start at rev_start[u]; within u, block after block.
    std::vector<std::size_t> rev_start(n + 1);
    std::size_t running = 0;
    for (std::size_t u = 0; u < n; ++u) {
        rev_start[u] = running;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t c = counts[b * (n + 1) + u];
            counts[b * (n + 1) + u] = running;
            running += c;
        }
    }
    rev_start[n] = running;
    std::vector<Reverse> reverse(running);
    par::for_each_index(blocks, [&](std::size_t b) {
        std::size_t* next = counts.data() + b * (n + 1);
        for (std::size_t i = block_start[b]; i < block_start[b + 1]; ++i)
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint32_t v = idx[i * k + j];
                if (valid_entry(i, v) && v < i)
                    reverse[next[v]++] = {static_cast<std::uint32_t>(i), weight[i * k + j]};
            }
    });
    counts = {};

    // Merge each u's forward entries (sorted by id here) with its reverse ones: runs of equal
    // ids are joined by fuzzy union, w + v − w·v, symmetric in its two arguments, so the order
    // of the two directions of a pair does not matter. Results go to u's slot of a scratch list
    // (forward + reverse entries at most), then are packed in order.
    std::vector<std::size_t> slot(n + 1, 0);
    for (std::size_t u = 0; u < n; ++u) slot[u + 1] = slot[u] + forward[u] + (rev_start[u + 1] - rev_start[u]);
    std::vector<Reverse> merged(slot[n]);
    std::vector<std::size_t> kept(n + 1, 0);
    par::for_range(n, 1024, [&](std::size_t begin, std::size_t end) {
        std::vector<Reverse> own(k);
        for (std::size_t u = begin; u < end; ++u) {
            // The row's entries naming a larger id, by insertion into id order (a handful of
            // entries); weight as the second key, so that a row naming one id twice gives the
            // same union on every run.
            std::size_t n_own = 0;
            for (std::size_t j = 0; j < k; ++j) {
                const std::uint32_t v = idx[u * k + j];
                if (!valid_entry(u, v) || v < u) continue;
                const Reverse x{v, weight[u * k + j]};
                std::size_t p = n_own++;
                for (; p > 0 && (own[p - 1].id > x.id ||
                                 (own[p - 1].id == x.id && total_order_key(own[p - 1].weight) > total_order_key(x.weight)));
                     --p)
                    own[p] = own[p - 1];
                own[p] = x;
            }
            const Reverse* r = reverse.data() + rev_start[u];
            const Reverse* r_end = reverse.data() + rev_start[u + 1];
            std::size_t f = 0, out = slot[u];
            while (f < n_own || r != r_end) {
                const std::uint32_t v = (r == r_end || (f < n_own && own[f].id <= r->id)) ? own[f].id : r->id;
                bool have = false;
                float w = 0.0f;
                const auto join = [&](float x) {
                    w = have ? w + x - w * x : x;
                    have = true;
                };
                for (; f < n_own && own[f].id == v; ++f) join(own[f].weight);
                for (; r != r_end && r->id == v; ++r) join(r->weight);
                if (w > 0.0f) merged[out++] = {v, w};
            }
            kept[u + 1] = out - slot[u];
        }
    });
    for (std::size_t u = 0; u < n; ++u) kept[u + 1] += kept[u];

    EdgeColumns e;
    e.rows.resize(kept[n]);
    e.cols.resize(kept[n]);
    e.weights.resize(kept[n]);
    par::for_range(n, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t u = begin; u < end; ++u)
            for (std::size_t p = kept[u], q = slot[u]; p < kept[u + 1]; ++p, ++q) {
                e.rows[p] = static_cast<std::uint32_t>(u);
                e.cols[p] = merged[q].id;
                e.weights[p] = merged[q].weight;
            }
    });
    return e;
}

std::vector<mirel::Edge> fuzzy_union(const knn::KnnGraph& knn, std::uint32_t n_neighbors) {
    const EdgeColumns c = fuzzy_union_columns(knn, n_neighbors);
    std::vector<mirel::Edge> out(c.rows.size());
    for (std::size_t e = 0; e < out.size(); ++e) out[e] = {c.rows[e], c.cols[e], c.weights[e]};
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

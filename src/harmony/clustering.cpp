// The loops here (the softmax's exp and quotients, the entropy's logarithm, the mass folds)
// are arithmetic on whole rows of K values; GCC vectorises at 256 bits by default even where
// the target has 512-bit vectors, and at 512 bits these passes take about a tenth less time.
// Every lane computes the same value at either width, so the results do not change.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("prefer-vector-width=512")
#endif

#include "harmony/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "base/error.hpp"
#include "base/fastmath.hpp"
#include "base/parallel.hpp"
#include "harmony/products.hpp"

namespace mirel::harmony {

namespace {

// Each task's partial result is a K × B table; chunks this long amortise it.
constexpr std::size_t kChunk = 4096;

std::size_t n_chunks(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// Rows whose softmax runs together. A row's sum runs in cluster order, a chain of K dependent
// additions that leaves the adder idle for most of each addition's latency; kGroup rows' chains
// interleaved keep it busy, and each row still adds its own values in its own order.
constexpr std::size_t kGroup = 8;

// The largest of v[0 … k) (NaNs skipped, −∞ when there is none), taken in kLanes independent
// running maxima, which the processor overlaps; the maximum does not depend on the order.
double row_max(const double* v, std::size_t k) {
    constexpr std::size_t kLanes = 8;
    double lane_max[kLanes];
    for (double& x : lane_max) x = -std::numeric_limits<double>::infinity();
    const std::size_t whole = k - k % kLanes;
    for (std::size_t c0 = 0; c0 < whole; c0 += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) lane_max[l] = v[c0 + l] > lane_max[l] ? v[c0 + l] : lane_max[l];
    for (std::size_t c = whole; c < k; ++c) lane_max[0] = v[c] > lane_max[0] ? v[c] : lane_max[0];
    double m = lane_max[0];
    for (std::size_t l = 1; l < kLanes; ++l) m = lane_max[l] > m ? lane_max[l] : m;
    return m;
}

// rows[g] := softmax(v row g) in float64, rounded to float32, for the kGroup rows of v
// (kGroup × k, overwritten); a null rows[g] is a padding row whose result is dropped. The
// largest v of a row is subtracted first, so every exp argument is <= 0 and the branch-free
// exp serves, which lets the exp and the division loops vectorise.
void softmax_group(double* v, std::size_t k, float* const* rows) {
    for (std::size_t g = 0; g < kGroup; ++g) {
        double* vg = v + g * k;
        const double m = row_max(vg, k);
        for (std::size_t c = 0; c < k; ++c) vg[c] = fastmath::exp_nonpositive(vg[c] - m);
    }
    double sum[kGroup] = {};
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t g = 0; g < kGroup; ++g) sum[g] += v[g * k + c];
    for (std::size_t g = 0; g < kGroup; ++g) {
        if (rows[g] == nullptr) continue;
        const double* vg = v + g * k;
        for (std::size_t c = 0; c < k; ++c) rows[g][c] = static_cast<float>(vg[c] / sum[g]);
    }
}

// Rows ahead of the one being worked on whose cache lines are requested early: positions in a
// block are scattered over the matrix, so each row is a fresh miss the prefetcher cannot guess.
constexpr std::size_t kPrefetchAhead = 8;

void prefetch_row(const float* row, std::size_t width) {
    for (std::size_t j = 0; j < width; j += 16) __builtin_prefetch(row + j);
    __builtin_prefetch(row + width - 1);
}

// Column groups of the mass fold. Each task owns a group of columns of every partial table,
// so the tasks of one chunk add the same values in the same order as one task over whole rows
// would: the sums do not depend on how the columns are split, and a block shorter than a
// chunk still spreads over the workers. One group per worker (at least 8 columns each) keeps
// the cache lines a row straddles between groups few.
std::size_t column_groups(std::size_t k) { return std::max<std::size_t>(std::min(par::n_workers(), k / 8), 1); }

// to_a[c] += row[c] and to_b[c] += row[c] (and to_c[c], when given) for c < width, in float64;
// the three destinations do not overlap.
void add_row(const float* row, std::size_t width, double* __restrict to_a, double* __restrict to_b) {
    for (std::size_t c = 0; c < width; ++c) {
        const double x = row[c];
        to_a[c] += x;
        to_b[c] += x;
    }
}
void add_row(const float* row, std::size_t width, double* __restrict to_a, double* __restrict to_b,
             double* __restrict to_c) {
    for (std::size_t c = 0; c < width; ++c) {
        const double x = row[c];
        to_a[c] += x;
        to_b[c] += x;
        to_c[c] += x;
    }
}

// The masses of `count` rows: row i is row_of(i), the probabilities of position position(i).
template <class RowOf, class PositionOf>
Masses fold_masses(const State& s, std::size_t count, RowOf row_of, PositionOf position, bool prefetch) {
    const std::size_t k = s.k, b = s.b;
    const std::size_t chunks = n_chunks(count);
    const std::size_t groups = column_groups(k);
    const std::size_t per_group = (k + groups - 1) / groups;
    // Each chunk's table is kept level-major (B × K), so a cell adds one contiguous row per
    // covariate; the totals are laid out K × B like o.
    std::vector<Masses> parts(chunks);
    for (Masses& part : parts) part = Masses{std::vector<double>(b * k, 0.0), std::vector<double>(k, 0.0)};
    par::for_each_index(chunks * groups, [&](std::size_t task) {
        const std::size_t ch = task / groups;
        const std::size_t c0 = std::min(k, (task % groups) * per_group), c1 = std::min(k, c0 + per_group);
        const std::size_t width = c1 - c0;
        if (width == 0) return;
        Masses& part = parts[ch];
        double* sums = part.sums.data() + c0;
        const std::size_t begin = ch * kChunk, end = std::min(count, begin + kChunk);
        for (std::size_t i = begin; i < end; ++i) {
            if (prefetch && i + kPrefetchAhead < end) prefetch_row(row_of(i + kPrefetchAhead) + c0, width);
            const std::size_t p = position(i);
            const float* row = row_of(i) + c0;
            double* o = part.o.data() + c0;
            // One or two covariates (the common cases) in one loop that widens each value once
            // and adds it to every table row it goes to; the rows are distinct (a cluster's
            // sum and one level row per covariate, levels of different covariates being
            // different ids), so each sum sees the same values in the same order either way.
            if (s.n_cov == 1) {
                add_row(row, width, sums, o + std::size_t{s.level(0, p)} * k);
            } else if (s.n_cov == 2) {
                add_row(row, width, sums, o + std::size_t{s.level(0, p)} * k, o + std::size_t{s.level(1, p)} * k);
            } else {
                for (std::size_t c = 0; c < width; ++c) sums[c] += row[c];
                for (std::size_t j = 0; j < s.n_cov; ++j) {
                    double* oj = o + std::size_t{s.level(j, p)} * k;
                    for (std::size_t c = 0; c < width; ++c) oj[c] += row[c];
                }
            }
        }
    });
    Masses total{std::vector<double>(k * b, 0.0), std::vector<double>(k, 0.0)};
    for (const Masses& part : parts) {
        for (std::size_t l = 0; l < b; ++l)
            for (std::size_t c = 0; c < k; ++c) total.o[c * b + l] += part.o[l * k + c];
        for (std::size_t c = 0; c < k; ++c) total.sums[c] += part.sums[c];
    }
    return total;
}

// Row p's share of the objective: Σ_k r·dist and Σ_k σ_k·r·ln r over the entries r > 0
// (0·ln 0 is 0; NaN entries are left out), each summed in kLanes lanes (cluster c in lane
// c mod kLanes) so that the loop vectorises, the lanes then added in order.
void record_terms(State& s, std::size_t p) {
    constexpr std::size_t kLanes = 8;
    const std::size_t k = s.k;
    const float* r = s.r.data() + p * k;
    const float* dist = s.dist.data() + p * k;
    double distance[kLanes] = {}, entropy[kLanes] = {};
    const auto add = [&](std::size_t c, std::size_t lane) {
        const double rv = r[c];
        distance[lane] += rv * static_cast<double>(dist[c]);
        // A bit select: a ?: on computed values would keep the loop from vectorising.
        const double term = s.sigma[c] * rv * fastmath::log_positive(rv);
        entropy[lane] += fastmath::detail::select(r[c] > 0.0f, term, 0.0);
    };
    const std::size_t whole = k - k % kLanes;
    for (std::size_t c0 = 0; c0 < whole; c0 += kLanes)
        for (std::size_t lane = 0; lane < kLanes; ++lane) add(c0 + lane, lane);
    for (std::size_t c = whole; c < k; ++c) add(c, c - whole);
    double d = 0.0, e = 0.0;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        d += distance[lane];
        e += entropy[lane];
    }
    s.row_terms[2 * p] = d;
    s.row_terms[2 * p + 1] = e;
}

}  // namespace

void distances(State& s) {
    gemm_abt(s.dist, s.z_cos, s.y, s.n, s.k, s.d);
    par::for_range(s.dist.size(), 1 << 16, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) s.dist[i] = (1.0f - s.dist[i]) * 2.0f;
    });
}

void r_from_dist(State& s) {
    const std::size_t k = s.k;
    par::for_range(s.n, 1024, [&](std::size_t begin, std::size_t end) {
        std::vector<double> v(kGroup * k, 0.0);
        for (std::size_t p0 = begin; p0 < end; p0 += kGroup) {
            float* rows[kGroup] = {};
            for (std::size_t g = 0; g < kGroup && p0 + g < end; ++g) {
                const float* dist = s.dist.data() + (p0 + g) * k;
                for (std::size_t c = 0; c < k; ++c) v[g * k + c] = -static_cast<double>(dist[c]) / s.sigma[c];
                rows[g] = s.r.data() + (p0 + g) * k;
            }
            softmax_group(v.data(), k, rows);
            for (std::size_t g = 0; g < kGroup && p0 + g < end; ++g) record_terms(s, p0 + g);
        }
    });
}

Masses scatter(const State& s, std::span<const std::size_t> positions) {
    return fold_masses(
        s, positions.size(), [&](std::size_t i) { return s.r.data() + positions[i] * s.k; },
        [&](std::size_t i) { return positions[i]; }, true);
}

void e_o_from_r(State& s) {
    Masses all = fold_masses(
        s, s.n, [&](std::size_t i) { return s.r.data() + i * s.k; }, [](std::size_t i) { return i; }, false);
    s.o = std::move(all.o);
    s.e.resize(s.k * s.b);
    for (std::size_t c = 0; c < s.k; ++c)
        for (std::size_t l = 0; l < s.b; ++l) s.e[c * s.b + l] = all.sums[c] * s.batch_prop[l];
}

void compute_objective(State& s) {
    const std::size_t k = s.k, b = s.b;
    // The rows' terms were recorded when the rows were written (dist has not moved since);
    // they are added in chunks of positions, and the chunks in order, so the rounding does
    // not depend on the schedule.
    struct Terms {
        double distance = 0.0;
        double entropy = 0.0;
    };
    const std::vector<Terms> parts = par::map_index<Terms>(n_chunks(s.n), [&](std::size_t ch) {
        Terms t;
        const std::size_t end = std::min(s.n, (ch + 1) * kChunk);
        for (std::size_t p = ch * kChunk; p < end; ++p) {
            t.distance += s.row_terms[2 * p];
            t.entropy += s.row_terms[2 * p + 1];
        }
        return t;
    });
    double distance = 0.0, entropy = 0.0;
    for (const Terms& t : parts) {
        distance += t.distance;
        entropy += t.entropy;
    }
    double cross = 0.0;
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t l = 0; l < b; ++l) {
            const double o = s.o[c * b + l], e = s.e[c * b + l];
            cross += s.sigma[c] * s.params.theta[l] * o * std::log((o + e + 1.0) / (2.0 * e + 1.0));
        }
    s.objective_kmeans.push_back((distance + entropy + cross) * 2000.0 / static_cast<double>(s.n));
}

void update_r(State& s, std::span<const std::size_t> block) {
    const std::size_t k = s.k, b = s.b;
    // Take the block's cells out of the masses, so the penalty sees the other cells only.
    const Masses out = scatter(s, block);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t l = 0; l < b; ++l) {
            s.e[c * b + l] -= out.sums[c] * s.batch_prop[l];
            s.o[c * b + l] -= out.o[c * b + l];
        }
    // A level already over-represented in a cluster (o large against e) gets a negative
    // penalty there. One table per block; cells only sum its entries.
    // Level-major (B × K), so a cell adds one contiguous row per covariate.
    std::vector<double> penalty(b * k);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t l = 0; l < b; ++l) {
            const double o = s.o[c * b + l], e = s.e[c * b + l];
            penalty[l * k + c] = s.params.theta[l] * (std::log(2.0 * e + 1.0) - std::log(o + e + 1.0));
        }
    // The block's positions are distinct and nothing reads their rows of r until the fold
    // below, so each new row goes straight into r; a copy in block order lets that fold read
    // the rows in sequence while they are still in cache.
    s.block_rows.resize(block.size() * k);
    par::for_range(block.size(), 256, [&](std::size_t begin, std::size_t end) {
        std::vector<double> v(kGroup * k, 0.0);
        for (std::size_t i0 = begin; i0 < end; i0 += kGroup) {
            float* rows[kGroup] = {};
            for (std::size_t g = 0; g < kGroup && i0 + g < end; ++g) {
                const std::size_t i = i0 + g;
                if (i + kPrefetchAhead < end) {
                    const std::size_t ahead = block[i + kPrefetchAhead] * k;
                    prefetch_row(s.dist.data() + ahead, k);
                    prefetch_row(s.r.data() + ahead, k);
                }
                const std::size_t p = block[i];
                const float* dist = s.dist.data() + p * k;
                double* vg = v.data() + g * k;
                for (std::size_t c = 0; c < k; ++c) vg[c] = -static_cast<double>(dist[c]) / s.sigma[c];
                for (std::size_t j = 0; j < s.n_cov; ++j) {
                    const double* pen = penalty.data() + std::size_t{s.level(j, p)} * k;
                    for (std::size_t c = 0; c < k; ++c) vg[c] += pen[c];
                }
                rows[g] = s.r.data() + p * k;
            }
            softmax_group(v.data(), k, rows);
            for (std::size_t g = 0; g < kGroup && i0 + g < end; ++g) {
                std::copy_n(rows[g], k, s.block_rows.data() + (i0 + g) * k);
                record_terms(s, block[i0 + g]);
            }
        }
    });
    const Masses in = fold_masses(
        s, block.size(), [&](std::size_t i) { return s.block_rows.data() + i * k; },
        [&](std::size_t i) { return block[i]; }, false);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t l = 0; l < b; ++l) {
            s.e[c * b + l] += in.sums[c] * s.batch_prop[l];
            s.o[c * b + l] += in.o[c * b + l];
        }
}

void assign(State& s) {
    distances(s);
    r_from_dist(s);
    e_o_from_r(s);
}

namespace {

std::uint32_t saturate_u32(double x) {
    if (!(x >= 0.0)) return 0;
    if (x >= 4294967295.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(x);
}

// True when the objective has settled: the sums of the last three values and of the three
// before the newest differ by less than epsilon relative to the older sum.
bool settled(const std::vector<double>& obj, double epsilon) {
    const std::size_t l = obj.size();
    if (l < 5) return false;
    const double old_sum = obj[l - 2] + obj[l - 3] + obj[l - 4];
    const double new_sum = obj[l - 1] + obj[l - 2] + obj[l - 3];
    return epsilon > std::fabs((old_sum - new_sum) / old_sum);
}

}  // namespace

void clustering_phase(State& s) {
    const std::uint32_t n_blocks = saturate_u32(std::ceil(1.0 / s.params.block_size));
    const std::uint64_t len =
        std::max<std::uint32_t>(saturate_u32(std::floor(static_cast<double>(s.n) * s.params.block_size)), 1);
    std::vector<std::size_t> positions(s.n);
    std::uint32_t rounds = 0;
    for (std::uint32_t t = 0; t < s.params.max_iter_kmeans; ++t) {
        std::iota(positions.begin(), positions.end(), std::size_t{0});
        s.rng.shuffle(std::span<std::size_t>(positions));
        for (std::uint64_t i = 0; i < n_blocks && i * len < s.n; ++i) {
            const std::uint64_t first = i * len;
            const bool last = i + 1 == n_blocks || first + len > s.n;
            const std::uint64_t end = last ? s.n : first + len;
            update_r(s, std::span<const std::size_t>(positions).subspan(first, end - first));
            if (last) break;
        }
        compute_objective(s);
        rounds = t + 1;
        if (t >= 4 && settled(s.objective_kmeans, s.params.epsilon_cluster)) break;
    }
    s.kmeans_rounds.push_back(rounds);
    s.objective_harmony.push_back(s.objective_kmeans.back());
}

}  // namespace mirel::harmony

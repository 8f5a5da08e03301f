#include "harmony/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "harmony/products.hpp"

namespace mirel::harmony {

namespace {

// Each task's partial result is a K × B table; chunks this long amortise it.
constexpr std::size_t kChunk = 4096;

std::size_t n_chunks(std::size_t n) { return (n + kChunk - 1) / kChunk; }

// r_row := softmax(v) in float64, rounded to float32. The largest finite-or-infinite v is
// subtracted first (NaNs skipped) so exp never overflows.
void softmax(std::span<double> v, float* r_row) {
    double m = -std::numeric_limits<double>::infinity();
    for (double x : v)
        if (x > m) m = x;
    double sum = 0.0;
    for (double& x : v) {
        x = std::exp(x - m);
        sum += x;
    }
    for (std::size_t c = 0; c < v.size(); ++c) r_row[c] = static_cast<float>(v[c] / sum);
}

template <class PositionOf>
Masses scatter_impl(const State& s, std::size_t count, PositionOf position) {
    const std::size_t k = s.k, b = s.b;
    // Each task's table is kept level-major (B × K), so a cell adds one contiguous row per
    // covariate; the totals are laid out K × B like o.
    std::vector<Masses> parts = par::map_index<Masses>(n_chunks(count), [&](std::size_t ch) {
        Masses part{std::vector<double>(b * k, 0.0), std::vector<double>(k, 0.0)};
        const std::size_t end = std::min(count, (ch + 1) * kChunk);
        for (std::size_t i = ch * kChunk; i < end; ++i) {
            const std::size_t p = position(i);
            const float* row = s.r.data() + p * k;
            for (std::size_t c = 0; c < k; ++c) part.sums[c] += row[c];
            for (std::size_t j = 0; j < s.n_cov; ++j) {
                double* o = part.o.data() + std::size_t{s.level(j, p)} * k;
                for (std::size_t c = 0; c < k; ++c) o[c] += row[c];
            }
        }
        return part;
    });
    Masses total{std::vector<double>(k * b, 0.0), std::vector<double>(k, 0.0)};
    for (const Masses& part : parts) {
        for (std::size_t l = 0; l < b; ++l)
            for (std::size_t c = 0; c < k; ++c) total.o[c * b + l] += part.o[l * k + c];
        for (std::size_t c = 0; c < k; ++c) total.sums[c] += part.sums[c];
    }
    return total;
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
        std::vector<double> v(k);
        for (std::size_t p = begin; p < end; ++p) {
            const float* dist = s.dist.data() + p * k;
            for (std::size_t c = 0; c < k; ++c) v[c] = -static_cast<double>(dist[c]) / s.sigma[c];
            softmax(v, s.r.data() + p * k);
        }
    });
}

Masses scatter(const State& s, std::span<const std::size_t> positions) {
    return scatter_impl(s, positions.size(), [&](std::size_t i) { return positions[i]; });
}

void e_o_from_r(State& s) {
    Masses all = scatter_impl(s, s.n, [](std::size_t i) { return i; });
    s.o = std::move(all.o);
    s.e.resize(s.k * s.b);
    for (std::size_t c = 0; c < s.k; ++c)
        for (std::size_t l = 0; l < s.b; ++l) s.e[c * s.b + l] = all.sums[c] * s.batch_prop[l];
}

void compute_objective(State& s) {
    const std::size_t k = s.k, b = s.b;
    struct Terms {
        double distance = 0.0;
        double entropy = 0.0;
    };
    const std::vector<Terms> parts = par::map_index<Terms>(n_chunks(s.n), [&](std::size_t ch) {
        Terms t;
        const std::size_t end = std::min(s.n, (ch + 1) * kChunk);
        for (std::size_t p = ch * kChunk; p < end; ++p) {
            const float* r = s.r.data() + p * k;
            const float* dist = s.dist.data() + p * k;
            for (std::size_t c = 0; c < k; ++c) {
                const double rv = r[c];
                t.distance += rv * static_cast<double>(dist[c]);
                if (r[c] > 0.0f) t.entropy += s.sigma[c] * rv * std::log(rv);
            }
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
    // below, so each new row goes straight into r.
    par::for_range(block.size(), 256, [&](std::size_t begin, std::size_t end) {
        std::vector<double> v(k);
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t p = block[i];
            const float* dist = s.dist.data() + p * k;
            for (std::size_t c = 0; c < k; ++c) v[c] = -static_cast<double>(dist[c]) / s.sigma[c];
            for (std::size_t j = 0; j < s.n_cov; ++j) {
                const double* pen = penalty.data() + std::size_t{s.level(j, p)} * k;
                for (std::size_t c = 0; c < k; ++c) v[c] += pen[c];
            }
            softmax(v, s.r.data() + p * k);
        }
    });
    const Masses in = scatter(s, block);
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

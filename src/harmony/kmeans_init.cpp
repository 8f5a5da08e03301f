#include "harmony/kmeans_init.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/error.hpp"
#include "base/ordering.hpp"
#include "base/parallel.hpp"
#include "harmony/products.hpp"

namespace mirel::harmony {

namespace {

constexpr std::size_t kChunk = 4096;
constexpr int kLloydRounds = 10;

std::size_t n_chunks(std::size_t n) { return (n + kChunk - 1) / kChunk; }

struct Pick {
    std::uint64_t key = std::numeric_limits<std::uint64_t>::max();  // total-order key; none picked yet
    std::size_t pos = std::numeric_limits<std::size_t>::max();
    bool operator<(const Pick& o) const { return key < o.key || (key == o.key && pos < o.pos); }
};

// Positions per tile of the reseeding search: a tile's dot products with a centroid run in
// lanes, one position per lane.
constexpr std::size_t kTile = 16;
static_assert(kChunk % kTile == 0, "a chunk holds whole tiles");
// The lanes of a tile as one vector value: left to itself the compiler vectorised the sum
// over the dimensions and reordered it back through shuffles.
using Lanes = float __attribute__((vector_size(kTile * sizeof(float))));

// z cut into tiles of kTile consecutive positions, each tile laid out d × kTile (position in
// the minor index; the last tile padded with zeros), so that a tile is one contiguous run and
// its dot products load whole vectors of lanes.
std::vector<float> tile_rows(std::span<const float> z, std::size_t n, std::size_t d) {
    const std::size_t tiles = (n + kTile - 1) / kTile;
    std::vector<float> out(tiles * d * kTile, 0.0f);
    par::for_range(tiles, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            float* tile = out.data() + t * d * kTile;
            for (std::size_t l = 0; l < kTile && t * kTile + l < n; ++l) {
                const float* row = z.data() + (t * kTile + l) * d;
                for (std::size_t j = 0; j < d; ++j) tile[j * kTile + l] = row[j];
            }
        }
    });
    return out;
}

// Centroids whose reseeding draws share one pass over the cells.
constexpr std::size_t kBatch = 32;

// True when the key −ln(u)/w of a candidate is certainly above the key `worst` (a total-order
// key of a positive double), so the candidate cannot enter a full heap: ln u <= u − 1 bounds
// −ln(u)/w from below by (1 − u)/w, which needs neither a logarithm nor a division, and the
// factor 1 − 2^-40 covers the rounding of the logarithm, the quotient and this test many
// times over. Nearly every candidate is turned away here; the rest compute the key itself.
// A NaN on either side never passes the test.
bool cannot_beat(double u, double w, std::uint64_t worst) {
    const double bound = std::bit_cast<double>(worst & ~(std::uint64_t{1} << 63));
    return (1.0 - u) * (1.0 - 0x1p-40) > bound * w;
}

// The reseeding draws of centroids c0 … c1 − 1, in order: centroid c is replaced by a position
// not yet chosen, drawn with probability proportional to its distance from c's random start.
// Each candidate a gets an exponential key −ln(u)/w from its own generator (seeded from a and
// the centroid's draw r_c) and the smallest key wins, so the draw does not depend on the
// schedule.
//
// Neither the starts nor the draws depend on earlier picks; only the set of chosen positions
// does. So the keys of a batch of centroids come from one pass over the cells, which keeps
// each tile of z in cache for the whole batch instead of streaming z once per centroid. The
// positions chosen before the batch are skipped; within it, at most c − c0 more are taken
// before centroid c picks, so each chunk keeps centroid c's c − c0 + 1 smallest keys, among
// which is the smallest whose position is still free. Each dot product is the in-order
// float32 sum of the rounded products (this file is compiled without fused multiply-adds),
// computed in the lanes of a tile.
void draw_far_batch(std::span<const float> tiles, std::size_t n, std::size_t d, std::size_t c0, std::size_t c1,
                    std::span<const float> starts, std::span<const std::uint64_t> draws,
                    std::vector<std::uint8_t>& chosen, std::vector<std::size_t>& picked) {
    using Heaps = std::vector<std::vector<Pick>>;  // per centroid of the batch, a max-heap in Pick order
    const std::vector<Heaps> parts = par::map_index<Heaps>(n_chunks(n), [&](std::size_t ch) {
        Heaps heaps(c1 - c0);
        const std::size_t end = std::min(n, (ch + 1) * kChunk);
        for (std::size_t a0 = ch * kChunk; a0 < end; a0 += kTile) {
            const float* tile = tiles.data() + a0 * d;
            // The batch's dot products with the tile, four centroids side by side: each sum is
            // its own in-order chain of additions, and four chains keep the adder busy where
            // one would wait on every addition.
            Lanes dots[kBatch];
            Lanes zero;
            for (std::size_t l = 0; l < kTile; ++l) zero[l] = -0.0f;
            std::size_t cb = c0;
            for (; cb + 4 <= c1; cb += 4) {
                const float* y = starts.data() + cb * d;
                Lanes g0 = zero, g1 = zero, g2 = zero, g3 = zero;
                for (std::size_t j = 0; j < d; ++j) {
                    Lanes col;
                    std::memcpy(&col, tile + j * kTile, sizeof col);
                    g0 += col * y[j];
                    g1 += col * y[d + j];
                    g2 += col * y[2 * d + j];
                    g3 += col * y[3 * d + j];
                }
                dots[cb - c0] = g0;
                dots[cb - c0 + 1] = g1;
                dots[cb - c0 + 2] = g2;
                dots[cb - c0 + 3] = g3;
            }
            for (; cb < c1; ++cb) {
                const float* y = starts.data() + cb * d;
                Lanes g = zero;
                for (std::size_t j = 0; j < d; ++j) {
                    Lanes col;
                    std::memcpy(&col, tile + j * kTile, sizeof col);
                    g += col * y[j];
                }
                dots[cb - c0] = g;
            }
            for (std::size_t c = c0; c < c1; ++c) {
                const Lanes& g = dots[c - c0];
                std::vector<Pick>& heap = heaps[c - c0];
                for (std::size_t l = 0; l < kTile && a0 + l < end; ++l) {
                    const std::size_t a = a0 + l;
                    if (chosen[a]) continue;
                    const double w = std::fabs(2.0 * (1.0 - static_cast<double>(g[l]))) + 1e-10;
                    Rng own((static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ULL) ^ draws[c]);
                    const double u = std::max(own.uniform(), 0x1.0p-1022);
                    const bool full = heap.size() > c - c0;
                    if (full && cannot_beat(u, w, heap.front().key)) continue;
                    const Pick here{total_order_key(-std::log(u) / w), a};
                    if (!full) {
                        heap.push_back(here);
                        std::push_heap(heap.begin(), heap.end());
                    } else if (here < heap.front()) {
                        std::pop_heap(heap.begin(), heap.end());
                        heap.back() = here;
                        std::push_heap(heap.begin(), heap.end());
                    }
                }
            }
        }
        return heaps;
    });
    std::vector<Pick> candidates;
    for (std::size_t c = c0; c < c1; ++c) {
        candidates.clear();
        for (const Heaps& part : parts) candidates.insert(candidates.end(), part[c - c0].begin(), part[c - c0].end());
        std::sort(candidates.begin(), candidates.end());
        for (const Pick& pick : candidates)
            if (!chosen[pick.pos]) {
                chosen[pick.pos] = 1;
                picked[c] = pick.pos;
                break;
            }
    }
}

// Every centroid in turn replaced by a distinct position drawn far from its random start.
void reseed(Rng& rng, std::span<const float> z, std::size_t n, std::size_t d, std::size_t k,
            std::vector<float>& centroids) {
    std::vector<std::uint64_t> draws(k);
    for (std::uint64_t& r : draws) r = rng.next_u64();
    const std::vector<float> tiles = tile_rows(z, n, d);
    std::vector<std::uint8_t> chosen(n, 0);
    std::vector<std::size_t> picked(k, std::numeric_limits<std::size_t>::max());  // max(): none free
    for (std::size_t c0 = 0; c0 < k; c0 += kBatch)
        draw_far_batch(tiles, n, d, c0, std::min(k, c0 + kBatch), centroids, draws, chosen, picked);
    for (std::size_t c = 0; c < k; ++c)
        if (picked[c] < n) std::copy_n(z.data() + picked[c] * d, d, centroids.data() + c * d);
}

// The k minimising norms[k] − 2·dots[k] (float32), as a scan in cluster order that replaces
// its best only by a strictly smaller value would find it: the lowest k of the smallest value,
// NaNs never taken, and 0 when the first value is NaN (nothing compares smaller). The scan is
// split into kLanes interleaved ones (cluster c in lane c mod kLanes), each keeping its lowest
// c of its smallest value, and the lanes' results are merged by value, then by c. The lanes
// are one vector value each, so that the scan runs as whole-vector compares and blends.
std::size_t nearest(const float* norms, const float* dots, std::size_t k) {
    constexpr std::size_t kLanes = 16;
    using Values = float __attribute__((vector_size(kLanes * sizeof(float))));
    using Indices = std::uint32_t __attribute__((vector_size(kLanes * sizeof(std::uint32_t))));
    if (std::isnan(norms[0] - 2.0f * dots[0])) return 0;
    constexpr float inf = std::numeric_limits<float>::infinity();
    Values best;
    Indices at, lane;
    for (std::size_t l = 0; l < kLanes; ++l) {
        best[l] = inf;
        at[l] = 0;
        lane[l] = static_cast<std::uint32_t>(l);
    }
    const std::size_t whole = k - k % kLanes;
    for (std::size_t c0 = 0; c0 < whole; c0 += kLanes) {
        Values n, dt;
        std::memcpy(&n, norms + c0, sizeof n);
        std::memcpy(&dt, dots + c0, sizeof dt);
        const Values v = n - 2.0f * dt;
        const auto smaller = v < best;
        best = smaller ? v : best;
        at = smaller ? lane + static_cast<std::uint32_t>(c0) : at;
    }
    for (std::size_t c = whole; c < k; ++c) {
        const float v = norms[c] - 2.0f * dots[c];
        if (v < best[c - whole]) {
            best[c - whole] = v;
            at[c - whole] = static_cast<std::uint32_t>(c);
        }
    }
    // A lane still at +inf saw only +inf and NaN; the first value (finite or +inf here) is then
    // the answer unless another lane holds something smaller.
    float m = inf;
    std::uint32_t best_k = 0;
    for (std::size_t l = 0; l < kLanes; ++l)
        if (best[l] < m || (best[l] == m && m != inf && at[l] < best_k)) {
            m = best[l];
            best_k = at[l];
        }
    return static_cast<std::size_t>(best_k);
}

// One Lloyd iteration. Each task takes a chunk of cells through the product with the centroids
// and the assignment while the chunk's products are still in cache, instead of writing all
// N × K products out and reading them back.
void lloyd_round(std::span<const float> z, std::size_t n, std::size_t d, std::size_t k, std::vector<float>& centroids,
                 par::PerWorker<std::vector<float>>& scratch) {
    std::vector<float> norms(k);
    for (std::size_t c = 0; c < k; ++c) {
        float s = 0.0f;
        for (std::size_t j = 0; j < d; ++j) s += centroids[c * d + j] * centroids[c * d + j];
        norms[c] = s;
    }
    struct Part {
        std::vector<double> sums;
        std::vector<std::size_t> counts;
    };
    const std::vector<Part> parts = par::map_index<Part>(n_chunks(n), [&](std::size_t ch) {
        Part part{std::vector<double>(k * d, 0.0), std::vector<std::size_t>(k, 0)};
        const std::size_t begin = ch * kChunk, end = std::min(n, begin + kChunk), rows = end - begin;
        std::vector<float>& dots = scratch.local();
        dots.resize(kChunk * k);
        gemm_abt_serial(std::span<float>(dots).first(rows * k), z.subspan(begin * d, rows * d), centroids, rows, k, d);
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t best = nearest(norms.data(), dots.data() + i * k, k);
            ++part.counts[best];
            double* s = part.sums.data() + best * d;
            const float* row = z.data() + (begin + i) * d;
            for (std::size_t j = 0; j < d; ++j) s[j] += row[j];
        }
        return part;
    });
    std::vector<double> sums(k * d, 0.0);
    std::vector<std::size_t> counts(k, 0);
    for (const Part& part : parts) {
        for (std::size_t i = 0; i < k * d; ++i) sums[i] += part.sums[i];
        for (std::size_t c = 0; c < k; ++c) counts[c] += part.counts[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (counts[c] == 0) continue;  // an empty cluster keeps its centroid
        const auto count = static_cast<double>(counts[c]);
        for (std::size_t j = 0; j < d; ++j) centroids[c * d + j] = static_cast<float>(sums[c * d + j] / count);
    }
}

}  // namespace

std::vector<float> kmeans_init(Rng& rng, std::span<const float> z, std::size_t n, std::size_t d, std::size_t k) {
    MIREL_ASSERT(n > 0 && d > 0 && k > 0 && z.size() == n * d);
    std::vector<float> centroids(k * d);
    for (std::size_t c = 0; c < k; ++c) {
        const double u = rng.uniform();
        const auto i = std::min(static_cast<std::size_t>(std::round(u * static_cast<double>(n))), n - 1);
        std::copy_n(z.data() + i * d, d, centroids.data() + c * d);
    }

    reseed(rng, z, n, d, k, centroids);

    par::PerWorker<std::vector<float>> scratch;
    for (int round = 0; round < kLloydRounds; ++round) lloyd_round(z, n, d, k, centroids, scratch);
    return centroids;
}

}  // namespace mirel::harmony

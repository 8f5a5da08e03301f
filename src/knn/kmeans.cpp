#include "knn/kmeans.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>

#include "base/ordering.hpp"
#include "base/parallel.hpp"
#include "base/rng.hpp"
#include "knn/product.hpp"

namespace mirel::knn {

namespace {

constexpr std::size_t kSamplePerList = 64;
constexpr int kIterations = 8;
constexpr std::size_t kAssignRows = 1024;
// Centroids per product tile in `assign`: with up to 8192 lists a full chunk product would be
// 32 MiB per task; tiles of 1024 keep it at 4 MiB and give the same labels.
constexpr std::size_t kAssignTile = 1024;

// Position of the smallest of v[0..n) (first one among equals); 0 when none is below +inf.
// The minimum is found in 16 independent lanes, a select per element that vectorises, then its
// first position by equality: the same answer as a strict "less than" scan from +inf.
std::size_t argmin(const float* v, std::size_t n, float& best) {
    constexpr std::size_t kLanes = 16;
    constexpr float inf = std::numeric_limits<float>::infinity();
    float lane[kLanes];
    std::fill_n(lane, kLanes, inf);
    std::size_t j = 0;
    for (; j + kLanes <= n; j += kLanes)
        for (std::size_t l = 0; l < kLanes; ++l) lane[l] = v[j + l] < lane[l] ? v[j + l] : lane[l];
    float m = inf;
    for (std::size_t l = 0; l < kLanes; ++l) m = lane[l] < m ? lane[l] : m;
    for (; j < n; ++j) m = v[j] < m ? v[j] : m;
    best = m;
    if (!(m < inf)) return 0;
    std::size_t at = 0;
    while (v[at] != m) ++at;
    return at;
}

}  // namespace

std::size_t n_lists_for(std::size_t n) {
    std::size_t lists = n / 512;
    if (lists < 9) lists = 8;
    return std::min({lists, n, std::size_t{8192}});
}

std::vector<std::uint32_t> assign(const RowMatrix& x, const std::vector<float>& centroids, std::size_t n_lists) {
    const std::size_t n = x.n, d = x.d;
    std::vector<std::uint32_t> labels(n, 0);
    if (n == 0 || n_lists == 0) return labels;
    const RowMatrix c{centroids, n_lists, d};
    const std::vector<float> cn = squared_norms(c);
    const std::size_t tile = std::min(kAssignTile, n_lists);

    par::for_each_block(n, kAssignRows, [&](std::size_t lo, std::size_t hi) {
        const std::size_t rows = hi - lo;
        auto g = std::make_unique_for_overwrite<float[]>(rows * tile);
        std::vector<float> best(rows, std::numeric_limits<float>::infinity());
        for (std::size_t c0 = 0; c0 < n_lists; c0 += tile) {
            const std::size_t t = std::min(tile, n_lists - c0);
            product_abt(x.row(lo), rows, c.row(c0), t, d, g.get());
            for (std::size_t i = 0; i < rows; ++i) {
                float* v = g.get() + i * t;
                for (std::size_t j = 0; j < t; ++j) v[j] = cn[c0 + j] - 2.0f * v[j];
                float m;
                const std::size_t j = argmin(v, t, m);
                // Strictly below the best of earlier tiles: ties stay with the lower centroid.
                if (m < best[i]) {
                    best[i] = m;
                    labels[lo + i] = static_cast<std::uint32_t>(c0 + j);
                }
            }
        }
    });
    return labels;
}

std::vector<float> kmeans(const RowMatrix& x, std::size_t n_lists, std::uint64_t seed) {
    const std::size_t n = x.n, d = x.d;
    Rng rng(seed);
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    rng.shuffle(std::span(order));

    const std::size_t m = std::min(n, kSamplePerList * n_lists);
    std::vector<float> sample(m * d);
    par::for_range(m, 1024, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) std::copy_n(x.row(order[i]), d, sample.data() + i * d);
    });
    const RowMatrix sx{sample, m, d};

    std::vector<float> centroids(n_lists * d);
    for (std::size_t w = 0; w < n_lists; ++w) std::copy_n(x.row(order[w]), d, centroids.data() + w * d);

    std::vector<std::uint32_t> members(m);
    for (int it = 0; it < kIterations; ++it) {
        const std::vector<std::uint32_t> labels = assign(sx, centroids, n_lists);
        // Sample rows grouped by centroid, each group in sample order (a stable counting sort),
        // so that every centroid's sum is taken in sample order on whichever thread.
        const std::vector<std::size_t> start = counting_sort(
            m, n_lists, [&](std::size_t i) { return labels[i]; },
            [&](std::size_t i, std::size_t at) { members[at] = static_cast<std::uint32_t>(i); });

        par::for_range(n_lists, 16, [&](std::size_t lo, std::size_t hi) {
            std::vector<double> sum(d);
            for (std::size_t w = lo; w < hi; ++w) {
                float* cw = centroids.data() + w * d;
                const std::size_t count = start[w + 1] - start[w];
                if (count == 0) {
                    // Reseeded from the shuffled order, not from the generator: deterministic and
                    // spread over the data. 7919 (a prime) strides the empty lists' seeds far
                    // apart in that order; the offset 13 keeps list 0 off the row it started from.
                    std::copy_n(x.row(order[(w * 7919 + 13) % n]), d, cw);
                    continue;
                }
                std::fill(sum.begin(), sum.end(), 0.0);
                for (std::size_t p = start[w]; p < start[w + 1]; ++p) {
                    const float* r = sx.row(members[p]);
                    for (std::size_t j = 0; j < d; ++j) sum[j] += r[j];
                }
                for (std::size_t j = 0; j < d; ++j) cw[j] = static_cast<float>(sum[j] / static_cast<double>(count));
            }
        });
    }
    return centroids;
}

}  // namespace mirel::knn

#include "knn/finalize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/ordering.hpp"
#include "base/parallel.hpp"
#include "knn/topk.hpp"

namespace mirel::knn {

namespace {

struct Entry {
    std::uint32_t key;
    float dist;
    std::uint32_t idx;
};

// A NaN distance ranks with +∞, after every finite distance, whatever its sign bit: a row
// holding a NaN is never placed before a real neighbour of another row. Among themselves they go
// by index, which keeps unfilled entries (kMissing) last.
std::uint32_t distance_key(float d) {
    return d == d ? total_order_key(d) : total_order_key(std::numeric_limits<float>::infinity());
}

bool before(const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.idx < b.idx; }

// Rows of up to this many entries use insertion sort (stable, no allocation).
constexpr std::size_t kInsertionMax = 20;

}  // namespace

KnnGraph finalize(const RowMatrix& query, const RowMatrix& ref, std::vector<std::uint32_t>&& idx, std::size_t k) {
    const std::size_t n = query.n;
    KnnGraph g;
    g.n = n;
    g.k = k;
    g.indices = std::move(idx);
    g.distances.resize(n * k);
    if (k == 0) return g;
    par::for_range(n, 256, [&](std::size_t lo, std::size_t hi) {
        std::vector<Entry> row(k);
        for (std::size_t i = lo; i < hi; ++i) {
            std::uint32_t* ids = g.indices.data() + i * k;
            float* dist = g.distances.data() + i * k;
            for (std::size_t e = 0; e < k; ++e) {
                const float d = ids[e] == kMissing ? std::numeric_limits<float>::infinity()
                                                   : std::sqrt(sq_dist(query.row(i), ref.row(ids[e]), query.d));
                row[e] = {distance_key(d), d, ids[e]};
            }
            if (k <= kInsertionMax) {
                for (std::size_t e = 1; e < k; ++e) {
                    const Entry x = row[e];
                    std::size_t p = e;
                    for (; p > 0 && before(x, row[p - 1]); --p) row[p] = row[p - 1];
                    row[p] = x;
                }
            } else {
                std::stable_sort(row.begin(), row.end(), before);
            }
            for (std::size_t e = 0; e < k; ++e) {
                ids[e] = row[e].idx;
                dist[e] = row[e].dist;
            }
        }
    });
    return g;
}

}  // namespace mirel::knn

/*
 * Builds the nearest-neighbour graph of one matrix: one row or none gives an empty graph,
 * zero-width rows go to zero_width, and otherwise the exact or inverted-file search fills a
 * Working result for finalize.
 */
#include "knn/knn.hpp"

#include <algorithm>

#include "knn/exact.hpp"
#include "knn/finalize.hpp"
#include "knn/ivf.hpp"
#include "knn/zero_width.hpp"

namespace mirel::knn {

KnnGraph knn(const RowMatrix& x, std::uint32_t k, std::optional<bool> exact, std::uint64_t seed) {
    const std::size_t n = x.n;
    if (n <= 1) return KnnGraph{{}, {}, n, 0};
    // For example k = 15 with n = 10 gives 9, and k = 0 gives 1.
    const std::size_t k_eff = std::max<std::size_t>(1, std::min<std::size_t>(k, n - 1));
    reserve_result(n, n, k_eff);
    if (x.d == 0) return zero_width(n, k_eff, true);

    const std::vector<float> norms = squared_norms(x);
    const Points data{x, norms};
    Working work(n, k_eff);
    if (exact.value_or(n <= kExactMaxRows))
        knn_brute(data, work);
    else
        knn_ivf(data, seed, work);
    std::vector<float>().swap(work.dist);  // the final pass recomputes every distance
    return finalize(x, x, std::move(work.idx), k_eff);
}

}  // namespace mirel::knn

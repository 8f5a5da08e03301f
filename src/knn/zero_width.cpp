/*
 * Checks that an n × k neighbour result can exist before any work, and builds the result for rows
 * of width 0 directly: every distance zero, each row listing the lowest reference indices in
 * order.
 */
#include "knn/zero_width.hpp"

#include <cstdint>
#include <new>

#include "base/checked.hpp"
#include "base/parallel.hpp"

namespace mirel::knn {

void reserve_result(std::size_t n, std::size_t n_ref, std::size_t k) {
    if (n >= kMissing || n_ref >= kMissing) throw std::bad_alloc();
    const auto cells = checked_product({n, k});
    if (!cells || !fits_in_memory(*cells, sizeof(float) + sizeof(std::uint32_t))) throw std::bad_alloc();
}

KnnGraph zero_width(std::size_t n, std::size_t k, bool same) {
    KnnGraph g;
    g.n = n;
    g.k = k;
    g.indices.resize(n * k);
    g.distances.assign(n * k, 0.0f);
    // Rows are independent, so blocks of 4096 rows fill in parallel.
    par::for_range(n, 4096, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            std::uint32_t* row = g.indices.data() + i * k;
            // k < n when `same` and k <= n_ref otherwise, so every entry finds a row.
            std::size_t j = 0;
            for (std::size_t e = 0; e < k; ++e, ++j) {
                // Example: with same, i = 2, k = 3, j runs 0, 1, then skips 2, giving row 0, 1, 3.
                if (same && j == i) ++j;
                row[e] = static_cast<std::uint32_t>(j);
            }
        }
    });
    return g;
}

}  // namespace mirel::knn

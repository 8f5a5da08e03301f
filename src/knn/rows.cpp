/*
 * Computes each row's squared norm as a float32 sum in column order, so the value does not depend
 * on how rows are split among parallel ranges.
 */
#include "knn/rows.hpp"

#include "base/parallel.hpp"

namespace mirel::knn {

std::vector<float> squared_norms(const RowMatrix& x) {
    std::vector<float> out(x.n);
    par::for_range(x.n, 4096, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            const float* r = x.row(i);
            float s = 0.0f;
            for (std::size_t j = 0; j < x.d; ++j) s += r[j] * r[j];
            out[i] = s;
        }
    });
    return out;
}

}  // namespace mirel::knn

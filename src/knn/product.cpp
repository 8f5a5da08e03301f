#include "knn/product.hpp"

#include <algorithm>

// GCC 12 reports Eigen's AVX-512 packet transpose (inlined into the product's packing) as
// reading an uninitialised register; the lanes it names are all written before use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <Eigen/Core>

namespace mirel::knn {

namespace {

template <bool Add>
void product(const float* a, std::size_t m, const float* b, std::size_t n, std::size_t d, float* c) {
    if (m == 0 || n == 0) return;
    if (d == 0) {  // rows without columns: every dot product is the empty sum
        if (!Add) std::fill(c, c + m * n, 0.0f);
        return;
    }
    using Rows = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const auto ei = [](std::size_t v) { return static_cast<Eigen::Index>(v); };
    Eigen::Map<const Rows> A(a, ei(m), ei(d));
    Eigen::Map<const Rows> B(b, ei(n), ei(d));
    Eigen::Map<Rows> C(c, ei(m), ei(n));
    if constexpr (Add)
        C.noalias() += A * B.transpose();
    else
        C.noalias() = A * B.transpose();
}

}  // namespace

void product_abt(const float* a, std::size_t m, const float* b, std::size_t n, std::size_t d, float* c) {
    product<false>(a, m, b, n, d, c);
}

void add_product_abt(const float* a, std::size_t m, const float* b, std::size_t n, std::size_t d, float* c) {
    product<true>(a, m, b, n, d, c);
}

}  // namespace mirel::knn

// Row normalisation and the float32 matrix products of Harmony. The products go to the
// OpenBLAS single-precision GEMM, cut into row tiles that run as tasks of the pool.
#pragma once

#include <cstddef>
#include <span>

namespace mirel::harmony {

// Each row of src (rows of `width` values) scaled to unit Euclidean length into dst; dst may
// be src. A row whose squared norm is 0 or NaN is multiplied by 0.
void normalize_rows(std::span<float> dst, std::span<const float> src, std::size_t width);

// c (m × n) := a (m × k) · bᵀ, b being n × k.
void gemm_abt(std::span<float> c, std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t n,
              std::size_t k);

// gemm_abt on the calling thread alone, for a task that owns a tile of rows.
void gemm_abt_serial(std::span<float> c, std::span<const float> a, std::span<const float> b, std::size_t m,
                     std::size_t n, std::size_t k);

// c (m × n) := aᵀ · b, a being k × m and b k × n.
void gemm_atb(std::span<float> c, std::span<const float> a, std::span<const float> b, std::size_t m, std::size_t n,
              std::size_t k);

// gemm_atb over the listed rows of a (rows of m values) and b (rows of n values): the same
// result as gemm_atb of the gathered rows, gathered a slice at a time instead of all at once.
void gemm_atb_rows(std::span<float> c, std::span<const float> a, std::span<const float> b,
                   std::span<const std::size_t> rows, std::size_t m, std::size_t n);

// c (m × n) −= a (m × k) · b (k × n).
void gemm_sub_ab(std::span<float> c, std::span<const float> a, std::span<const float> b, std::size_t m,
                 std::size_t n, std::size_t k);

// For every listed row r: c row r −= (a row r) · b, with a rows of k values, c rows of n and
// b k × n; each row's product is formed in a tile of gathered rows and then subtracted.
void gemm_sub_ab_rows(std::span<float> c, std::span<const float> a, std::span<const float> b,
                      std::span<const std::size_t> rows, std::size_t n, std::size_t k);

}  // namespace mirel::harmony

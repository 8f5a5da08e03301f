// The level-3 BLAS of the OpenBLAS library the module links for LAPACK, on row-major data, run
// on the calling thread (base/blas_threads.hpp).
#pragma once

#include <cstddef>

namespace mirel::kernels::blas {

// g[a·ldg + b] += Σ_r x[r·ldx + a] · x[r·ldx + b] for 0 ≤ a ≤ b < n over the k rows of x: the
// upper triangle of a Gram block; nothing below the diagonal is written.
void add_gram_upper(const double* x, std::size_t ldx, std::size_t k, std::size_t n, double* g, std::size_t ldg);

// g[a·ldg + b] += Σ_r xa[r·ldx + a] · xb[r·ldx + b] for a < na, b < nb over the k rows.
void add_gram_block(const double* xa, const double* xb, std::size_t ldx, std::size_t k, std::size_t na,
                    std::size_t nb, double* g, std::size_t ldg);

}  // namespace mirel::kernels::blas

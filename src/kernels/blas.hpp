// The level-3 BLAS of the OpenBLAS library the module links for LAPACK, on row-major data.
//
// OpenBLAS would split each call over threads of its own, next to oneTBB's pool that already
// keeps every core busy: the two would oversubscribe the cores and its threads spin while they
// wait. `calling_thread_only` turns its threading off for the process, once; from then on every
// BLAS and LAPACK call of the module runs on the thread that makes it, so parallel work comes
// from the pool alone, and a call's arithmetic is the same on whatever thread it runs. The
// setting belongs to the library of the scipy-openblas64 wheel, not to the copies that numpy
// and scipy bundle under other names: their BLAS keeps its threads.
#pragma once

#include <cstddef>

namespace mirel::kernels::blas {

void calling_thread_only();

// g[a·ldg + b] += Σ_r x[r·ldx + a] · x[r·ldx + b] for 0 ≤ a ≤ b < n over the k rows of x: the
// upper triangle of a Gram block; nothing below the diagonal is written.
void add_gram_upper(const double* x, std::size_t ldx, std::size_t k, std::size_t n, double* g, std::size_t ldg);

// g[a·ldg + b] += Σ_r xa[r·ldx + a] · xb[r·ldx + b] for a < na, b < nb over the k rows.
void add_gram_block(const double* xa, const double* xb, std::size_t ldx, std::size_t k, std::size_t na,
                    std::size_t nb, double* g, std::size_t ldg);

}  // namespace mirel::kernels::blas

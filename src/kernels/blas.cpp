#include "kernels/blas.hpp"

#include <cstdint>

#include "base/blas_threads.hpp"

// The ILP64 OpenBLAS of the scipy-openblas64 wheel (symbols prefixed "scipy_", suffixed "64_"),
// Fortran calling convention with gfortran's hidden lengths of the character arguments at the
// end; the thread setting is its C extension (plain int).
extern "C" {
void scipy_dgemm_64_(const char* transa, const char* transb, const std::int64_t* m, const std::int64_t* n,
                     const std::int64_t* k, const double* alpha, const double* a, const std::int64_t* lda,
                     const double* b, const std::int64_t* ldb, const double* beta, double* c,
                     const std::int64_t* ldc, std::size_t transa_len, std::size_t transb_len);
void scipy_dsyrk_64_(const char* uplo, const char* trans, const std::int64_t* n, const std::int64_t* k,
                     const double* alpha, const double* a, const std::int64_t* lda, const double* beta, double* c,
                     const std::int64_t* ldc, std::size_t uplo_len, std::size_t trans_len);
}

namespace mirel::kernels::blas {

namespace {

std::int64_t i64(std::size_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

// A row-major matrix with leading dimension ld is, read column-major, its transpose: the rows
// of x are the columns of a (columns × k) matrix, and the row-major upper triangle of g is the
// column-major lower one.
void add_gram_upper(const double* x, std::size_t ldx, std::size_t k, std::size_t n, double* g, std::size_t ldg) {
    if (n == 0 || k == 0) return;
    blas_on_calling_thread();
    const char uplo = 'L', trans = 'N';
    const std::int64_t nn = i64(n), kk = i64(k), lda = i64(ldx), ldc = i64(ldg);
    const double one = 1.0;
    scipy_dsyrk_64_(&uplo, &trans, &nn, &kk, &one, x, &lda, &one, g, &ldc, 1, 1);
}

void add_gram_block(const double* xa, const double* xb, std::size_t ldx, std::size_t k, std::size_t na,
                    std::size_t nb, double* g, std::size_t ldg) {
    if (na == 0 || nb == 0 || k == 0) return;
    blas_on_calling_thread();
    // Column-major: G(b, a) += Σ_r XB(b, r) · XA(a, r), i.e. C (nb × na) += XB · XAᵀ.
    const char ta = 'N', tb = 'T';
    const std::int64_t m = i64(nb), n = i64(na), kk = i64(k), ld = i64(ldx), ldc = i64(ldg);
    const double one = 1.0;
    scipy_dgemm_64_(&ta, &tb, &m, &n, &kk, &one, xb, &ld, xa, &ld, &one, g, &ldc, 1, 1);
}

}  // namespace mirel::kernels::blas

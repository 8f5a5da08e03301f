#include "kernels/symeig.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/blas_threads.hpp"

// The ILP64 LAPACK of the scipy-openblas64 wheel (symbols prefixed "scipy_", suffixed "64_"),
// with gfortran's hidden lengths of the character arguments at the end.
extern "C" void scipy_dsyevr_64_(const char* jobz, const char* range, const char* uplo, const std::int64_t* n,
                                 double* a, const std::int64_t* lda, const double* vl, const double* vu,
                                 const std::int64_t* il, const std::int64_t* iu, const double* abstol,
                                 std::int64_t* m, double* w, double* z, const std::int64_t* ldz,
                                 std::int64_t* isuppz, double* work, const std::int64_t* lwork,
                                 std::int64_t* iwork, const std::int64_t* liwork, std::int64_t* info,
                                 std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);

namespace mirel::kernels {

Expected<TopEigen> top_eigenpairs(std::vector<double>& a, std::size_t d, std::size_t k) {
    MIREL_ASSERT(k > 0 && k <= d && a.size() == d * d);
    // LAPACK's behaviour on NaN or infinite input is undefined (it may loop); refuse it here.
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = i; j < d; ++j)
            if (!std::isfinite(a[i * d + j]))
                return fail("eigendecomposition failed: the covariance matrix has non-finite entries");

    // Row-major upper triangle = column-major lower triangle.
    const char jobz = 'V', range = k == d ? 'A' : 'I', uplo = 'L';
    const auto n = static_cast<std::int64_t>(d);
    const std::int64_t il = n - static_cast<std::int64_t>(k) + 1, iu = n;
    const double vl = 0.0, vu = 0.0;
    // The safe minimum asks for eigenvalues to full relative accuracy, not just to ε·‖A‖: the
    // trailing components' variances are small next to the first.
    const double abstol = std::numeric_limits<double>::min();
    std::int64_t m = 0, info = 0;

    TopEigen out;
    out.values.resize(d);
    out.vectors.resize(d * k);
    std::vector<std::int64_t> isuppz(2 * k);

    // On the calling thread alone: OpenBLAS's own threads would compete with the pool's workers,
    // busy with other calls or other chunks, for the same cores (see base/blas_threads.hpp).
    blas_on_calling_thread();
    std::int64_t lwork = -1, liwork = -1, iwork_query = 0;
    double work_query = 0.0;
    scipy_dsyevr_64_(&jobz, &range, &uplo, &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &m, out.values.data(),
                     out.vectors.data(), &n, isuppz.data(), &work_query, &lwork, &iwork_query, &liwork, &info, 1, 1,
                     1);
    MIREL_ASSERT(info == 0);
    lwork = static_cast<std::int64_t>(work_query);
    liwork = iwork_query;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    std::vector<std::int64_t> iwork(static_cast<std::size_t>(liwork));
    scipy_dsyevr_64_(&jobz, &range, &uplo, &n, a.data(), &n, &vl, &vu, &il, &iu, &abstol, &m, out.values.data(),
                     out.vectors.data(), &n, isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1,
                     1, 1);
    MIREL_ASSERT(info >= 0);  // a negative info names an argument we passed wrongly
    if (info > 0 || m != static_cast<std::int64_t>(k))
        return fail("eigendecomposition failed to converge (LAPACK dsyevr info " + std::to_string(info) + ")");
    out.values.resize(k);
    return out;
}

}  // namespace mirel::kernels

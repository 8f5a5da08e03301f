// The largest eigenpairs of a dense symmetric float64 matrix, through LAPACK's dsyevr.
//
// A full eigendecomposition spends most of its time on eigenvectors nobody asked for: LAPACK
// reduces the matrix to tridiagonal form once (the only O(d³) step left), finds just the wanted
// eigenvalues of the tridiagonal matrix and transforms back just their vectors. Eigen's
// self-adjoint solver has no blocked reduction and always forms all d vectors, many times
// slower at the d of a gene panel (d = 2000: 15 s single-threaded, several times what dsyevr
// takes for the top 50 on one thread).
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.hpp"

namespace mirel::kernels {

struct TopEigen {
    std::vector<double> values;   // k eigenvalues, ascending
    std::vector<double> vectors;  // d × k, column-major: vector j is vectors[j·d … j·d + d − 1]
};

// The k largest eigenpairs (0 < k ≤ d) of the d × d symmetric matrix `a`, of which only the
// upper triangle is read; `a` is overwritten. Orthonormal vectors. Fails with
// the solver's description when it does not converge or the matrix is not finite.
Expected<TopEigen> top_eigenpairs(std::vector<double>& a, std::size_t d, std::size_t k);

}  // namespace mirel::kernels

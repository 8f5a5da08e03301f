#include "kernels/pca.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/symeig.hpp"

namespace mirel::kernels {

Expected<PcaResult> pca_from_gram(std::span<const double> gram, std::span<const double> colsum, std::uint32_t n,
                                  std::uint32_t k) {
    const std::size_t d = colsum.size();
    if (n <= 1 || d == 0) return fail("need at least 2 cells and 1 gene");
    MIREL_ASSERT(gram.size() == d * d);

    // The full symmetric covariance from the upper triangle alone; the caller's lower triangle
    // may hold anything.
    const double nf = n;
    std::vector<double> cov(d * d);
    for (std::size_t a = 0; a < d; ++a)
        for (std::size_t b = a; b < d; ++b) {
            const double c = (gram[a * d + b] - colsum[a] * colsum[b] / nf) / (nf - 1.0);
            cov[a * d + b] = c;
            cov[b * d + a] = c;
        }

    PcaResult out;
    for (std::size_t i = 0; i < d; ++i) out.total_variance += cov[i * d + i];

    out.kk = std::min<std::size_t>(k, d);
    if (out.kk == 0) return out;
    // The eigensolver runs on the calling thread only, none of the pool's workers and none of
    // OpenBLAS's threads: the call never takes more than one core, whatever else keeps the
    // pool busy.
    auto eig = top_eigenpairs(cov, d, out.kk);
    if (!eig) return fail(std::move(eig.error()));

    out.variance.resize(out.kk);
    out.loadings.resize(d * out.kk);
    for (std::size_t j = 0; j < out.kk; ++j) {
        const std::size_t idx = out.kk - 1 - j;  // eigenpairs come ascending
        const double lambda = eig->values[idx];
        out.variance[j] = lambda > 0.0 ? lambda : 0.0;  // also maps NaN to 0

        // Eigenvectors are unique up to sign only; fix it by the first largest-magnitude
        // component, which is kept positive.
        const double* u = eig->vectors.data() + idx * d;
        double best = 0.0, s = 1.0;
        for (std::size_t i = 0; i < d; ++i)
            if (std::abs(u[i]) > best) {
                best = std::abs(u[i]);
                s = u[i] < 0.0 ? -1.0 : 1.0;
            }
        for (std::size_t i = 0; i < d; ++i) out.loadings[i * out.kk + j] = u[i] * s;
    }
    return out;
}

}  // namespace mirel::kernels

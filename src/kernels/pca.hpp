// Top principal components from the accumulated Gram matrix and column sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace mirel::kernels {

struct PcaResult {
    std::vector<double> variance;  // kk = min(k, d) eigenvalues, largest first, negatives as 0
    std::vector<double> loadings;  // d × kk; column j is the eigenvector of variance[j]
    std::size_t kk = 0;
    double total_variance = 0.0;  // trace of the covariance
};

// The covariance C = (G − s sᵀ / n) / (n − 1) of n cells, read from the upper triangle of the
// d × d `gram` and the column sums `colsum`, and its top min(k, d) eigenpairs. Each loading
// vector is signed so that its first largest-magnitude component is positive.
Expected<PcaResult> pca_from_gram(std::span<const double> gram, std::span<const double> colsum, std::uint32_t n,
                                  std::uint32_t k);

}  // namespace mirel::kernels

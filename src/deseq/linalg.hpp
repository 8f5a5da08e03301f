// The small dense linear algebra of a model: an LU factorisation with partial pivoting and the
// weighted cross products. Matrices here are coefficients × coefficients or samples × samples,
// so everything is sequential and runs inside per-gene (or per-cluster) work.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace mirel::deseq {

// P·A = L·U of a square n × n matrix. `lu` holds the multipliers of the unit lower factor in
// its strictly lower triangle and U in the rest; row i of the factors is row perm[i] of A.
struct Lu {
    std::vector<double> lu;
    std::vector<std::size_t> perm;
    std::size_t n = 0;

    // Factors a (overwritten). Nothing when the matrix is singular: an infinite entry, or a
    // pivot not strictly larger than 1e-14 times the largest absolute entry (NaNs ignored).
    static std::optional<Lu> create(std::vector<double> a, std::size_t n);

    // x with A·x = b (b has n values).
    std::vector<double> solve(std::span<const double> b) const;
    // A⁻¹, n × n.
    std::vector<double> inverse() const;
};

// Xᵀ·diag(w)·X of an n_rows × n_cols matrix x: the upper triangle summed row by row, the lower
// filled by symmetry.
std::vector<double> xtwx(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                         std::span<const double> w);

// Xᵀ·diag(w)·z.
std::vector<double> xtwz(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                         std::span<const double> w, std::span<const double> z);

// A·B of two n × n matrices.
std::vector<double> matmul(std::span<const double> a, std::span<const double> b, std::size_t n);

}  // namespace mirel::deseq

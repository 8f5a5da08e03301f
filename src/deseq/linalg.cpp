/*
 * Implements the row-major dense routines the fits use. `Lu::create` factors a copy of the matrix
 * in place. `solve` undoes the permutation and runs the two triangular substitutions, and
 * `inverse` calls `solve` once per unit vector. The cross products add the upper triangle row by
 * row and mirror it. One to four columns use an unrolled template.
 */
#include "deseq/linalg.hpp"

#include <cmath>
#include <numeric>
#include <utility>

namespace mirel::deseq {

std::optional<Lu> Lu::create(std::vector<double> a, std::size_t n) {
    std::vector<std::size_t> perm(n);
    std::iota(perm.begin(), perm.end(), std::size_t{0});
    double scale = 0.0;
    for (double v : a)
        if (std::fabs(v) > scale) scale = std::fabs(v);  // NaN never compares larger
    // An infinite entry would make the tolerance infinite, so the matrix is refused before
    // elimination.
    if (std::isinf(scale)) return std::nullopt;
    // Relative to the largest entry, so the rule does not depend on the units of the matrix.
    const double tol = scale * 1e-14;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t p = i;
        double best = std::fabs(a[i * n + i]);
        // Strict > keeps the earliest row on ties. For [[1,2],[3,4]], column 0 picks row 1.
        for (std::size_t r = i + 1; r < n; ++r) {
            const double m = std::fabs(a[r * n + i]);
            if (m > best) {
                best = m;
                p = r;
            }
        }
        // A NaN pivot fails this test too.
        if (!(best > tol)) return std::nullopt;
        if (p != i) {
            // Swapping the whole row also moves the multipliers already stored left of column i,
            // so L stays in step with perm.
            for (std::size_t j = 0; j < n; ++j) std::swap(a[i * n + j], a[p * n + j]);
            std::swap(perm[i], perm[p]);
        }
        const double pivot = a[i * n + i];
        for (std::size_t k = i + 1; k < n; ++k) {
            // The multiplier overwrites the entry it eliminates. In the example this gives lu =
            // [[3,4],[1/3,2/3]] and perm = {1,0}.
            const double m = a[k * n + i] / pivot;
            a[k * n + i] = m;
            for (std::size_t j = i + 1; j < n; ++j) a[k * n + j] -= m * a[i * n + j];
        }
    }
    return Lu{std::move(a), std::move(perm), n};
}

std::vector<double> Lu::solve(std::span<const double> b) const {
    std::vector<double> y(n);
    // Row i of the factors is row perm[i] of A, so b is permuted the same way: b = [5,6] gives y =
    // [6,5].
    for (std::size_t i = 0; i < n; ++i) y[i] = b[perm[i]];
    // Forward substitution on the unit lower factor needs no division: y1 = 5 − 6/3 = 3.
    for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) y[i] -= lu[i * n + j] * y[j];
    // `i-- > 0` counts down without unsigned wrap. Continuing the example, x1 = 3/(2/3) = 4.5 and
    // x0 = (6 − 4·4.5)/3 = −4.
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = i + 1; j < n; ++j) y[i] -= lu[i * n + j] * y[j];
        y[i] /= lu[i * n + i];
    }
    return y;
}

std::vector<double> Lu::inverse() const {
    std::vector<double> inv(n * n, 0.0);
    std::vector<double> e(n, 0.0);
    for (std::size_t c = 0; c < n; ++c) {
        e[c] = 1.0;
        const std::vector<double> col = solve(e);
        // Resets the entry so e is the next unit vector.
        e[c] = 0.0;
        for (std::size_t r = 0; r < n; ++r) inv[r * n + c] = col[r];
    }
    return inv;
}

namespace {

// xtwx for a handful of columns known at compile time: the sums stay in registers instead of
// going through memory on every row. The same products are added in the same row order.
template <std::size_t P>
void xtwx_fixed(const double* x, std::size_t n_rows, const double* w, double* m) {
    // Only j ≤ l is accumulated; the mirror step below fills the rest.
    double acc[P * P] = {};
    for (std::size_t i = 0; i < n_rows; ++i) {
        const double* row = x + i * P;
        for (std::size_t j = 0; j < P; ++j) {
            const double o = row[j] * w[i];
            for (std::size_t l = j; l < P; ++l) acc[j * P + l] += row[l] * o;
        }
    }
    for (std::size_t j = 0; j < P; ++j)
        for (std::size_t l = j; l < P; ++l) m[j * P + l] = m[l * P + j] = acc[j * P + l];
}

}  // namespace

std::vector<double> xtwx(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                         std::span<const double> w) {
    std::vector<double> m(n_cols * n_cols, 0.0);
    // With zero columns, all loops are skipped and an empty matrix is returned.
    switch (n_cols) {
        case 1: xtwx_fixed<1>(x.data(), n_rows, w.data(), m.data()); return m;
        case 2: xtwx_fixed<2>(x.data(), n_rows, w.data(), m.data()); return m;
        case 3: xtwx_fixed<3>(x.data(), n_rows, w.data(), m.data()); return m;
        case 4: xtwx_fixed<4>(x.data(), n_rows, w.data(), m.data()); return m;
        default: break;
    }
    for (std::size_t i = 0; i < n_rows; ++i) {
        const double* row = x.data() + i * n_cols;
        for (std::size_t j = 0; j < n_cols; ++j) {
            const double o = row[j] * w[i];
            for (std::size_t l = j; l < n_cols; ++l) m[j * n_cols + l] += row[l] * o;
        }
    }
    for (std::size_t i = 0; i < n_cols; ++i)
        for (std::size_t j = 0; j < i; ++j) m[i * n_cols + j] = m[j * n_cols + i];
    return m;
}

std::vector<double> xtwz(std::span<const double> x, std::size_t n_rows, std::size_t n_cols,
                         std::span<const double> w, std::span<const double> z) {
    std::vector<double> v(n_cols, 0.0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        // The weight and response are combined once per row, not once per column.
        const double t = w[i] * z[i];
        for (std::size_t j = 0; j < n_cols; ++j) v[j] += x[i * n_cols + j] * t;
    }
    return v;
}

std::vector<double> matmul(std::span<const double> a, std::span<const double> b, std::size_t n) {
    std::vector<double> c(n * n, 0.0);
    // The i-k-j order walks rows of b and c contiguously in the inner loop.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k) {
            const double aik = a[i * n + k];
            for (std::size_t j = 0; j < n; ++j) c[i * n + j] += aik * b[k * n + j];
        }
    return c;
}

}  // namespace mirel::deseq

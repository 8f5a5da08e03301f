// The optional per-column scaling of the submatrix that `gram_accumulate` and `project` read.
//
// Only stored entries are ever visited, so the scaled matrix has to stay sparse: a stored value
// becomes its scaled value minus the scaled value of a zero in the same column. Each column of
// the dense scaled matrix is then the sparse column plus a constant, which changes neither the
// covariance nor the centred projections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirel::kernels {

struct Scaling {
    bool scale = false;
    std::span<const double> mean;  // d values when `scale` is set
    std::span<const double> std_dev;  // d values when `scale` is set
    double max_value = 0.0;        // clip bound; no clipping when ≤ 0 or NaN

    // The clip lets NaN through, as numpy's clip does.
    double clip(double t) const { return t < -max_value ? -max_value : (t > max_value ? max_value : t); }
};

// The values entered into the submatrix, a row of stored entries at a time: for stored value v
// in column c, z(v) − z(0) with z(v) = (v − μ_c)/σ_c, clipped when max_value > 0, or v itself
// when `scale` is off. Division (not a multiplication by 1/σ) so that the figures are those of
// the dense z-score; a zero σ gives an infinite or NaN z that propagates. Each column's z(0) is
// worked out once per call, so an entry costs one division, and the loop over a row's entries
// runs in vector lanes.
class RowScaler {
public:
    RowScaler(const Scaling& s, std::size_t d) : s_(s), clip_(s.max_value > 0.0) {
        if (!s.scale) return;
        zero_.resize(d);
        for (std::size_t c = 0; c < d; ++c) {
            const double z0 = (0.0 - s.mean[c]) / s.std_dev[c];
            zero_[c] = clip_ ? s.clip(z0) : z0;
        }
    }

    // out[p] = the scaled values[p] of column cols[p], for p < m.
    void operator()(const std::uint32_t* cols, const float* values, std::size_t m, double* out) const {
        if (!s_.scale) {
            for (std::size_t p = 0; p < m; ++p) out[p] = values[p];
            return;
        }
        const double* mu = s_.mean.data();
        const double* sigma = s_.std_dev.data();
        const double* z0 = zero_.data();
        if (clip_) {
            const Scaling local = s_;  // a bound that no store to out can alias
#pragma omp simd
            for (std::size_t p = 0; p < m; ++p) {
                const std::uint32_t c = cols[p];
                out[p] = local.clip((static_cast<double>(values[p]) - mu[c]) / sigma[c]) - z0[c];
            }
        } else {
#pragma omp simd
            for (std::size_t p = 0; p < m; ++p) {
                const std::uint32_t c = cols[p];
                out[p] = (static_cast<double>(values[p]) - mu[c]) / sigma[c] - z0[c];
            }
        }
    }

private:
    const Scaling& s_;
    bool clip_;
    std::vector<double> zero_;  // per column: the scaled value of a zero
};

}  // namespace mirel::kernels

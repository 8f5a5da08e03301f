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

    // The value entered into the submatrix for stored value v in column c. Division (not a
    // multiplication by 1/σ) so that the figures are those of the dense z-score; a zero σ gives
    // an infinite or NaN z that propagates. The clip lets NaN through, as numpy's clip does.
    double operator()(float v, std::uint32_t c) const {
        const double x = v;
        if (!scale) return x;
        const double mu = mean[c], sigma = std_dev[c];
        double z = (x - mu) / sigma;
        double z0 = (0.0 - mu) / sigma;
        if (max_value > 0.0) {
            z = clip(z);
            z0 = clip(z0);
        }
        return z - z0;
    }

    double clip(double t) const { return t < -max_value ? -max_value : (t > max_value ? max_value : t); }
};

// A Scaling applied to a whole row of entries at a time, for the kernels that scale every
// stored entry. Each column's scaled zero is worked out once per call, so an entry costs one
// division instead of two, and the loop over a row's entries runs in vector lanes (the scalar
// form, one entry per call, is a chain of two divisions and two clips). The values are those of
// Scaling::operator(), bit for bit.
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

    // out[p] = scaling(values[p], cols[p]) for p < m.
    void operator()(const std::uint32_t* cols, const float* values, std::size_t m, double* out) const {
        if (!s_.scale) {
            for (std::size_t p = 0; p < m; ++p) out[p] = values[p];
            return;
        }
        const double* mu = s_.mean.data();
        const double* sigma = s_.std_dev.data();
        const double* z0 = zero_.data();
        if (clip_) {
            const double hi = s_.max_value, lo = -s_.max_value;
#pragma omp simd
            for (std::size_t p = 0; p < m; ++p) {
                const std::uint32_t c = cols[p];
                const double z = (static_cast<double>(values[p]) - mu[c]) / sigma[c];
                out[p] = (z < lo ? lo : (z > hi ? hi : z)) - z0[c];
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

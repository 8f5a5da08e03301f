// The optional per-column scaling of the submatrix that `gram_accumulate` and `project` read.
//
// Only stored entries are ever visited, so the scaled matrix has to stay sparse: a stored value
// becomes its scaled value minus the scaled value of a zero in the same column. Each column of
// the dense scaled matrix is then the sparse column plus a constant, which changes neither the
// covariance nor the centred projections.
#pragma once

#include <cstdint>
#include <span>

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

private:
    double clip(double t) const { return t < -max_value ? -max_value : (t > max_value ? max_value : t); }
};

}  // namespace mirel::kernels

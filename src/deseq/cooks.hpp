// Cook's distances of each sample's count on its gene's fit, with a dispersion estimate that
// outlying counts cannot inflate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "deseq/coefficients.hpp"
#include "deseq/design.hpp"

namespace mirel::deseq {

// Trimmed method-of-moments dispersion of one gene's normalised counts q (within the largest
// variance among design groups of ≥ 3 samples, else over all samples), at least 0.04.
double robust_mom_disp(std::span<const double> q, const Design& d);

// Cook's distances of one gene's counts y on its fit (out: n_samples values).
void cooks_row(std::span<const double> y, std::span<const double> sf, const BetaFit& fit, const Design& d,
               std::span<double> out);

// Largest distance over the flagged samples, NaNs skipped (−∞ when all are NaN); NaN when no
// sample is flagged.
double max_cooks(std::span<const double> cooks, std::span<const std::uint8_t> counted);

}  // namespace mirel::deseq

// Cleveland's LOWESS: locally weighted linear fits with tricube distance weights, followed by
// robustness passes with bisquare weights on the residuals (R's `lowess`).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mirel::deseq {

struct LowessOptions {
    double f = 2.0 / 3.0;     // fraction of the points in each local fit
    std::uint32_t iter = 3;   // robustness passes after the first fit
    double delta = 0.0;       // points within delta of the last fitted x are interpolated
};

// Fitted values at every x (ascending, ties allowed; x.size() == y.size()), in input order.
std::vector<double> lowess(std::span<const double> x, std::span<const double> y, const LowessOptions& opt);

}  // namespace mirel::deseq

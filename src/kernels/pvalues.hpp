// Two-sided p-values of Student's t and of the standard normal distribution.
#pragma once

#include <span>
#include <vector>

namespace mirel::kernels {

// p = min(2 · S_df(|t|), 1) element by element, with S_df the survival function of Student's t;
// NaN where t is not finite or df is not greater than 0. t and df have equal lengths.
std::vector<double> t_pvalues(std::span<const double> t, std::span<const double> df);

// p = min(2 · S(|z|), 1) with S the standard normal survival function; NaN where z is not finite.
std::vector<double> normal_pvalues(std::span<const double> z);

}  // namespace mirel::kernels

// The model matrix with what every per-gene fit derives from it once per call, and the
// median-of-ratios size factors that normalise the counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace mirel::deseq {

struct Design {
    std::vector<double> x;       // n_samples × n_coefs
    std::vector<double> x_pinv;  // (XᵀX)⁻¹·Xᵀ, n_coefs × n_samples: least-squares starts
    std::vector<double> hat;     // X·x_pinv, n_samples × n_samples
    std::vector<std::size_t> group_size;  // samples in each sample's group, itself included
    std::vector<std::size_t> group;       // group id per sample, numbered by first sample
    std::size_t n_samples = 0;
    std::size_t n_coefs = 0;
    std::size_t n_groups = 0;

    // Fails when the length does not match or XᵀX is singular by the rule of `Lu`.
    static Expected<Design> create(std::vector<double> x, std::size_t n_samples, std::size_t n_coefs);

    // Per sample: threshold ≤ its group size (1 = true).
    std::vector<std::uint8_t> n_or_more(double threshold) const;

    // One coefficient per distinct row: the fitted means are the group means.
    bool group_design() const { return n_coefs == n_groups; }
};

// Median-of-ratios size factors ("ratio"; "poscounts" skips zeros and rescales to geometric
// mean 1). `counts` is n_genes × n_samples.
Expected<std::vector<double>> size_factors(std::span<const double> counts, std::size_t n_genes,
                                           std::size_t n_samples, bool poscounts);

// Sorts ascending in the IEEE total order (negative NaNs, −∞ … −0, +0 … +∞, NaNs), which
// never fails on NaN.
void sort_total(std::span<double> v);

// Median of the values (sorted in place): the middle one, or the mean of the two middle ones;
// NaN for none.
double median_inplace(std::span<double> v);

}  // namespace mirel::deseq

// The mixture-of-experts ridge correction: per cluster, a ridge fit of the embedding on the
// batch levels weighted by the cluster's probabilities, and the subtraction of the fitted
// level effects from every cell in proportion to its probabilities.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "harmony/state.hpp"

namespace mirel::harmony {

// The rows of a per-position matrix (`width` columns) for the cells of one level: a view of
// the contiguous block for covariate-0 levels, a gathered copy otherwise.
struct LevelRows {
    std::vector<float> gathered;
    std::span<const float> rows;
};
LevelRows level_rows(const State& s, std::span<const float> matrix, std::size_t width, std::size_t level);

// Recomputes z_corr from z_orig and moves the centroids y of the corrected clusters.
void moe_correct_ridge(State& s);

}  // namespace mirel::harmony

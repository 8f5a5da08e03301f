// Harmony batch integration of an embedding over one or several batch covariates: soft
// k-means with a diversity penalty alternated with a mixture-of-experts ridge correction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "harmony/state.hpp"

namespace mirel::harmony {

struct Result {
    std::vector<float> z_corr;  // N × d, input cell order
    std::vector<float> r;       // N × K, input cell order
    std::vector<float> y;       // K × d
    std::vector<double> objective_harmony;
    std::vector<double> objective_kmeans;
    std::vector<std::uint32_t> kmeans_rounds;
    bool converged = false;
    std::size_t n = 0, d = 0, k = 0;
};

// z is N × d; batch holds n_cov rows of N global level ids; levels the level count of each
// covariate (covariate j owns the ids after those of covariates 0 … j − 1).
Expected<Result> harmony(std::span<const float> z, std::size_t n, std::size_t d, std::span<const std::uint32_t> batch,
                         std::span<const std::uint32_t> levels, const Params& params);

}  // namespace mirel::harmony

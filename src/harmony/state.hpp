// The working record of one Harmony call: the arguments, the cells in covariate-0 order with
// their level tables, and the matrices that clustering and correction update in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/allocators.hpp"
#include "base/error.hpp"
#include "base/rng.hpp"

namespace mirel::harmony {

struct Params {
    std::vector<double> theta;                // diversity weight per global level
    std::optional<std::vector<double>> lamb;  // ridge penalty per global level; alpha·e when absent
    std::uint32_t n_clusters = 0;
    double sigma = 0.1;
    double alpha = 0.2;
    double block_size = 0.05;
    std::uint32_t max_iter_harmony = 10;
    std::uint32_t max_iter_kmeans = 20;
    double epsilon_cluster = 1e-3;
    double epsilon_harmony = 1e-2;
    double batch_prop_cutoff = 1e-5;
    std::uint64_t seed = 0;
};

// Half-open range of positions.
struct Range {
    std::size_t first = 0;
    std::size_t last = 0;
};

// Every per-cell array is indexed by position: position p holds input cell order[p].
struct State {
    State(const Params& params, std::uint64_t seed) : params(params), rng(seed) {}

    const Params& params;
    std::size_t n = 0, d = 0, k = 0, b = 0, n_cov = 0, n_pairs = 0;

    std::vector<std::size_t> order;
    std::vector<float> z_orig;  // N × d
    std::vector<float> z_corr;  // N × d
    std::vector<float> z_cos;   // N × d
    std::vector<float> y;       // K × d, unit rows
    // Rows of r and dist are read and written at scattered positions (shuffled blocks).
    std::vector<float, HugePageAllocator<float>> r;     // N × K, rows sum to 1
    std::vector<float, HugePageAllocator<float>> dist;  // N × K

    std::vector<std::uint32_t> batch;  // n_cov × N
    std::vector<std::size_t> level_cov;
    std::vector<std::vector<std::size_t>> level_members;
    std::vector<std::optional<Range>> level_range;  // covariate-0 levels with cells only
    std::vector<double> level_size;
    std::vector<double> batch_prop;

    // Each position's share of the objective (distance term, entropy term) for its current
    // rows of r and dist, recorded whenever a row of r is written.
    std::vector<double> row_terms;  // N × 2
    // The rows of the block being updated, in block order (scratch kept across blocks).
    std::vector<float> block_rows;

    std::vector<double> sigma;  // K
    std::vector<double> o;      // K × B
    std::vector<double> e;      // K × B

    std::vector<std::uint32_t> pair_ids;  // N × n_pairs
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pair_keys;

    std::vector<double> objective_kmeans;
    std::vector<double> objective_harmony;
    std::vector<std::uint32_t> kmeans_rounds;

    Rng rng;

    std::uint32_t level(std::size_t cov, std::size_t p) const { return batch[cov * n + p]; }
};

// Validates the arguments in a fixed order (the first failure is the message) and builds the
// state up to the initial centroids. z is N × d; batch holds one row of N global level ids per
// covariate; levels the number of levels of each covariate.
Expected<State> make_state(std::span<const float> z, std::size_t n, std::size_t d, std::span<const std::uint32_t> batch,
                           std::span<const std::uint32_t> levels, const Params& params);

}  // namespace mirel::harmony

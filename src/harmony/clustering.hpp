// The soft clustering half of Harmony: cosine distances, soft assignments, the observed and
// expected level masses, the objective and the block-wise penalised update of the assignments.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "harmony/state.hpp"

namespace mirel::harmony {

// Observed level mass (K × B) and cluster mass (K) of a set of positions.
struct Masses {
    std::vector<double> o;
    std::vector<double> sums;
};

// dist := 2·(1 − z_cos · yᵀ).
void distances(State& s);
// Every row of r := the softmax of −dist/σ.
void r_from_dist(State& s);
// The masses of the listed positions, folded in chunks of 4096 positions.
Masses scatter(const State& s, std::span<const std::size_t> positions);
// o and e from the whole of r.
void e_o_from_r(State& s);
// Appends the current objective to objective_kmeans.
void compute_objective(State& s);
// New rows of r for one block of positions, with the diversity penalty; o and e follow.
void update_r(State& s, std::span<const std::size_t> block);

// distances, r_from_dist, e_o_from_r.
void assign(State& s);
// Penalised rounds until the objective settles or max_iter_kmeans rounds have run.
void clustering_phase(State& s);

}  // namespace mirel::harmony

// Many Leiden partitions of one graph, one per (resolution, seed) pair, run in parallel.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "leiden/graph.hpp"

namespace mirel::leiden {

struct SweepRuns {
    std::span<const double> resolutions;   // run i uses resolutions[i] and seeds[i]
    std::span<const std::uint64_t> seeds;  // as many as resolutions
    std::uint32_t n_iterations;
};

// n_runs × n labels, row i being leiden_partition(graph, resolutions[i], n_iterations,
// seeds[i]). Throws std::bad_alloc when n_runs · n labels cannot be held.
std::vector<std::uint32_t> leiden_sweep(const Graph& graph, const SweepRuns& runs);

}  // namespace mirel::leiden

/*
 * Runs one Leiden partition per resolution–seed pair in parallel, returning all labellings as one
 * row-major runs × nodes array.
 */
#include "leiden/sweep.hpp"

#include <algorithm>
#include <new>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "leiden/partition.hpp"

namespace mirel::leiden {

std::vector<std::uint32_t> leiden_sweep(const Graph& graph, const SweepRuns& runs) {
    MIREL_ASSERT(runs.resolutions.size() == runs.seeds.size());
    const std::size_t n_runs = runs.resolutions.size();
    const std::size_t n = graph.size();
    const auto cells = checked_product({n_runs, n});
    // A product n_runs·n that wraps, or an array too large to fit, throws std::bad_alloc before
    // any run starts.
    if (!cells || !fits_in_memory(*cells, sizeof(std::uint32_t))) throw std::bad_alloc();

    // Each run writes its own row; the graph is the only thing the runs share, read-only.
    std::vector<std::uint32_t> out(*cells);
    par::for_each_index(n_runs, [&](std::size_t i) {
        const std::vector<std::uint32_t> labels =
            leiden_partition(graph, runs.resolutions[i], runs.n_iterations, runs.seeds[i]);
        // Run i fills row i, from offset i·n, with one label per node.
        std::copy(labels.begin(), labels.end(), out.begin() + static_cast<std::ptrdiff_t>(i * n));
    });
    return out;
}

}  // namespace mirel::leiden

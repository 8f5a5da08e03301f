/*
 * Python entry point that runs Leiden for many (resolution, seed) pairs on one shared graph. It
 * checks that both lists are non-empty, of equal length and hold only positive, finite
 * resolutions. The edges are normalised once with the lock held. The single graph built from them
 * serves every run inside the unlocked region. Run i uses resolutions[i] and seeds[i], and its
 * labels form row i of the (n_runs, n) result.
 */
#include <algorithm>
#include <cmath>

#include "leiden/graph.hpp"
#include "leiden/sweep.hpp"
#include "py/checks.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char leiden_sweep_doc[] =
    "leiden_sweep(n, rows, cols, weights, resolutions, seeds, n_iterations=2)\n--\n\n"
    "Leiden for many (resolution, seed) pairs on one graph, the runs in parallel.\n"
    "Returns an (n_runs, n) uint32 array of labels.";

PyObject* leiden_sweep(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(leiden_sweep_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        const std::uint32_t n = a.u32("n");
        auto rows = a.array<std::uint32_t>("rows");
        auto cols = a.array<std::uint32_t>("cols");
        auto weights = a.array<float>("weights");
        const std::vector<double> resolutions = a.seq_f64("resolutions");
        const std::vector<std::uint64_t> seeds = a.seq_u64("seeds");
        const std::uint32_t n_iterations = a.u32("n_iterations", 2);

        // Pairing is by position, so an empty list or unequal lengths leave some run without a
        // partner and are refused.
        if (resolutions.empty() || resolutions.size() != seeds.size())
            value_error("resolutions and seeds must be non-empty and of equal length");
        if (!std::ranges::all_of(resolutions, [](double r) { return std::isfinite(r) && r > 0; }))
            value_error("resolutions must be positive and finite");
        const auto r = contiguous(rows);
        const auto c = contiguous(cols);
        const auto w = contiguous(weights);
        // All runs share this one edge list and the one graph built from it.
        std::vector<Edge> edges = undirected(n, r, c, w);
        const std::size_t n_runs = resolutions.size();
        std::vector<std::uint32_t> labels = run_unlocked([&] {
            const leiden::Graph graph = leiden::Graph::from_edges(n, edges);
            std::vector<Edge>().swap(edges);  // the graph holds it all now; 12 bytes per edge off the peak
            // n_iterations applies to every run alike.
            return leiden::leiden_sweep(graph, {resolutions, seeds, n_iterations});
        });
        // The kernel's flat labels are read row-major, one row of n labels per run.
        return to_array(std::move(labels), n_runs, n).release();
    });
}

}  // namespace mirel::py

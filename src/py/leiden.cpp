/*
 * Python entry point for Leiden community detection on an undirected weighted graph of n nodes
 * given as parallel rows, cols and weights arrays. The resolution is validated and the edges are
 * normalised with the lock held. The graph is then built and partitioned with the lock released.
 * The result is one uint32 label per node.
 */
#include <cmath>

#include "leiden/graph.hpp"
#include "leiden/partition.hpp"
#include "py/checks.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char leiden_doc[] =
    "leiden(n, rows, cols, weights, resolution=1.0, n_iterations=2, seed=0)\n--\n\n"
    "Leiden community detection (modularity, RB configuration) on an undirected weighted graph.";

PyObject* leiden(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(leiden_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        const std::uint32_t n = a.u32("n");
        auto rows = a.array<std::uint32_t>("rows");
        auto cols = a.array<std::uint32_t>("cols");
        auto weights = a.array<float>("weights");
        const double resolution = a.f64("resolution", 1.0);
        const std::uint32_t n_iterations = a.u32("n_iterations", 2);
        const std::uint64_t seed = a.u64("seed", 0);

        // The negated test also rejects NaN, which fails every comparison.
        if (!(std::isfinite(resolution) && resolution > 0)) value_error("resolution must be positive and finite");
        const auto r = contiguous(rows);
        const auto c = contiguous(cols);
        const auto w = contiguous(weights);
        // Edge validation and normalisation happen here, with the lock held, before any unlocked
        // work.
        std::vector<Edge> edges = undirected(n, r, c, w);
        std::vector<std::uint32_t> labels = run_unlocked([&] {
            // The graph is built inside the unlocked region, so the edge list is released only
            // once the graph exists.
            const leiden::Graph graph = leiden::Graph::from_edges(n, edges);
            std::vector<Edge>().swap(edges);  // the graph holds it all now; 12 bytes per edge off the peak
            return leiden::leiden_partition(graph, resolution, n_iterations, seed);
        });
        return to_array(std::move(labels)).release();
    });
}

}  // namespace mirel::py

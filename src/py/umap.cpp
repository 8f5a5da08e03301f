/*
 * Python entry for a UMAP layout. It reads the node count, an edge list as three parallel arrays
 * and the options with their defaults, and rejects invalid parameters. It builds undirected edges,
 * adds both directions of each, runs the embedding and returns an (n, n_components) float32 array.
 */
#include <vector>

#include "py/checks.hpp"
#include "py/functions.hpp"
#include "umap/core.hpp"
#include "umap/graph.hpp"

namespace mirel::py {

extern const char umap_doc[] =
    "umap(n, rows, cols, weights, n_components=2, min_dist=0.5, spread=1.0, n_epochs=None, "
    "spectral_n_iter=100, seed=0)\n--\n\n"
    "UMAP layout of an undirected weighted graph (umap-learn semantics, parallel SGD).";

PyObject* umap(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(umap_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        const std::uint32_t n = a.u32("n");
        auto rows = a.array<std::uint32_t>("rows");
        auto cols = a.array<std::uint32_t>("cols");
        auto weights = a.array<float>("weights");
        mirel::umap::EmbedOptions opt;
        opt.n_components = a.u32("n_components", 2);
        opt.min_dist = a.f32("min_dist", 0.5f);
        opt.spread = a.f32("spread", 1.0f);
        // If n_epochs is absent, embed picks 500 epochs for up to 10000 nodes and 200 above that.
        opt.n_epochs = a.opt_u32("n_epochs");
        opt.spectral_n_iter = a.u32("spectral_n_iter", 100);
        opt.seed = a.u64("seed", 0);

        // Written so that NaN fails.
        if (!(opt.min_dist >= 0.0f && opt.n_components != 0 && opt.spread > 0.0f))
            value_error("invalid UMAP parameters");
        const auto r = contiguous(rows);
        const auto c = contiguous(cols);
        const auto w = contiguous(weights);
        const std::vector<Edge> edges = undirected(n, r, c, w);

        std::vector<float> layout =
            run_unlocked([&] { return mirel::umap::embed(mirel::umap::both_directions(n, edges), opt); });
        // embed returns n·n_components values in row order, so the flat buffer is viewed as one
        // row per node.
        return to_array(std::move(layout), n, opt.n_components).release();
    });
}

}  // namespace mirel::py

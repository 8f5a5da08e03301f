/*
 * Python entry point that turns a kNN graph, given as two equal-shaped (n, k) arrays of neighbour
 * indices and distances, into UMAP fuzzy connectivity weights. The shapes are checked with the
 * interpreter lock held, both arrays are copied into a KnnGraph, and the union runs with the lock
 * released. The result is a tuple of three flat arrays: rows, columns and weights.
 */
#include "knn/graph.hpp"
#include "py/checks.hpp"
#include "py/functions.hpp"
#include "umap/graph.hpp"

namespace mirel::py {

extern const char connectivities_doc[] =
    "connectivities(indices, distances, n_neighbors)\n--\n\n"
    "UMAP fuzzy simplicial set (scanpy `connectivities`) from a kNN graph whose rows\n"
    "hold `n_neighbors - 1` neighbours. Returns undirected edges (rows < cols, weights).";

PyObject* connectivities(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(connectivities_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto indices = a.array<std::uint32_t>("indices");
        auto distances = a.array<float>("distances");
        const std::uint32_t n_neighbors = a.u32("n_neighbors");

        // Only the shapes are compared here; neither the neighbour index values nor n_neighbors is
        // range-checked in this function.
        if (indices.ndim() != 2 || distances.ndim() != 2 || indices.dim(0) != distances.dim(0) ||
            indices.dim(1) != distances.dim(1))
            value_error("indices and distances must be (n, k) arrays of equal shape");
        const auto idx = contiguous(indices);
        const auto dist = contiguous(distances);
        // The graph is built from the contiguous views' element ranges, so the unlocked kernel
        // below works on its own vectors.
        knn::KnnGraph knn{{idx.begin(), idx.end()}, {dist.begin(), dist.end()}, indices.dim(0), indices.dim(1)};

        mirel::umap::EdgeColumns out =
            run_unlocked([&] { return mirel::umap::fuzzy_union_columns(knn, n_neighbors); });
        return tuple(to_array(std::move(out.rows)), to_array(std::move(out.cols)), to_array(std::move(out.weights)));
    });
}

}  // namespace mirel::py

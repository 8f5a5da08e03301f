/*
 * Python entry point that finds the k nearest neighbours of each row of a float32 (n, d) array.
 * The kernel runs with the lock released over a view of the caller's data. It returns indices and
 * distances as two (n, k) arrays.
 */
#include "knn/knn.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char knn_graph_doc[] =
    "knn_graph(data, k, exact=None, seed=0)\n--\n\n"
    "k nearest neighbours of each row of a float32 (n, d) array, self excluded.\n"
    "Returns (indices uint32 (n, k), distances float32 (n, k)).";

PyObject* knn_graph(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(knn_graph_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto data = a.array2d<float>("data");
        const std::uint32_t k = a.u32("k");
        const std::optional<bool> exact = a.opt_bool("exact");
        const std::uint64_t seed = a.u64("seed", 0);

        // The RowMatrix views the caller's buffer directly, with no copy.
        const knn::RowMatrix x{sl(data), data.dim(0), data.dim(1)};
        knn::KnnGraph g = run_unlocked([&] { return knn::knn(x, k, exact, seed); });
        // The shape comes from the graph's own n and k.
        return tuple(to_array(std::move(g.indices), g.n, g.k), to_array(std::move(g.distances), g.n, g.k));
    });
}

}  // namespace mirel::py

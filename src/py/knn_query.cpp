/*
 * Python entry point that finds, for each row of a query array, its k nearest rows in a reference
 * array of the same width. Both arrays are viewed, not copied, and searched with the lock
 * released. The result is indices into reference and distances, each of shape (n_query, k).
 */
#include "knn/knn.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char knn_query_doc[] =
    "knn_query(reference, query, k, exact=None, seed=0)\n--\n\n"
    "k nearest rows of `reference` for each row of `query` (float32, same width).\n"
    "Returns (indices uint32 (n_query, k), distances float32 (n_query, k)).";

PyObject* knn_query(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(knn_query_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto reference = a.array2d<float>("reference");
        auto query = a.array2d<float>("query");
        const std::uint32_t k = a.u32("k");
        const std::optional<bool> exact = a.opt_bool("exact");
        const std::uint64_t seed = a.u64("seed", 0);

        // The widths are compared before contiguity, so a mismatch is reported for any layout.
        if (reference.dim(1) != query.dim(1)) value_error("reference and query must have the same number of columns");
        // sl is taken after the width test, so a layout problem is reported only for arrays of
        // matching width.
        const knn::RowMatrix ref{sl(reference), reference.dim(0), reference.dim(1)};
        const knn::RowMatrix q{sl(query), query.dim(0), query.dim(1)};
        // Returned indices refer to rows of reference, not of query.
        knn::KnnGraph g = run_unlocked([&] { return knn::knn_query(ref, q, k, exact, seed); });
        // g.n is the number of query rows.
        return tuple(to_array(std::move(g.indices), g.n, g.k), to_array(std::move(g.distances), g.n, g.k));
    });
}

}  // namespace mirel::py

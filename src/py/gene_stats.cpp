#include "kernels/gene_stats.hpp"
#include "py/chunk_args.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char gene_stats_doc[] =
    "gene_stats(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, out)\n--\n\n"
    "Accumulate per-gene [Σx, Σx², Σexpm1 x, Σexpm1(x)², nnz] into out (n_vars, 5).";

PyObject* gene_stats(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(gene_stats_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        ChunkArgs c = chunk_args(a);
        auto out = a.output<double>("out");

        kernels::ChunkView v = view(c);
        const std::size_t n_vars = v.n_vars;
        auto out_v = sl_mut(out);
        // Only the element count is tested: any C-contiguous shape holding n_vars rows of five
        // is read as the (n_vars, 5) table.
        if (out_v.size() != n_vars * kernels::kGeneStats) value_error("out must be (n_vars, 5)");

        run_unlocked([&] { kernels::gene_stats(v, out_v); });
        return none();
    });
}

}  // namespace mirel::py

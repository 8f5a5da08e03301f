/*
 * Python entry that adds, for each row of one chunk, the w-weighted sum of its values into a
 * caller-owned float64 out. It returns None.
 */
#include "kernels/weighted_row_sums.hpp"
#include "py/chunk_args.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char weighted_row_sums_doc[] =
    "weighted_row_sums(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, w, out)"
    "\n--\n\n"
    "out[row] += Σ_var w[var] * value.";

PyObject* weighted_row_sums(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(weighted_row_sums_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        ChunkArgs c = chunk_args(a);
        auto w = a.array<double>("w");
        auto out = a.output<double>("out");

        kernels::ChunkView v = view(c);
        const std::size_t n_vars = v.n_vars;
        auto w_v = sl(w);
        auto out_v = sl_mut(out);
        // E.g. with n_vars = 500 and n_rows = 64, a w of 500 and an out of 64 or more pass, while
        // a w of 499 fails.
        if (w_v.size() != n_vars || out_v.size() < v.n_rows) value_error("w must be (n_vars,), out (n_rows,)");

        run_unlocked([&] { kernels::weighted_row_sums(v, w_v, out_v); });
        return none();
    });
}

}  // namespace mirel::py

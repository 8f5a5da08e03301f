/*
 * Python entry that adds one chunk's projection onto the loadings into a caller-owned float32 out.
 * It reads the chunk arguments, then sub_map, loadings and out, then the scaling parameters. It
 * checks sub_map against n_vars and d, out against n_rows·k and the scaling against d, then runs
 * the kernel and returns None.
 */
#include "base/checked.hpp"
#include "kernels/project.hpp"
#include "py/checks.hpp"
#include "py/chunk_args.hpp"
#include "py/functions.hpp"
#include "py/submatrix_args.hpp"

namespace mirel::py {

extern const char project_doc[] =
    "project(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, sub_map, loadings, "
    "out, scale, mean, std, max_value)\n--\n\n"
    "out[row] += (scaled) row · loadings for one chunk (out: (n_rows, k) float32).";

PyObject* project(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(project_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        ChunkArgs c = chunk_args(a);
        auto sub_map = a.array<std::int32_t>("sub_map");
        auto loadings = a.array<double>("loadings");
        auto out = a.output<float>("out");
        // Called after loadings and out are read, because the scaling parameters it converts
        // follow them in the signature.
        const SubmatrixArgs sub = submatrix_args(a, sub_map);

        kernels::ChunkView v = view(c);
        const std::size_t n_vars = v.n_vars;
        if (loadings.ndim() != 2) value_error("loadings must be (d, k)");
        const std::size_t d = loadings.dim(0);
        auto sub_v = sl(sub_map);
        const kernels::Loadings lw{sl(loadings), loadings.dim(1)};
        check_sub(sub_v, n_vars, d);
        auto out_v = sl_mut(out);
        const auto need = checked_product({v.n_rows, lw.k});
        // A longer out is accepted; only a shorter one, or an n_rows·k product that overflows, is
        // rejected.
        if (!need || out_v.size() < *need) value_error("out must be (n_rows, k)");
        const kernels::Scaling t = scaling(sub, d);

        run_unlocked([&] { kernels::project(v, sub_v, t, lw, out_v); });
        return none();
    });
}

}  // namespace mirel::py

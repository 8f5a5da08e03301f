/*
 * Python entry point that adds one chunk's contribution to a Gram matrix and column sums over a
 * selected, optionally scaled set of variables. The chunk and submatrix arguments are parsed by
 * shared helpers. The output sizes are then checked against d, the length of colsum. The kernel
 * accumulates into the caller's arrays with the lock released, so repeated calls over successive
 * chunks build up the totals.
 */
#include "base/checked.hpp"
#include "kernels/gram.hpp"
#include "py/checks.hpp"
#include "py/chunk_args.hpp"
#include "py/functions.hpp"
#include "py/submatrix_args.hpp"

namespace mirel::py {

extern const char gram_accumulate_doc[] =
    "gram_accumulate(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, sub_map, "
    "gram, colsum, scale, mean, std, max_value)\n--\n\n"
    "Accumulate the Gram matrix (upper triangle) and column sums of the (optionally scaled) submatrix.";

PyObject* gram_accumulate(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(gram_accumulate_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        ChunkArgs c = chunk_args(a);
        auto sub_map = a.array<std::int32_t>("sub_map");
        auto gram = a.output<double>("gram");
        auto colsum = a.output<double>("colsum");
        const SubmatrixArgs sub = submatrix_args(a, sub_map);

        kernels::ChunkView v = view(c);
        const std::size_t n_vars = v.n_vars;
        auto sub_v = sl(sub_map);
        auto colsum_v = sl_mut(colsum);
        auto gram_v = sl_mut(gram);
        // colsum's element count defines d; gram is tested against it, not against sub_map.
        const std::size_t d = colsum_v.size();
        const auto dd = checked_product({d, d});
        // checked_product guards d·d against overflow. For example, d = 50 requires exactly 2500
        // elements in gram, in any contiguous shape.
        if (!dd || gram_v.size() != *dd) value_error("gram must be (d, d)");
        check_sub(sub_v, n_vars, d);
        // The scaling options are resolved against d before the lock is released.
        const kernels::Scaling t = scaling(sub, d);

        run_unlocked([&] { kernels::gram_accumulate(v, sub_v, t, {gram_v, colsum_v}); });
        return none();
    });
}

}  // namespace mirel::py

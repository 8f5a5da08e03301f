/*
 * Python entry point for pseudobulk totals: it adds one chunk's per-(group, var) sums into a
 * caller-owned (n_groups, n_vars) array. It uses the same group check and the same kernel as
 * group_gene_sums, with the other three outputs left empty.
 */
#include "kernels/group_sums.hpp"
#include "py/chunk_args.hpp"
#include "py/functions.hpp"
#include "py/checks.hpp"

namespace mirel::py {

extern const char group_gene_totals_doc[] =
    "group_gene_totals(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, "
    "group_of_row, sum)\n--\n\n"
    "Accumulate per (group, var) sums only, (n_groups, n_vars) — pseudobulk aggregation.";

PyObject* group_gene_totals(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(group_gene_totals_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        ChunkArgs c = chunk_args(a);
        auto group_of_row = a.array<std::uint32_t>("group_of_row");
        auto sum = a.output<double>("sum");

        kernels::ChunkView v = view(c);
        const std::size_t n_vars = v.n_vars;
        auto groups = sl(group_of_row);
        // As in group_gene_sums, group_of_row may have more entries than the chunk has rows.
        if (sum.ndim() != 2 || groups.size() < v.n_rows || sum.dim(1) != n_vars)
            value_error("sum must be (n_groups, n_vars); group_of_row (n_rows,)");
        const std::size_t n_groups = sum.dim(0);
        check_groups(groups, n_groups);
        // The absent sumsq, nnz and clip select the sums-only path of the shared kernel.
        const kernels::GroupSums out{n_groups, n_vars, sl_mut(sum), std::nullopt, std::nullopt, std::nullopt};

        run_unlocked([&] { kernels::group_gene_sums(v, groups, out); });
        return none();
    });
}

}  // namespace mirel::py

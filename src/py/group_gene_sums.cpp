/*
 * Python entry point that adds one chunk's per-(group, var) sums, sums of squares and nonzero
 * counts into three caller-owned (n_groups, n_vars) arrays. Group ids come from group_of_row, one
 * per chunk row. An optional clip array of the same element count is passed along to the kernel.
 * All shapes and group ids are checked with the lock held, and the kernel accumulates with the
 * lock released.
 */
#include "kernels/group_sums.hpp"
#include "py/chunk_args.hpp"
#include "py/functions.hpp"
#include "py/checks.hpp"

namespace mirel::py {

extern const char group_gene_sums_doc[] =
    "group_gene_sums(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, group_of_row, "
    "sum, sumsq, nnz, clip)\n--\n\n"
    "Accumulate per (group, var) sums, sums of squares and nnz (each (n_groups, n_vars)).";

PyObject* group_gene_sums(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(group_gene_sums_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        ChunkArgs c = chunk_args(a);
        auto group_of_row = a.array<std::uint32_t>("group_of_row");
        auto sum = a.output<double>("sum");
        auto sumsq = a.output<double>("sumsq");
        auto nnz = a.output<double>("nnz");
        auto clip = a.opt_array<double>("clip");

        kernels::ChunkView v = view(c);
        const std::size_t n_vars = v.n_vars;
        auto groups = sl(group_of_row);
        // sumsq and nnz must match sum's exact 2-D shape, not merely its element count.
        auto same_shape = [&](const Out<double>& t) {
            return t.ndim() == 2 && t.dim(0) == sum.dim(0) && t.dim(1) == sum.dim(1);
        };
        // group_of_row may be longer than the chunk's row count, but not shorter.
        if (sum.ndim() != 2 || sum.dim(1) != n_vars || !same_shape(sumsq) || !same_shape(nnz) ||
            groups.size() < v.n_rows)
            value_error("sum, sumsq, nnz must be (n_groups, n_vars); group_of_row (n_rows,)");
        const std::size_t n_groups = sum.dim(0);
        // This checks every element of group_of_row, including any past n_rows. Ids must be below
        // n_groups or equal to the no-group value.
        check_groups(groups, n_groups);
        std::optional<std::span<const double>> clip_v;
        if (clip) {
            clip_v = sl(*clip);
            // clip is checked by element count only, so any contiguous layout of n_groups × n_vars
            // values is accepted.
            if (clip_v->size() != n_groups * n_vars) value_error("clip must be (n_groups, n_vars)");
        }
        auto sum_v = sl_mut(sum);
        auto sumsq_v = sl_mut(sumsq);
        auto nnz_v = sl_mut(nnz);
        // The spans point into the caller's arrays, so the kernel adds to whatever they already
        // hold.
        const kernels::GroupSums out{n_groups, n_vars, sum_v, sumsq_v, nnz_v, clip_v};

        run_unlocked([&] { kernels::group_gene_sums(v, groups, out); });
        return none();
    });
}

}  // namespace mirel::py

/*
 * Python entry for Wilcoxon rank sums. It takes entries as parallel genes, values and groups
 * arrays plus per-group sizes, checks their lengths and id ranges, and runs the kernel. It returns
 * an (n_groups, n_genes) sums array and a 1-D ties array as a tuple.
 */
#include "kernels/rank_sums.hpp"
#include "py/checks.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char wilcoxon_rank_sums_doc[] =
    "wilcoxon_rank_sums(genes, values, groups, n_genes, group_sizes)\n--\n\n"
    "Wilcoxon rank sums per (group, gene) and tie terms per gene (see kernels::wilcoxon_rank_sums).";

PyObject* wilcoxon_rank_sums(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(wilcoxon_rank_sums_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        auto genes = a.array<std::uint32_t>("genes");
        auto values = a.array<float>("values");
        auto groups = a.array<std::uint32_t>("groups");
        const std::uint32_t n_genes = a.u32("n_genes");
        auto group_sizes = a.array<std::uint64_t>("group_sizes");

        auto genes_v = sl(genes);
        auto values_v = sl(values);
        auto groups_v = sl(groups);
        auto sizes_v = sl(group_sizes);
        check_len("genes, values, groups", {genes_v.size(), values_v.size(), groups_v.size()});
        check_ids(genes_v, n_genes, "gene");
        // Group ids are checked against the number of group sizes, and gene ids against n_genes.
        check_ids(groups_v, sizes_v.size(), "group");

        auto r = value_or_raise(run_unlocked(
            [&] { return kernels::wilcoxon_rank_sums(genes_v, values_v, groups_v, n_genes, sizes_v); }));
        // The number of groups is the length of group_sizes, which also sets the row count of the
        // sums array.
        const std::size_t n_groups = sizes_v.size();
        Ref sums = to_array(std::move(r.sums), n_groups, n_genes);
        Ref ties = to_array(std::move(r.ties));
        return tuple(std::move(sums), std::move(ties));
    });
}

}  // namespace mirel::py

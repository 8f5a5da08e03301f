#include "kernels/collect_gene_block.hpp"
#include "py/chunk_args.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char collect_gene_block_doc[] =
    "collect_gene_block(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, "
    "group_of_row, lo, hi)\n--\n\n"
    "Non-zero entries of vars in [lo, hi) as (var - lo, value, group) for cells with a group.";

PyObject* collect_gene_block(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(collect_gene_block_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        ChunkArgs c = chunk_args(a);
        auto group_of_row = a.array<std::uint32_t>("group_of_row");
        const std::uint32_t lo = a.u32("lo");
        const std::uint32_t hi = a.u32("hi");

        kernels::ChunkView v = view(c);
        auto groups = sl(group_of_row);
        // Only rows below n_rows are read; their group ids are not tested here: the rank-sum
        // kernel checks them against its own group count.
        if (groups.size() < v.n_rows) value_error("group_of_row too short");

        kernels::GeneBlock b = run_unlocked([&] { return kernels::collect_gene_block(v, groups, lo, hi); });
        return tuple(to_array(std::move(b.var)), to_array(std::move(b.value)), to_array(std::move(b.group)));
    });
}

}  // namespace mirel::py

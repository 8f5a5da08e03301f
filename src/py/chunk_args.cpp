/*
 * Converts the nine chunk parameters and then validates them into a ChunkView. chunk_args only
 * converts, while view runs the checks, so callers can convert their remaining parameters before
 * any ValueError is raised.
 */
#include "py/chunk_args.hpp"

#include "py/checks.hpp"

namespace mirel::py {

// The conversions follow the signature order, which Args asserts.
ChunkArgs chunk_args(Args& a) {
    auto genes = a.array<std::uint32_t>("genes");
    auto values = a.array<float>("values");
    auto cell_map = a.array<std::int64_t>("cell_map");
    auto gene_map = a.array<std::int32_t>("gene_map");
    double target_sum = a.f64("target_sum");
    bool log1p = a.boolean("log1p");
    auto cells = a.opt_array<std::uint32_t>("cells");
    auto indptr = a.opt_array<std::int64_t>("indptr");
    std::uint32_t first_cell = a.u32("first_cell");
    return {genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell};
}

kernels::ChunkView view(const ChunkArgs& c) {
    kernels::ChunkSource v;
    v.genes = sl(c.genes);
    v.values = sl(c.values);
    check_len("genes, values", {v.genes.size(), v.values.size()});
    v.cell_map = sl(c.cell_map);
    v.gene_map = sl(c.gene_map);
    // Passing both cells and indptr, or neither, is refused.
    if (c.cells.has_value() == c.indptr.has_value()) value_error("pass exactly one of cells / indptr");
    if (c.cells) {
        v.coo = true;
        v.cells = sl(*c.cells);
        check_len("cells, genes", {v.cells.size(), v.genes.size()});
        // Equal neighbouring cells are allowed. Only a decrease fails.
        for (std::size_t j = 1; j < v.cells.size(); ++j)
            if (v.cells[j] < v.cells[j - 1]) value_error("chunk must be sorted by cell");
    } else {
        v.coo = false;
        v.indptr = sl(*c.indptr);
        v.first_cell = c.first_cell;
        // An empty indptr is refused, since back() and front() are read below.
        bool ok = !v.indptr.empty();
        for (std::size_t i = 1; ok && i < v.indptr.size(); ++i) ok = v.indptr[i] >= v.indptr[i - 1];
        // Differences of int64 pointers: compare in unsigned arithmetic, which is exact once the
        // pointers are known to be non-decreasing.
        ok = ok && static_cast<std::uint64_t>(v.indptr.back()) - static_cast<std::uint64_t>(v.indptr.front()) ==
                       v.genes.size();
        if (!ok) value_error("indptr must be non-decreasing and span the chunk");
    }
    v.target_sum = c.target_sum;
    v.log1p = c.log1p;
    return kernels::ChunkView(v);
}

}  // namespace mirel::py

/*
 * Python entry that accumulates quality-control totals for one chunk into five caller-owned
 * outputs, three per cell and two per gene, guided by a per-var uint8 flag. Once the chunk view is
 * built every size is checked, then the kernel runs and None is returned.
 */
#include "kernels/qc.hpp"
#include "py/chunk_args.hpp"
#include "py/functions.hpp"

namespace mirel::py {

extern const char qc_doc[] =
    "qc(genes, values, cell_map, gene_map, target_sum, log1p, cells, indptr, first_cell, flag, cell_total, "
    "cell_ngenes, cell_flag, gene_ncells, gene_total)\n--\n\n"
    "QC accumulation on raw counts (pass target_sum=0, log1p=False).";

PyObject* qc(PyObject*, PyObject* args, PyObject* kwargs) {
    static const Signature sig(qc_doc);
    return call(sig, args, kwargs, [](Args& a) -> PyObject* {
        ChunkArgs c = chunk_args(a);
        auto flag = a.array<std::uint8_t>("flag");
        auto cell_total = a.output<double>("cell_total");
        auto cell_ngenes = a.output<std::uint32_t>("cell_ngenes");
        auto cell_flag = a.output<double>("cell_flag");
        auto gene_ncells = a.output<std::uint32_t>("gene_ncells");
        auto gene_total = a.output<double>("gene_total");

        kernels::ChunkView v = view(c);
        const std::size_t n_vars = v.n_vars;
        auto flag_v = sl(flag);
        kernels::QcOutputs out{sl_mut(cell_total), sl_mut(cell_ngenes), sl_mut(cell_flag), sl_mut(gene_ncells),
                               sl_mut(gene_total)};
        // Per-cell outputs need at least n_rows entries, so a buffer longer than the chunk passes,
        // while flag and the per-gene outputs must hold exactly n_vars. E.g. with n_rows = 100 and
        // n_vars = 2000, a cell_total of 150 passes but a gene_total of 2001 fails.
        if (flag_v.size() != n_vars || out.cell_total.size() < v.n_rows || out.cell_ngenes.size() < v.n_rows ||
            out.cell_flag.size() < v.n_rows || out.gene_ncells.size() != n_vars || out.gene_total.size() != n_vars)
            value_error("output sizes do not match the maps");

        run_unlocked([&] { kernels::qc(v, flag_v, out); });
        return none();
    });
}

}  // namespace mirel::py

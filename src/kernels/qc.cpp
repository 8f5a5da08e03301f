/*
 * Works out QC totals of a chunk: fold_cells gives each part its own accumulator, which keeps one
 * record per cell plus per-var counts and sums, and the parts are then added into the caller's
 * arrays one after another on the calling thread.
 */
#include "kernels/qc.hpp"

#include <vector>

namespace mirel::kernels {

namespace {

struct CellRecord {
    std::size_t row;
    double total;
    std::uint32_t ngenes;
    double flagged;
};

// Per-var arrays are sized n_vars up front so that e.var indexes them directly.
struct QcAcc {
    std::vector<CellRecord> cells;
    std::vector<std::uint32_t> count;  // per var
    std::vector<double> sum;           // per var
};

}  // namespace

void qc(const ChunkView& view, std::span<const std::uint8_t> flag, const QcOutputs& out) {
    const std::size_t n_vars = out.gene_total.size();
    auto accs = view.fold_cells(
        [&] { return QcAcc{{}, std::vector<std::uint32_t>(n_vars, 0), std::vector<double>(n_vars, 0.0)}; },
        [&](QcAcc& acc, std::size_t row, const CellBuffer& buf) {
            CellRecord rec{row, 0.0, 0, 0.0};
            for (const CellEntry& e : buf) {
                // NaN is not equal to 0, so it counts and propagates.
                if (e.value == 0.0f) continue;
                const double v = e.value;
                if (flag[e.var]) rec.flagged += v;
                acc.count[e.var] += 1;
                acc.sum[e.var] += v;
                rec.ngenes += 1;
                rec.total += v;
            }
            acc.cells.push_back(rec);
        });

    // Serial merge: each output element is written by one thread only.
    for (const QcAcc& acc : accs) {
        for (const CellRecord& r : acc.cells) {
            out.cell_total[r.row] += r.total;
            out.cell_ngenes[r.row] += r.ngenes;
            out.cell_flag[r.row] += r.flagged;
        }
        for (std::size_t i = 0; i < n_vars; ++i) {
            out.gene_ncells[i] += acc.count[i];
            out.gene_total[i] += acc.sum[i];
        }
    }
}

}  // namespace mirel::kernels

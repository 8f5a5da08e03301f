/*
 * Each accumulator that fold_cells creates collects one (row, sum) record per cell; only after the
 * fold are the records added into out, so cells never write out directly.
 */
#include "kernels/weighted_row_sums.hpp"

#include <utility>
#include <vector>

namespace mirel::kernels {

void weighted_row_sums(const ChunkView& view, std::span<const double> w, std::span<double> out) {
    using Record = std::pair<std::size_t, double>;  // (row, weighted sum of one cell)
    auto accs = view.fold_cells([] { return std::vector<Record>{}; },
                                [&](std::vector<Record>& acc, std::size_t row, const CellBuffer& buf) {
                                    double s = 0.0;
                                    // Each value is widened to double before the multiply, so the
                                    // products and the running sum are float64.
                                    for (const CellEntry& e : buf) s += static_cast<double>(e.value) * w[e.var];
                                    acc.emplace_back(row, s);
                                });
    // Plain loop on the calling thread, so the += into out needs no synchronisation.
    for (const std::vector<Record>& acc : accs)
        for (const auto& [row, s] : acc) out[row] += s;
}

}  // namespace mirel::kernels

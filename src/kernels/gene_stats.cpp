#include "kernels/gene_stats.hpp"

#include "base/fastmath.hpp"
#include <vector>

namespace mirel::kernels {

namespace {

struct StatsAcc {
    std::vector<double> table;  // n_vars × kGeneStats
    std::vector<double> e;      // expm1 of the current cell's values
};

}  // namespace

void gene_stats(const ChunkView& view, std::span<double> out) {
    const std::size_t n = out.size();
    // A dense table per part (n_vars × 40 bytes): a stored entry then costs five adds into a
    // row, with no sorting or hashing; a part's cells touch the table in gene order.
    auto accs = view.fold_cells([&] { return StatsAcc{std::vector<double>(n, 0.0), {}}; },
                                [](StatsAcc& acc, std::size_t, const CellBuffer& buf) {
                                    // expm1 over the whole cell first, in a loop that vectorises.
                                    acc.e.resize(buf.size());
                                    double* e = acc.e.data();
                                    for (std::size_t k = 0; k < buf.size(); ++k)
                                        e[k] = fastmath::expm1(static_cast<double>(buf[k].value));
                                    double* t = acc.table.data();
                                    for (std::size_t k = 0; k < buf.size(); ++k) {
                                        const double x = buf[k].value;
                                        double* a = t + kGeneStats * std::size_t{buf[k].var};
                                        a[kSum] += x;
                                        a[kSumSq] += x * x;
                                        a[kSumExpm1] += e[k];
                                        a[kSumExpm1Sq] += e[k] * e[k];
                                        a[kEntries] += 1.0;
                                    }
                                });
    for (const StatsAcc& acc : accs)
        for (std::size_t j = 0; j < n; ++j) out[j] += acc.table[j];
}

}  // namespace mirel::kernels

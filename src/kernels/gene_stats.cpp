#include "kernels/gene_stats.hpp"

#include <cmath>
#include <vector>

namespace mirel::kernels {

void gene_stats(const ChunkView& view, std::span<double> out) {
    const std::size_t n = out.size();
    // A dense table per part (n_vars × 40 bytes): a stored entry then costs five adds into a
    // row that the same cell's neighbours in the part also touch, with no sorting or hashing.
    auto accs = view.fold_cells([&] { return std::vector<double>(n, 0.0); },
                                [](std::vector<double>& acc, std::size_t, const CellBuffer& buf) {
                                    for (const CellEntry& e : buf) {
                                        const double x = e.value;
                                        const double m = std::expm1(x);
                                        double* a = acc.data() + kGeneStats * std::size_t{e.var};
                                        a[kSum] += x;
                                        a[kSumSq] += x * x;
                                        a[kSumExpm1] += m;
                                        a[kSumExpm1Sq] += m * m;
                                        a[kEntries] += 1.0;
                                    }
                                });
    for (const std::vector<double>& acc : accs)
        for (std::size_t j = 0; j < n; ++j) out[j] += acc[j];
}

}  // namespace mirel::kernels

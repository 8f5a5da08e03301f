#include "kernels/project.hpp"

#include <vector>

namespace mirel::kernels {

namespace {

// The scores of a part's kept cells, in chunk order: cell i's k sums at scores[i·k …].
struct Scores {
    std::vector<std::size_t> rows;
    std::vector<double> scores;
};

}  // namespace

void project(const ChunkView& view, std::span<const std::int32_t> sub_map, const Scaling& scaling,
             const Loadings& loadings, std::span<float> out) {
    const std::size_t k = loadings.k;
    const double* w = loadings.values.data();
    auto parts = view.fold_cells([] { return Scores{}; },
                                 [&](Scores& acc, std::size_t row, const CellBuffer& buf) {
                                     acc.rows.push_back(row);
                                     acc.scores.resize(acc.scores.size() + k, 0.0);
                                     double* s = acc.scores.data() + acc.scores.size() - k;
                                     for (const CellEntry& e : buf) {
                                         const std::int32_t c = sub_map[e.var];
                                         if (c < 0) continue;
                                         const auto col = static_cast<std::uint32_t>(c);
                                         const double x = scaling(e.value, col);
                                         const double* wc = w + static_cast<std::size_t>(col) * k;
                                         for (std::size_t j = 0; j < k; ++j) s[j] += wc[j] * x;
                                     }
                                 });

    // Cells in chunk order, so rows shared by several cells add up in a fixed order.
    for (const Scores& part : parts)
        for (std::size_t i = 0; i < part.rows.size(); ++i) {
            float* o = out.data() + part.rows[i] * k;
            const double* s = part.scores.data() + i * k;
            for (std::size_t j = 0; j < k; ++j) o[j] += static_cast<float>(s[j]);
        }
}

}  // namespace mirel::kernels

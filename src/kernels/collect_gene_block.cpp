/*
 * Gathers, for one range of vars, the nonzero entries of cells that have a group, stored as three
 * parallel columns. fold_cells calls the per-cell lambda and yields one GeneBlock per part. The
 * parts are then joined column by column in part order.
 */
#include "kernels/collect_gene_block.hpp"

#include "kernels/groups.hpp"

namespace mirel::kernels {

namespace {

// One column of every part's lists joined in part order, into a buffer allocated once.
template <class T>
std::vector<T> concat(const std::vector<GeneBlock>& parts, std::vector<T> GeneBlock::*column) {
    // Summing the sizes first lets `out` reserve once, so the inserts below never reallocate.
    std::size_t total = 0;
    for (const GeneBlock& p : parts) total += (p.*column).size();
    std::vector<T> out;
    out.reserve(total);
    for (const GeneBlock& p : parts) out.insert(out.end(), (p.*column).begin(), (p.*column).end());
    return out;
}

}  // namespace

GeneBlock collect_gene_block(const ChunkView& view, std::span<const std::uint32_t> group_of_row,
                             std::uint32_t lo, std::uint32_t hi) {
    std::vector<GeneBlock> parts = view.fold_cells(
        [] { return GeneBlock{}; },
        [&](GeneBlock& acc, std::size_t row, const CellBuffer& buf) {
            const std::uint32_t g = group_of_row[row];
            if (g == kNoGroup) return;
            for (const CellEntry& e : buf) {
                // NaN passes the zero test, while -0.0f compares equal to 0.0f and is dropped.
                // When lo >= hi, every entry is skipped.
                if (e.var < lo || e.value == 0.0f || e.var >= hi) continue;
                acc.var.push_back(e.var - lo);
                acc.value.push_back(e.value);
                acc.group.push_back(g);
            }
        });
    // A single part is already the whole result, so it is moved out instead of being copied.
    if (parts.size() == 1) return std::move(parts.front());
    return {concat(parts, &GeneBlock::var), concat(parts, &GeneBlock::value), concat(parts, &GeneBlock::group)};
}

}  // namespace mirel::kernels

#include "kernels/chunk.hpp"

// The per-cell transform: scaling to the target sum and log(1 + x).

#include <algorithm>
#include <bit>
#include <cstddef>

#include "base/fastmath.hpp"

namespace mirel::kernels {

namespace {

// The transform of every value of `e`, in loops that vectorise (the branch-free log1p; glibc's
// log1pf would cost more than all the rest of a cell's transform).
void transform_each(CellEntry* e, std::size_t n, const KeptCell& c, bool log1p) {
    const double s = c.scale;
    if (c.scaled && log1p) {
        for (std::size_t k = 0; k < n; ++k)
            e[k].value = fastmath::log1p(static_cast<float>(static_cast<double>(e[k].value) * s));
    } else if (c.scaled) {
        for (std::size_t k = 0; k < n; ++k) e[k].value = static_cast<float>(static_cast<double>(e[k].value) * s);
    } else if (log1p) {
        for (std::size_t k = 0; k < n; ++k) e[k].value = fastmath::log1p(e[k].value);
    }
}

}  // namespace

void ChunkView::transform(const KeptCell& c, CellBuffer& buf) const {
    CellEntry* out = buf.data();
    const std::size_t n = buf.size();
    if (!c.scaled && !log1p) return;
    if (!log1p || !c.likely_counts || n < 2 * kCountTable) {
        transform_each(out, n, c, log1p);
        return;
    }
    // Raw counts under log1p: each distinct small count is transformed once. The table holds
    // exactly what the per-value path computes, so the result is the same bit for bit. Blocks
    // of entries go through loops that vectorise: table indices, then the looked-up values (a
    // value outside the table keeps its slot), then the few values outside it one by one; a
    // block with many such values is transformed value by value instead.
    static_assert(std::has_single_bit(kCountTable) && kCountTable <= 255);
    float table[kCountTable];
    count_table(c, table);
    constexpr std::size_t kBlock = 256;
    std::uint8_t index[kBlock];
    for (std::size_t k0 = 0; k0 < n; k0 += kBlock) {
        CellEntry* e = out + k0;
        const std::size_t m = std::min(kBlock, n - k0);
        std::uint32_t misses = 0;
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint32_t i = count_index(e[k].value);
            index[k] = static_cast<std::uint8_t>(i);
            misses += static_cast<std::uint32_t>(i == kCountTable);
        }
        if (misses * 4 > m) {
            transform_each(e, m, c, log1p);
            continue;
        }
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint32_t hit = 0u - static_cast<std::uint32_t>(index[k] != kCountTable);
            const float looked_up = table[index[k] & (kCountTable - 1)];
            e[k].value = std::bit_cast<float>((std::bit_cast<std::uint32_t>(looked_up) & hit) |
                                              (std::bit_cast<std::uint32_t>(e[k].value) & ~hit));
        }
        if (misses > 0)
            for (std::size_t k = 0; k < m; ++k)
                if (index[k] == kCountTable) e[k].value = value(e[k].value, c);
    }
}

void ChunkView::count_table(const KeptCell& c, float* table) const {
    CellEntry counts[kCountTable];
    for (std::size_t i = 0; i < kCountTable; ++i) counts[i] = {0, static_cast<float>(i)};
    transform_each(counts, kCountTable, c, log1p);
    for (std::size_t i = 0; i < kCountTable; ++i) table[i] = counts[i].value;
}

std::optional<std::size_t> ChunkView::cell(std::uint64_t id, std::size_t start, std::size_t end,
                                           CellBuffer& buf) const {
    const auto c = keep(id, start, end, buf);
    if (!c) return std::nullopt;
    transform(*c, buf);
    return c->row;
}

}  // namespace mirel::kernels

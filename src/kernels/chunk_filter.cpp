#include "kernels/chunk.hpp"

// The gene-map filter of a cell's entries, and the cell total that scales it.

#include <algorithm>
#include <bit>
#include <cstddef>

namespace mirel::kernels {

namespace {

// The var of an entry that the gene map drops; never a var, as vars fit in int32.
constexpr std::uint32_t kDropped = 0xffffffffu;

// `filter` stores an entry as one 64-bit word.
static_assert(sizeof(CellEntry) == 8 && offsetof(CellEntry, value) == 4 && std::endian::native == std::endian::little);

struct Filtered {
    std::size_t kept;        // entries not marked kDropped
    std::uint64_t int_total; // sum of the kept values as int64 (two's complement), if counts
    bool counts;             // every kept value is an integer of magnitude at most 2^24
};

// Writes entry k of a cell to out[k] as (var, value), with var kDropped when the gene map drops
// the entry, in one pass without branches that the compiler vectorises. It may assume `out`
// overlaps none of the inputs (it is the task's own buffer), which it cannot prove by itself.
//
// The cell total is defined as the float64 sum of the kept values in storage order, a chain
// that costs the adder's latency per entry. Raw counts are integers, and while every value is
// an integer of magnitude at most 2^24 and at most 2^29 of them are summed, every partial sum
// is an integer of magnitude at most 2^53, exact in any order, so their int64 sum is that same
// total. Every choice is made with integer masks: the compiler keeps a floating-point select or
// a conversion that might trap under a branch, which would stop the vectorisation.
template <bool kTotal, bool kIdentity>
Filtered filter(const std::uint32_t* __restrict gs, const float* __restrict vs, const std::int32_t* __restrict gm,
                std::size_t map_len, std::size_t len, CellEntry* __restrict out) {
    // Gene indices are 32-bit, so a map longer than that knows every index. (Never empty here.)
    const auto last = static_cast<std::uint32_t>(std::min<std::size_t>(map_len - 1, 0xffffffffu));
    std::size_t n = 0;
    std::uint64_t itotal = 0;  // wraps harmlessly where the sum is not used
    std::uint32_t not_counts = 0;
    using Word [[gnu::may_alias]] = std::uint64_t;
    Word* __restrict words = reinterpret_cast<Word*>(out);
    for (std::size_t k = 0; k < len; ++k) {
        const std::uint32_t g = gs[k];
        const auto known = static_cast<std::uint32_t>(g <= last);
        // An unknown index reads gm[0], unused.
        const std::int32_t to = kIdentity ? static_cast<std::int32_t>(g) : gm[g & (0u - known)];
        const auto kept = known & static_cast<std::uint32_t>(to >= 0);
        const std::uint32_t keep_mask = 0u - kept;
        const float v = vs[k];
        // The entry as one 64-bit word (var in the low half, as CellEntry lays it out in
        // memory): one store per entry, where two 32-bit fields are stored lane by lane.
        const std::uint32_t var = static_cast<std::uint32_t>(to) | ~keep_mask;  // kDropped unless kept
        words[k] = std::uint64_t{var} | std::uint64_t{std::bit_cast<std::uint32_t>(v)} << 32;
        n += kept;
        if constexpr (!kTotal) continue;
        // The value's integer part when |v| <= 2^24, else 0 (NaN fails both comparisons); the
        // value is a count when that integer converts back to the same bits (-0 does not and
        // takes the float64 path, which gives the same total).
        const auto in = static_cast<std::uint32_t>((v >= -0x1p24f) & (v <= 0x1p24f));
        const auto iv = static_cast<std::int32_t>(std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & (0u - in)));
        not_counts |= keep_mask & (std::bit_cast<std::uint32_t>(static_cast<float>(iv)) ^ std::bit_cast<std::uint32_t>(v));
        itotal += static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(iv) & keep_mask)));
    }
    return {n, itotal, not_counts == 0};
}

// Fills `buf` with the kept entries of positions [start, end), summing them when `total` is
// set. (`gene_map` is not empty.)
Filtered fill(const ChunkView& view, std::size_t start, std::size_t end, CellBuffer& buf, bool total) {
    // Room for every stored entry up front (uninitialised): the filter writes every entry, a
    // dropped one marked, and only when something was dropped does a second pass close the gaps.
    const std::size_t len = end - start;
    buf.resize(len);
    CellEntry* out = buf.data();
    const std::uint32_t* genes = view.genes.data() + start;
    const float* values = view.values.data() + start;
    const std::int32_t* map = view.gene_map.data();
    const std::size_t map_len = view.gene_map.size();
    Filtered f;
    if (view.identity_genes)
        f = total ? filter<true, true>(genes, values, map, map_len, len, out)
                  : filter<false, true>(genes, values, map, map_len, len, out);
    else
        f = total ? filter<true, false>(genes, values, map, map_len, len, out)
                  : filter<false, false>(genes, values, map, map_len, len, out);
    if (f.kept < len) {
        std::size_t m = 0;
        for (std::size_t k = 0; k < len; ++k) {
            out[m] = out[k];
            m += out[k].var != kDropped;
        }
    }
    buf.resize(f.kept);
    return f;
}

}  // namespace

void ChunkView::gather(std::size_t start, std::size_t end, CellBuffer& buf) const {
    buf.clear();
    if (!gene_map.empty()) fill(*this, start, end, buf, false);
}

std::optional<KeptCell> ChunkView::keep(std::uint64_t id, std::size_t start, std::size_t end,
                                         CellBuffer& buf) const {
    buf.clear();
    const auto row = row_of(id);
    if (!row) return std::nullopt;
    if (gene_map.empty()) return KeptCell{*row, 1.0, false, true};  // every entry is dropped
    // The total only serves to scale the cell.
    if (!(target_sum > 0.0)) {
        fill(*this, start, end, buf, false);
        return KeptCell{*row, 1.0, false, true};
    }
    const Filtered f = fill(*this, start, end, buf, true);
    // An int64 sum of counts is the float64 sum exactly (see `filter`) while at most 2^29
    // values enter it; anything else takes the float64 chain in storage order.
    const bool counts = f.counts && end - start <= (std::size_t{1} << 29);
    double total = static_cast<double>(static_cast<std::int64_t>(f.int_total));
    if (!counts) {
        total = 0.0;
        for (const CellEntry& e : buf) total += static_cast<double>(e.value);
    }
    // `total > 0` is false for NaN, so a NaN total leaves the values unscaled.
    const bool scaled = target_sum > 0.0 && total > 0.0;
    return KeptCell{*row, scaled ? target_sum / total : 1.0, scaled, counts};
}

}  // namespace mirel::kernels

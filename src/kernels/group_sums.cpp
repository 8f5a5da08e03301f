#include "kernels/group_sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/ordering.hpp"

namespace mirel::kernels {

namespace {

// A chunk cell that belongs to a group: its span, how its values are transformed (its scale
// when cells are scaled), and whether its genes ascend, so that a task can find the entries of
// its own vars by binary search.
struct GroupedCell {
    CellSpan span;
    KeptCell kept;
    bool ascending = false;
};

// The chunk's grouped cells ordered by group, chunk order within each group (a stable counting
// sort), so that a task can walk one group at a time while every (group, var) still sees its
// entries in chunk order.
struct Grouped {
    std::vector<GroupedCell> cells;
    std::vector<std::size_t> group_at;  // n_groups + 1 offsets into cells
    std::size_t entries = 0;            // stored entries of the grouped cells
};

Grouped group_cells(const ChunkView& view, std::span<const std::uint32_t> group_of_row, std::size_t n_groups) {
    const std::vector<CellSpan> spans = view.spans();
    std::vector<std::uint32_t> group(spans.size(), kNoGroup);
    for (std::size_t c = 0; c < spans.size(); ++c)
        if (const auto row = view.row_of(spans[c].id)) group[c] = group_of_row[*row];
    Grouped out;
    std::size_t n_grouped = 0;
    for (const std::uint32_t g : group) n_grouped += g != kNoGroup;
    out.cells.resize(n_grouped);
    // kNoGroup is beyond every group id, so those cells are left out.
    out.group_at = counting_sort(
        spans.size(), n_groups, [&](std::size_t c) { return group[c]; },
        [&](std::size_t c, std::size_t at) {
            const CellSpan& s = spans[c];
            // Unscaled until the cell pass says otherwise; the row is not needed again.
            out.cells[at] = {s, KeptCell{0, 1.0, false, true}, false};
            out.entries += s.end - s.start;
        });
    return out;
}

bool ascending(const std::uint32_t* g, std::size_t n) {
    std::uint32_t descents = 0;  // counted without branches, so the loop vectorises
    for (std::size_t k = 1; k < n; ++k) descents |= static_cast<std::uint32_t>(g[k] < g[k - 1]);
    return descents == 0;
}

// Whether gene_map's kept genes map to non-decreasing vars (as when it drops genes from an
// identity map): then the genes of the vars [b, e) are one range of gene indices.
bool map_ascending(std::span<const std::int32_t> gene_map) {
    std::int32_t last = 0;
    for (const std::int32_t v : gene_map) {
        if (v < 0) continue;
        if (v < last) return false;
        last = v;
    }
    return true;
}

// For each var boundary b of an ascending map, the first gene whose var is at least b; the last
// boundary gets 2^32, past every gene index.
std::vector<std::uint64_t> gene_bounds(std::span<const std::int32_t> gene_map, const std::vector<std::size_t>& bounds) {
    std::vector<std::uint64_t> genes(bounds.size(), gene_map.size());
    std::size_t t = 0;
    for (std::size_t g = 0; g < gene_map.size() && t < bounds.size(); ++g) {
        while (t < bounds.size() && gene_map[g] >= 0 && static_cast<std::size_t>(gene_map[g]) >= bounds[t]) genes[t++] = g;
    }
    genes[0] = 0;
    genes.back() = std::uint64_t{1} << 32;
    return genes;
}

// Var boundaries [0, b1, …, n_vars] cutting the grouped entries into at most `tasks` blocks of
// about equal entry counts; a var is never split, so one heavy var can fill a block alone. The
// boundaries only balance the tasks (every (group, var) is added by one task in chunk order
// whatever they are), so the entries are counted on a sample of the cells: an exact count
// would cost a scattered increment per entry.
std::vector<std::size_t> var_blocks(const ChunkView& view, const Grouped& grouped, std::size_t n_vars, std::size_t tasks) {
    constexpr std::size_t kSample = std::size_t{1} << 16;  // entries, about
    const std::size_t stride = std::max<std::size_t>(1, grouped.entries / kSample);
    std::vector<std::uint64_t> per_gene(view.gene_map.size(), 0);
    for (std::size_t c = 0; c < grouped.cells.size(); c += stride) {
        const CellSpan& s = grouped.cells[c].span;
        for (std::size_t p = s.start; p < s.end; ++p)
            if (view.genes[p] < per_gene.size()) ++per_gene[view.genes[p]];
    }
    std::vector<std::uint64_t> count(n_vars, 0);
    for (std::size_t g = 0; g < per_gene.size(); ++g)
        if (view.gene_map[g] >= 0) count[static_cast<std::size_t>(view.gene_map[g])] += per_gene[g];
    return par::balanced_bounds(std::span<const std::uint64_t>(count), tasks);
}

// Adds one entry of var i into a group's rows. The table flags are template arguments so that
// the loops around it keep everything in registers.
template <bool kSq, bool kNnz, bool kClip>
inline void add_entry(std::uint32_t i, float v, double* sum, double* sumsq, double* nnz, const double* clip) {
    double x = v;
    if constexpr (kClip) x = std::fmin(x, clip[i]);  // a NaN on either side yields the other
    sum[i] += x;
    if constexpr (kSq) sumsq[i] += x * x;
    if constexpr (kNnz) nnz[i] += 1.0;
}

// Drops the entries of vars outside [b, e), keeping the order of the others.
void keep_vars(CellBuffer& buf, std::uint32_t b, std::uint32_t e) {
    CellEntry* x = buf.data();
    std::size_t m = 0;
    for (std::size_t k = 0; k < buf.size(); ++k) {
        x[m] = x[k];
        m += x[k].var - b < e - b;  // unsigned wrap folds b <= var < e into one comparison
    }
    buf.resize(m);
}

// One task's share of the vars: [b, e), and when the gene map ascends (`by_range`) the genes
// [gene_lo, gene_hi) that map into it (gene_hi past every index for the last block).
struct VarBlock {
    std::uint32_t b, e;
    bool by_range;
    std::uint64_t gene_lo, gene_hi;
};

// One block's pass over the grouped cells, adding the entries of vars [blk.b, blk.e).
//
// Walking group by group keeps the block's slice of one group row (80 kB per table for 10 000
// vars) in cache while that group's cells stream past, where chunk order would sweep a
// different group row with every cell. Each task filters and transforms only the entries it
// adds: in a cell whose genes ascend under an ascending gene map, the block's entries are one
// range found by binary search; other cells are filtered whole and tested var by var. Nothing
// of the chunk is copied beyond one cell's entries at a time.
template <bool kSq, bool kNnz, bool kClip>
void add_block(const ChunkView& view, const Grouped& grouped, const GroupSums& out, const VarBlock& blk) {
    const std::uint32_t b = blk.b, e = blk.e;
    const bool by_range = blk.by_range;
    const std::uint64_t gene_lo = blk.gene_lo, gene_hi = blk.gene_hi;
    const std::size_t n_vars = out.n_vars;
    const bool transformed = view.target_sum > 0.0 || view.log1p;
    const std::uint32_t* genes = view.genes.data();
    CellBuffer buf;
    for (std::size_t g = 0; g < out.n_groups; ++g) {
        const std::size_t row = g * n_vars;
        double* sum = out.sum.data() + row;
        double* sumsq = kSq ? out.sumsq->data() + row : nullptr;
        double* nnz = kNnz ? out.nnz->data() + row : nullptr;
        const double* clip = kClip ? out.clip->data() + row : nullptr;
        for (std::size_t j = grouped.group_at[g]; j < grouped.group_at[g + 1]; ++j) {
            const GroupedCell& c = grouped.cells[j];
            std::size_t lo = c.span.start, hi = c.span.end;
            if (by_range && c.ascending) {
                // The first block starts at gene 0 and the last runs to the cell's end: no search,
                // which would only fetch lines.
                if (gene_lo > 0) lo = static_cast<std::size_t>(std::lower_bound(genes + lo, genes + hi, gene_lo) - genes);
                if (gene_hi <= 0xffffffffu)
                    hi = static_cast<std::size_t>(std::lower_bound(genes + lo, genes + hi, gene_hi) - genes);
            }
            if (!transformed) {
                // Raw values: straight from the chunk, without a copy into the buffer.
                view.for_each_raw(lo, hi, [&](std::uint32_t var, float v) {
                    // Unsigned wrap folds b <= var < e into one comparison.
                    if (var - b < e - b) add_entry<kSq, kNnz, kClip>(var, v, sum, sumsq, nnz, clip);
                });
                continue;
            }
            view.gather(lo, hi, buf);
            // A cell filtered whole keeps only the block's entries before its transform, so that
            // every entry is transformed by one task, not by all of them.
            if (!(by_range && c.ascending)) keep_vars(buf, b, e);
            view.transform(c.kept, buf);
            for (const CellEntry& x : buf)
                if (x.var - b < e - b) add_entry<kSq, kNnz, kClip>(x.var, x.value, sum, sumsq, nnz, clip);
        }
    }
}

using AddBlock = void (*)(const ChunkView&, const Grouped&, const GroupSums&, const VarBlock&);

AddBlock add_block_for(const GroupSums& out) {
    constexpr AddBlock table[8] = {add_block<false, false, false>, add_block<false, false, true>,
                                   add_block<false, true, false>,  add_block<false, true, true>,
                                   add_block<true, false, false>,  add_block<true, false, true>,
                                   add_block<true, true, false>,   add_block<true, true, true>};
    return table[4 * out.sumsq.has_value() + 2 * out.nnz.has_value() + out.clip.has_value()];
}

}  // namespace

void group_gene_sums(const ChunkView& view, std::span<const std::uint32_t> group_of_row, const GroupSums& out) {
    // Nothing can be written: no work sized by a declared but empty table.
    if (out.n_vars == 0 || out.n_groups == 0) return;
    Grouped grouped = group_cells(view, group_of_row, out.n_groups);

    // Per cell: whether its genes ascend and, when cells are scaled, its scale, which needs the
    // total over all of its kept entries before any task transforms a part of them.
    const bool scaled = view.target_sum > 0.0;
    par::PerWorker<CellBuffer> buffers;
    par::for_range(grouped.cells.size(), 16, [&](std::size_t first, std::size_t last) {
        CellBuffer& buf = buffers.local();
        for (std::size_t j = first; j < last; ++j) {
            GroupedCell& c = grouped.cells[j];
            c.ascending = ascending(view.genes.data() + c.span.start, c.span.end - c.span.start);
            if (scaled) c.kept = *view.keep(c.span.id, c.span.start, c.span.end, buf);
        }
    });

    // One block per worker, balanced by entries; small chunks are not worth splitting.
    const std::size_t n_vars = out.n_vars;
    const std::size_t tasks = grouped.entries < 8192 ? 1 : par::n_workers();
    const std::vector<std::size_t> bounds =
        tasks > 1 ? var_blocks(view, grouped, n_vars, tasks) : std::vector<std::size_t>{0, n_vars};
    if (bounds.size() < 2) return;  // no vars
    const bool by_range = map_ascending(view.gene_map);
    const std::vector<std::uint64_t> gene_at =
        by_range ? gene_bounds(view.gene_map, bounds) : std::vector<std::uint64_t>(bounds.size(), 0);
    const AddBlock add = add_block_for(out);
    par::for_each_index(bounds.size() - 1, [&](std::size_t t) {
        add(view, grouped, out,
            {static_cast<std::uint32_t>(bounds[t]), static_cast<std::uint32_t>(bounds[t + 1]), by_range, gene_at[t],
             gene_at[t + 1]});
    });
}

}  // namespace mirel::kernels

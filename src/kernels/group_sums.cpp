#include "kernels/group_sums.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "kernels/materialize.hpp"

namespace mirel::kernels {

namespace {

// A grouped kept cell: its group and its entries [begin, end) in its part's lists. `sorted`:
// its vars do not descend (as when the matrix stores each row's genes in order and gene_map
// keeps that order), so a task can walk to its own vars instead of testing every entry.
struct CellRun {
    std::uint32_t group;
    bool sorted;
    std::size_t begin, end;
};

// One part of the materialised chunk. Cells without a group are left out when materialising:
// they would be skipped by every task anyway. The group is looked up once per cell instead of
// once per entry, so the list holds the cells' (var, value) entries as the cell buffer does.
struct GroupedPart {
    std::unique_ptr<CellEntry[]> entries;
    std::size_t n = 0;
    std::vector<CellRun> cells;         // chunk order
    std::vector<std::uint32_t> count;   // entries per var
    std::vector<std::size_t> by_group;  // cell indices ordered by group, chunk order within
    std::vector<std::size_t> group_at;  // n_groups + 1 offsets into by_group
};

// Cells of the part ordered by group by a stable counting sort, so that a task can walk one
// group at a time while every group keeps its cells in chunk order.
void index_groups(GroupedPart& p, std::size_t n_groups) {
    p.group_at.assign(n_groups + 1, 0);
    for (const CellRun& c : p.cells) ++p.group_at[c.group + 1];
    for (std::size_t g = 0; g < n_groups; ++g) p.group_at[g + 1] += p.group_at[g];
    p.by_group.resize(p.cells.size());
    std::vector<std::size_t> next(p.group_at.begin(), p.group_at.end() - 1);
    for (std::size_t c = 0; c < p.cells.size(); ++c) p.by_group[next[p.cells[c].group]++] = c;
}

// Var boundaries [0, b1, …, n_vars] cutting the entries into at most `tasks` blocks of about
// equal entry counts; a var is never split, so one heavy var can fill a block alone.
std::vector<std::size_t> var_blocks(const std::vector<GroupedPart>& parts, std::size_t n_vars, std::size_t tasks) {
    std::vector<std::uint64_t> count(n_vars, 0);
    std::uint64_t n = 0;
    for (const GroupedPart& p : parts) {
        for (std::size_t i = 0; i < n_vars; ++i) count[i] += p.count[i];
        n += p.n;
    }
    const std::uint64_t total = std::max<std::uint64_t>(n, 1);
    const std::uint64_t t = std::max<std::size_t>(tasks, 1);
    std::vector<std::size_t> bounds{0};
    std::uint64_t cum = 0;  // entries with var < i
    for (std::size_t i = 1; i < n_vars; ++i) {
        cum += count[i - 1];
        if (bounds.size() < t && cum * t >= bounds.size() * total) bounds.push_back(i);
    }
    bounds.push_back(n_vars);
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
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

// One block's pass over every grouped entry of the chunk, adding those of vars [b, e).
//
// Walking group by group keeps the block's slice of one group row (80 kB per table for 10 000
// vars) in cache while that group's cells stream past, where chunk order would sweep a
// different group row with every cell. A cell with sorted vars is entered by binary search at
// b and left at the first var >= e; other cells test every var. Each (g, i) still sees its
// entries in chunk order: parts in order, and each part's cells of a group in chunk order.
template <bool kSq, bool kNnz, bool kClip>
void add_block(const std::vector<GroupedPart>& parts, const GroupSums& out, std::uint32_t b, std::uint32_t e) {
    const std::size_t n_vars = out.n_vars;
    const auto below = [](const CellEntry& x, std::uint32_t v) { return x.var < v; };
    for (std::size_t g = 0; g < out.n_groups; ++g) {
        const std::size_t row = g * n_vars;
        double* sum = out.sum.data() + row;
        double* sumsq = kSq ? out.sumsq->data() + row : nullptr;
        double* nnz = kNnz ? out.nnz->data() + row : nullptr;
        const double* clip = kClip ? out.clip->data() + row : nullptr;
        for (const GroupedPart& p : parts) {
            for (std::size_t j = p.group_at[g]; j < p.group_at[g + 1]; ++j) {
                const CellRun& c = p.cells[p.by_group[j]];
                const CellEntry* first = p.entries.get() + c.begin;
                const CellEntry* last = p.entries.get() + c.end;
                if (c.sorted) {
                    // The first block starts at var 0: no search, which would only fetch lines.
                    if (b > 0) first = std::lower_bound(first, last, b, below);
                    for (const CellEntry* q = first; q != last && q->var < e; ++q)
                        add_entry<kSq, kNnz, kClip>(q->var, q->value, sum, sumsq, nnz, clip);
                } else {
                    for (const CellEntry* q = first; q != last; ++q)
                        // Unsigned wrap folds b <= var < e into one comparison.
                        if (q->var - b < e - b) add_entry<kSq, kNnz, kClip>(q->var, q->value, sum, sumsq, nnz, clip);
                }
            }
        }
    }
}

using AddBlock = void (*)(const std::vector<GroupedPart>&, const GroupSums&, std::uint32_t, std::uint32_t);

AddBlock add_block_for(const GroupSums& out) {
    constexpr AddBlock table[8] = {add_block<false, false, false>, add_block<false, false, true>,
                                   add_block<false, true, false>,  add_block<false, true, true>,
                                   add_block<true, false, false>,  add_block<true, false, true>,
                                   add_block<true, true, false>,   add_block<true, true, true>};
    return table[4 * out.sumsq.has_value() + 2 * out.nnz.has_value() + out.clip.has_value()];
}

}  // namespace

void group_gene_sums(const ChunkView& view, std::span<const std::uint32_t> group_of_row, const GroupSums& out) {
    const std::size_t cap = largest_part(view);
    const std::size_t n_vars = out.n_vars;
    // Entry counts per var only place the block boundaries (they count the grouped entries,
    // the ones the tasks add); one worker needs no boundaries.
    const std::size_t tasks = par::n_workers();
    const bool count_vars = tasks > 1;
    std::vector<GroupedPart> parts = view.fold_cells(
        [&] {
            GroupedPart p;
            p.entries = buffer<CellEntry>(cap);
            if (count_vars) p.count.assign(n_vars, 0);
            return p;
        },
        [&](GroupedPart& p, std::size_t row, const CellBuffer& buf) {
            const std::uint32_t g = group_of_row[row];
            if (g == kNoGroup) return;
            std::copy(buf.begin(), buf.end(), p.entries.get() + p.n);
            if (count_vars)
                for (const CellEntry& x : buf) ++p.count[x.var];
            const bool sorted =
                std::is_sorted(buf.begin(), buf.end(), [](const CellEntry& x, const CellEntry& y) { return x.var < y.var; });
            p.cells.push_back({g, sorted, p.n, p.n + buf.size()});
            p.n += buf.size();
        });
    par::for_each_index(parts.size(), [&](std::size_t k) { index_groups(parts[k], out.n_groups); });

    const std::vector<std::size_t> bounds =
        count_vars ? var_blocks(parts, n_vars, tasks) : std::vector<std::size_t>{0, n_vars};
    const AddBlock add = add_block_for(out);
    par::for_each_index(bounds.size() - 1, [&](std::size_t t) {
        add(parts, out, static_cast<std::uint32_t>(bounds[t]), static_cast<std::uint32_t>(bounds[t + 1]));
    });
}

}  // namespace mirel::kernels

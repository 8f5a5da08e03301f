// One chunk of consecutive cells of the cells × genes count matrix, validated.
//
// Every chunk kernel sees each kept cell through `ChunkView::cell`: its entries filtered by
// `cell_map` / `gene_map` (chunk_filter.cpp), renumbered to output rows and vars, scaled to
// `target_sum` and optionally log1p-transformed (chunk_transform.cpp). `fold_cells` runs a
// kernel's per-cell step over the chunk's parts (chunk_parts.cpp) on the pool and hands back
// one accumulator per part, in part order, so that the kernel's sequential merge gives the same
// result whatever thread finished first.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/allocators.hpp"
#include "base/fastmath.hpp"
#include "base/parallel.hpp"

namespace mirel::kernels {

// Entries [start, end) of `genes` / `values` belong to cell `id`. Ids are kept 64-bit so that a
// CSR chunk starting near 2^32 cannot wrap onto low cell ids.
struct CellSpan {
    std::uint64_t id;
    std::size_t start, end;
};

using Part = std::vector<CellSpan>;

// One cell's kept, transformed entries, in storage order; reused from cell to cell.
struct CellEntry {
    std::uint32_t var;
    float value;
};

// Uninitialised on resize: `cell` sizes the buffer for every stored entry before it filters,
// and zeroing that room for each cell would cost a pass of its own.
using CellBuffer = std::vector<CellEntry, NoInitAllocator<CellEntry>>;

// A kept cell before its transform: its output row, the factor that scales it to `target_sum`,
// and whether its values may be raw counts, which makes a per-cell table of the transforms of
// small counts worth building. That last is only a hint for choosing a path (every path gives
// the same values): false only when some value is known not to be an integer of magnitude at
// most 2^24; when cells are not scaled nothing is looked at and it is set.
struct KeptCell {
    std::size_t row;
    double scale;  // target_sum / total, or 1 when the cell is not scaled
    bool scaled;
    bool likely_counts;
};

// Raw counts repeat a few small values many times within a cell, so the transforms of the
// values 0 … kCountTable − 1 are worth computing once per cell and looking up.
inline constexpr std::size_t kCountTable = 64;

// The chunk as the caller passed it, after validation: entries in storage order, the maps, and
// the layout.
struct ChunkSource {
    std::span<const std::uint32_t> genes;
    std::span<const float> values;
    std::span<const std::int64_t> cell_map;
    std::span<const std::int32_t> gene_map;
    // COO when `coo` is set (`cells`, one per entry), otherwise CSR rows `indptr` from `first_cell`.
    std::span<const std::uint32_t> cells;
    std::span<const std::int64_t> indptr;
    std::uint32_t first_cell = 0;
    bool coo = true;
    double target_sum = 0.0;
    bool log1p = false;
};

// The chunk with what every kernel derives from it.
struct ChunkView : ChunkSource {
    // Derives the output extents and the identity test from the validated chunk.
    explicit ChunkView(const ChunkSource& s);

    std::size_t n_rows = 0;  // output rows: largest cell_map value + 1
    std::size_t n_vars = 0;  // output vars: largest gene_map value + 1
    // gene_map[g] = g for every g: the common map of a pass over all genes, which the filter
    // then need not look up.
    bool identity_genes = false;

    std::size_t nnz() const { return genes.size(); }

    // Fills `buf` with the cell's kept entries and returns its output row, or nothing when the
    // cell is dropped.
    std::optional<std::size_t> cell(std::uint64_t id, std::size_t start, std::size_t end, CellBuffer& buf) const;

    // The output row of cell `id`, or nothing when the cell is dropped.
    std::optional<std::size_t> row_of(std::uint64_t id) const {
        if (id >= cell_map.size() || cell_map[id] < 0) return std::nullopt;
        return static_cast<std::size_t>(cell_map[id]);
    }

    // f(var, value) for every entry among positions [start, end) that the gene map keeps, its
    // raw value, in storage order: for kernels that read raw values straight from the chunk.
    template <class F>
    void for_each_raw(std::size_t start, std::size_t end, F&& f) const {
        const std::uint32_t* g = genes.data();
        const float* v = values.data();
        const std::int32_t* map = gene_map.data();
        const std::size_t map_len = gene_map.size();
        for (std::size_t p = start; p < end; ++p) {
            const std::uint32_t gene = g[p];
            if (gene >= map_len) continue;
            const std::int32_t to = map[gene];
            if (to >= 0) f(static_cast<std::uint32_t>(to), v[p]);
        }
    }

    // Fills `buf` with the kept, untransformed entries among positions [start, end).
    void gather(std::size_t start, std::size_t end, CellBuffer& buf) const;

    // The first half of `cell`: fills `buf` with the kept entries, untransformed.
    std::optional<KeptCell> keep(std::uint64_t id, std::size_t start, std::size_t end, CellBuffer& buf) const;
    // The second half: transforms the values `keep` left in `buf`.
    void transform(const KeptCell& c, CellBuffer& buf) const;

    // The transform of one stored value v of cell c.
    float value(float v, const KeptCell& c) const {
        if (c.scaled) v = static_cast<float>(static_cast<double>(v) * c.scale);
        return log1p ? fastmath::log1p(v) : v;
    }

    // table[i] = value(i, c) for the counts i = 0 … kCountTable − 1.
    void count_table(const KeptCell& c, float* table) const;

    // Index of v in a table of the transforms of 0 … kCountTable − 1, or kCountTable when v is
    // not one of those values.
    static std::uint32_t count_index(float v) {
        // Integer masks only, so that loops calling this vectorise (see fastmath::detail::select).
        const auto small = static_cast<std::uint32_t>((v >= 0.0f) & (v < static_cast<float>(kCountTable)));
        const auto i = static_cast<std::uint32_t>(std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & (0u - small)));
        // Bit patterns, not ==: -0 equals 0 but is not the count 0 (log1p keeps its sign).
        const auto hit =
            small & static_cast<std::uint32_t>(std::bit_cast<std::uint32_t>(static_cast<float>(i)) == std::bit_cast<std::uint32_t>(v));
        return hit ? i : static_cast<std::uint32_t>(kCountTable);
    }

    // The chunk's cell spans in chunk order; in CSR form cells without entries keep their
    // (empty) span.
    std::vector<CellSpan> spans() const;

    // The chunk's cells split into runs of consecutive spans of about 8192 entries each, at most
    // four per worker; a cell is never split.
    std::vector<Part> parts() const;

    // init() -> Acc creates an empty accumulator; step(acc, row, buf) adds one kept cell.
    // Returns one accumulator per part, in part order.
    template <class Init, class Step>
    auto fold_cells(Init&& init, Step&& step) const {
        return fold_spans(std::forward<Init>(init), [&](auto& acc, const CellSpan& s, CellBuffer& buf) {
            if (auto row = cell(s.id, s.start, s.end, buf)) step(acc, *row, static_cast<const CellBuffer&>(buf));
        });
    }

    // As fold_cells, for kernels that transform the values themselves:
    // step(acc, kept cell, buf) receives the untransformed kept entries.
    template <class Init, class Step>
    auto fold_kept(Init&& init, Step&& step) const {
        return fold_spans(std::forward<Init>(init), [&](auto& acc, const CellSpan& s, CellBuffer& buf) {
            if (auto c = keep(s.id, s.start, s.end, buf)) step(acc, *c, buf);
        });
    }

private:
    // The parts as parallel tasks, each with its own accumulator and cell buffer, visiting its
    // spans in order: visit(acc, span, buf). An accumulator that keeps entries can say how many
    // it may need (acc.reserve_entries(n), n the part's stored entries, an upper bound): it then
    // takes its room once, where growing by doubling would copy what it holds each time and
    // hold the old and the new copy at once.
    template <class Init, class Visit>
    auto fold_spans(Init&& init, Visit&& visit) const {
        const std::vector<Part> ps = parts();
        return par::ordered_fold(ps.size(), std::forward<Init>(init), [&](auto& acc, std::size_t p) {
            if constexpr (requires { acc.reserve_entries(std::size_t{}); }) {
                std::size_t entries = 0;
                for (const CellSpan& s : ps[p]) entries += s.end - s.start;
                acc.reserve_entries(entries);
            }
            CellBuffer buf;
            for (const CellSpan& s : ps[p]) visit(acc, s, buf);
        });
    }
};

}  // namespace mirel::kernels

#include "kernels/gram.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/parallel.hpp"
#include "kernels/blas.hpp"
#include "kernels/gram_panel.hpp"
#include "kernels/submatrix_row.hpp"

namespace mirel::kernels {

namespace {

// One part's submatrix rows in compressed form: row r holds entries [ends[r − 1], ends[r])
// (0 for r = 0), sorted by column, one entry per column. Cells without a selected entry are
// left out. `finite[r]` is set when row r holds only finite values.
struct PartRows {
    std::vector<std::size_t> ends;
    std::vector<std::uint32_t> cols;
    std::vector<double> vals;
    std::vector<std::uint8_t> finite;
    SubmatrixRow row;  // room for one cell's entries

    // Only the pages written are ever backed by memory, so an upper bound costs nothing.
    void reserve_entries(std::size_t n) {
        cols.reserve(n);
        vals.reserve(n);
    }
};

// The chunk's rows, part after part, read in place from the parts that built them (copying
// them into one list would cost a serial pass over every entry and twice their memory).
struct Rows {
    std::vector<PartRows> parts;
    std::vector<const std::uint32_t*> cols;  // per row: its columns, values and length
    std::vector<const double*> vals;
    std::vector<std::uint32_t> len;  // at most d, and d² fits in memory
    std::vector<std::uint8_t> finite;

    std::size_t size() const { return len.size(); }
};

// Sorts the row's entries from `start` on by column and merges entries sharing a column (vars
// that sub_map sends to one column) into their sum, added in entry order: the cell's value in
// that column, whose square the diagonal receives like every other product of the cell.
// Stable, so that the sums keep their bits. Only a sub_map that reorders or merges vars gets
// here, so this is the rare path.
void sort_and_merge(PartRows& acc, std::size_t start) {
    std::vector<std::pair<std::uint32_t, double>> row;
    row.reserve(acc.cols.size() - start);
    for (std::size_t p = start; p < acc.cols.size(); ++p) row.emplace_back(acc.cols[p], acc.vals[p]);
    std::ranges::stable_sort(row, {}, &std::pair<std::uint32_t, double>::first);
    std::size_t w = start;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0 && row[i].first == row[i - 1].first) {
            acc.vals[w - 1] += row[i].second;
            continue;
        }
        acc.cols[w] = row[i].first;
        acc.vals[w] = row[i].second;
        ++w;
    }
    acc.cols.resize(w);
    acc.vals.resize(w);
}

Rows collect_rows(const ChunkView& view, std::span<const std::int32_t> sub_map, const Scaling& scaling,
                  std::size_t d) {
    const RowScaler scale(scaling, d);
    Rows rows;
    rows.parts = view.fold_cells([] { return PartRows{}; },
                                 [&](PartRows& acc, std::size_t, const CellBuffer& buf) {
                                     SubmatrixRow& row = acc.row;
                                     row.select(buf, sub_map);
                                     const std::size_t m = row.size;
                                     if (m == 0) return;
                                     const std::uint32_t* c = row.cols.data();
                                     bool ascending = true;
                                     for (std::size_t p = 1; p < m; ++p) ascending &= c[p] > c[p - 1];
                                     const std::size_t start = acc.cols.size();
                                     acc.cols.insert(acc.cols.end(), c, c + m);
                                     acc.vals.resize(start + m);
                                     scale(c, row.values.data(), m, acc.vals.data() + start);
                                     if (!ascending) sort_and_merge(acc, start);
                                     const std::size_t end = acc.cols.size();
                                     bool finite = true;
                                     for (std::size_t p = start; p < end; ++p) finite &= std::isfinite(acc.vals[p]);
                                     acc.ends.push_back(end);
                                     acc.finite.push_back(finite);
                                 });
    std::size_t n_rows = 0;
    for (const PartRows& p : rows.parts) n_rows += p.ends.size();
    rows.cols.reserve(n_rows);
    rows.vals.reserve(n_rows);
    rows.len.reserve(n_rows);
    rows.finite.reserve(n_rows);
    for (const PartRows& p : rows.parts) {
        for (std::size_t r = 0, begin = 0; r < p.ends.size(); begin = p.ends[r++]) {
            rows.cols.push_back(p.cols.data() + begin);
            rows.vals.push_back(p.vals.data() + begin);
            rows.len.push_back(static_cast<std::uint32_t>(p.ends[r] - begin));
        }
        rows.finite.insert(rows.finite.end(), p.finite.begin(), p.finite.end());
    }
    return rows;
}

// ---- the products ----------------------------------------------------------------------
//
// The gram's upper triangle is cut into a fixed grid of square tiles (strips of columns
// [s·w, (s + 1)·w), tile (i, j) for strips i ≤ j; the last strip may be narrower), and the rows
// are taken in batches of consecutive rows. Batch after batch, each tile adds the batch's
// products to its elements in one of three ways (a pool task takes a tile, or a run of dense
// tiles, see kRunTiles):
//  - pairs: entry by entry, g[c_p, c_q] += v_p·v_q for the pairs p ≤ q of each row, rows in
//    order; it costs what the pairs cost but scatters every update;
//  - panel: the batch laid out as a zero-filled panel (batch rows × d, about 8 MiB, never the
//    chunk; two of them, as the next batch's is filled while one is read); each stored entry
//    x[r, a] of the tile's rows side adds x[r, a] times the panel's row r over the tile's
//    columns into sums held in registers, a gram row and a block of rows at a time
//    (gram_panel.hpp). It computes the columns side's zeros too, in vector lanes at the
//    multiply-add rate, and the rows side's zeros not at all, which wins from about a seventh
//    of the entries stored, as in highly variable genes;
//  - dense: the panel's tile multiplied by single-threaded BLAS (dsyrk on diagonal tiles, dgemm
//    elsewhere, a task's dense tiles side by side in one call). It computes both sides' zeros
//    too, at twice the panel's rate, which wins from about half of the entries stored.
// The panel adds each element's sum over a block of rows, BLAS over the batch, to the element
// once. Batches holding a non-finite value take pairs: 0·∞ would turn an infinite element into
// NaN, and NaN would spread to elements the value never pairs with.
// Strip width, batch size, the tasks' tiles and each tile's choice depend only on d and the
// batch, never on the thread count, and every element receives its batches in order from a
// single task, so `gram` is the same on any number of threads.

// Strip width: about eight strips, so that a gram of a few hundred columns still gives the pool
// tens of tiles, and at most 256, where BLAS runs at full speed and tiles stay in cache;
// a multiple of 16 (whole cache lines). Depends on d alone.
std::size_t strip_width(std::size_t d) {
    const std::size_t w = (d + 7) / 8;
    return std::clamp<std::size_t>((w + 15) / 16 * 16, 32, 256);
}

// Rows per batch: up to 512, fewer for wide submatrices so that the panel (batch rows × d
// doubles, shared by all tiles) stays near 8 MiB; at least 64, below which BLAS spends more on
// the tile than on the products. Depends on d alone.
constexpr std::size_t kBatchRows = 512;
static_assert(kBatchRows <= kMaxBatchRows);
std::size_t batch_rows(std::size_t d) {
    return std::clamp<std::size_t>((std::size_t{1} << 20) / std::max<std::size_t>(d, 1), 64, kBatchRows);
}

// The panel's row stride: d rounded up to whole groups of eight lanes, the padding zero.
std::size_t panel_stride(std::size_t d) { return (d + 7) / 8 * 8; }

// The cost model of a (batch, tile), in pair products, measured on AVX-512 with OpenBLAS:
//  - pairs: each product, and about 8 more per entry that starts products (the walk to its
//    gram row);
//  - dense: a pair product costs about 12 of BLAS's multiply-adds;
//  - panel: per entry of the rows side, each group of eight columns it meets costs kPanelLanes
//    (its eight multiply-adds, at half BLAS's rate, a share of its gram row's sums and of the
//    regrouping).
// On a full strip of 256 columns, a tile goes to the panel from about 14% of its entries stored
// and to BLAS from about 48%.
constexpr double kDenseGain = 12.0, kEntryCost = 8.0, kPanelLanes = 1.4;

enum class Mode : std::uint8_t { pairs, panel, dense };

// BLAS packs both sides of every product it is given, so a run of dense tiles side by side in
// one strip of gram rows goes to it as one product, in one task: the rows side is then packed
// once for the run rather than once per tile, which makes the dense work about a tenth faster.
// Runs of up to four tiles get most of that and still leave a dense gram of eight strips in
// eighteen tasks (eight diagonal tiles and ten runs).
constexpr std::size_t kRunTiles = 4;

struct Grid {
    std::size_t d, w, n_strips;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tiles;  // (i, j), i ≤ j, by i then j

    explicit Grid(std::size_t d_) : d(d_), w(strip_width(d_)), n_strips((d_ + w - 1) / w) {
        for (std::size_t i = 0; i < n_strips; ++i)
            for (std::size_t j = i; j < n_strips; ++j)
                tiles.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
    }
    std::size_t lo(std::size_t s) const { return s * w; }
    std::size_t hi(std::size_t s) const { return std::min(d, (s + 1) * w); }
};

// One batch of rows [first, last): where each row's entries of each strip start, its pairs per
// tile, and each tile's choice.
struct Batch {
    std::size_t first = 0, last = 0;
    std::vector<std::uint32_t> starts;  // (last − first) × (n_strips + 1) positions within the row
    std::vector<Mode> mode;             // per tile of the grid
    std::vector<std::uint8_t> runs_of;  // per strip: whether a panel tile reads its entries by column
    bool needs_panel = false;

    const std::uint32_t* row_starts(std::size_t r, const Grid& g) const {
        return starts.data() + (r - first) * (g.n_strips + 1);
    }

    void plan(const Rows& rows, const Grid& g, std::size_t first_, std::size_t last_) {
        first = first_;
        last = last_;
        const std::size_t k = last - first, ns = g.n_strips;
        starts.resize(k * (ns + 1));
        bool finite = true;
        std::vector<std::uint64_t> count(ns), entries(ns, 0), pairs(ns * ns, 0);
        for (std::size_t r = first; r < last; ++r) {
            finite = finite && rows.finite[r];
            const std::size_t len = rows.len[r];
            const std::uint32_t* c = rows.cols[r];
            std::uint32_t* s = starts.data() + (r - first) * (ns + 1);
            s[0] = 0;
            for (std::size_t i = 0; i < ns; ++i) {
                const std::size_t end = i + 1 == ns ? len : std::lower_bound(c + s[i], c + len, g.hi(i)) - c;
                s[i + 1] = static_cast<std::uint32_t>(end);
                count[i] = s[i + 1] - s[i];
            }
            for (std::size_t i = 0; i < ns; ++i) {
                if (count[i] == 0) continue;
                entries[i] += count[i];
                pairs[i * ns + i] += count[i] * (count[i] + 1) / 2;
                for (std::size_t j = i + 1; j < ns; ++j) pairs[i * ns + j] += count[i] * count[j];
            }
        }
        mode.assign(g.tiles.size(), Mode::pairs);
        runs_of.assign(ns, 0);
        needs_panel = false;
        if (!finite) return;
        for (std::size_t t = 0; t < g.tiles.size(); ++t) {
            const auto [i, j] = g.tiles[t];
            const double wi = static_cast<double>(g.hi(i) - g.lo(i)), wj = static_cast<double>(g.hi(j) - g.lo(j));
            const double area = static_cast<double>(k) * (i == j ? wi * (wi + 1.0) / 2.0 : wi * wj);
            const double n_entries = static_cast<double>(entries[i]);
            // A diagonal tile's gram row a meets the columns from a on: half the strip on average.
            const double groups = i == j ? std::ceil(wi / 8.0) / 2.0 + 0.5 : std::ceil(wj / 8.0);
            const double cost_pairs = static_cast<double>(pairs[i * ns + j]) + kEntryCost * n_entries;
            const double cost_panel = n_entries * groups * kPanelLanes;
            const double cost_dense = area / kDenseGain;
            Mode m = Mode::pairs;
            if (cost_panel < cost_pairs && cost_panel <= cost_dense)
                m = Mode::panel;
            else if (cost_dense < cost_pairs)
                m = Mode::dense;
            mode[t] = m;
            needs_panel = needs_panel || m != Mode::pairs;
            if (m == Mode::panel) runs_of[i] = 1;
        }
    }
};

// Rows [lo, hi) of the batch into a zero-filled row-major panel of stride ldp.
void pack_rows(const Rows& rows, const Batch& b, std::size_t ldp, std::size_t lo, std::size_t hi, double* panel) {
    for (std::size_t i = lo; i < hi; ++i) {
        double* out = panel + i * ldp;
        std::fill(out, out + ldp, 0.0);
        const std::size_t r = b.first + i;
        const std::uint32_t* c = rows.cols[r];
        const double* v = rows.vals[r];
        for (std::size_t p = 0; p < rows.len[r]; ++p) out[c[p]] = v[p];
    }
}

constexpr std::size_t kPackRows = 32;  // rows per packing task

// Strip i's entries of the batch's rows, regrouped by (row block, column) for the panel kernel:
// a counting sort on that key, rows taken in order, so each run keeps its rows ascending.
void regroup_strip(const Rows& rows, const Batch& b, const Grid& g, std::size_t i, StripRuns& out) {
    const std::size_t k = b.last - b.first;
    out.lo = g.lo(i);
    out.width = g.hi(i) - out.lo;
    out.n_blocks = (k + kPanelBlockRows - 1) / kPanelBlockRows;
    out.starts.assign(out.n_blocks * out.width + 1, 0);
    std::uint32_t* count = out.starts.data() + 1;
    std::size_t n = 0;
    for (std::size_t r = b.first; r < b.last; ++r) {
        const std::uint32_t* s = b.row_starts(r, g);
        const std::uint32_t* c = rows.cols[r];
        std::uint32_t* block = count + (r - b.first) / kPanelBlockRows * out.width;
        for (std::size_t p = s[i]; p < s[i + 1]; ++p) ++block[c[p] - out.lo];
        n += s[i + 1] - s[i];
    }
    for (std::size_t t = 1; t < out.starts.size(); ++t) out.starts[t] += out.starts[t - 1];
    out.rows.resize(n);
    out.vals.resize(n);
    std::vector<std::uint32_t> next(out.starts.begin(), out.starts.end() - 1);
    for (std::size_t r = b.first; r < b.last; ++r) {
        const std::uint32_t* s = b.row_starts(r, g);
        const std::uint32_t* c = rows.cols[r];
        const double* v = rows.vals[r];
        std::uint32_t* block = next.data() + (r - b.first) / kPanelBlockRows * out.width;
        const auto row = static_cast<std::uint16_t>(r - b.first);
        for (std::size_t p = s[i]; p < s[i + 1]; ++p) {
            const std::uint32_t at = block[c[p] - out.lo]++;
            out.rows[at] = row;
            out.vals[at] = v[p];
        }
    }
}

// Entries p … p + G − 1 of a row against entries q of [q_begin, q_end): each entry q is loaded
// once for the G gram rows. On a diagonal tile the G entries' own pairs come first (each entry
// with itself and the ones after it), and q_begin is p + G.
template <std::size_t G>
inline void sparse_group(const std::uint32_t* c, const double* v, std::size_t p, std::size_t q_begin,
                         std::size_t q_end, bool diagonal, std::size_t d, double* gram) {
    double vp[G];
    double* g[G];
    for (std::size_t a = 0; a < G; ++a) {
        vp[a] = v[p + a];
        g[a] = gram + static_cast<std::size_t>(c[p + a]) * d;
    }
    if (diagonal)
        for (std::size_t a = 0; a < G; ++a)
            for (std::size_t b = a; b < G; ++b) g[a][c[p + b]] += vp[a] * v[p + b];
    for (std::size_t q = q_begin; q < q_end; ++q) {
        const double x = v[q];
        const std::size_t cq = c[q];
        for (std::size_t a = 0; a < G; ++a) g[a][cq] += vp[a] * x;
    }
}

// Pairs of the batch's rows with c_p in strip i and c_q in strip j (q ≥ p), entry by entry.
// Four entries p of a row go together, so that each entry q is loaded once for four gram rows
// (about 1.5 times faster than one p at a time; eight were no faster than four). A row's
// columns are distinct, so each element still receives one product per row, rows in order.
void sparse_tile(const Rows& rows, const Batch& b, const Grid& g, std::size_t i, std::size_t j, double* gram) {
    const std::size_t d = g.d;
    const bool diagonal = i == j;
    for (std::size_t r = b.first; r < b.last; ++r) {
        const std::uint32_t* c = rows.cols[r];
        const double* v = rows.vals[r];
        const std::uint32_t* s = b.row_starts(r, g);
        const std::size_t q_end = s[j + 1];
        std::size_t p = s[i];
        for (; p + 4 <= s[i + 1]; p += 4) sparse_group<4>(c, v, p, diagonal ? p + 4 : s[j], q_end, diagonal, d, gram);
        for (; p < s[i + 1]; ++p) sparse_group<1>(c, v, p, diagonal ? p + 1 : s[j], q_end, diagonal, d, gram);
    }
}

// The dense tiles (i, j0 … j1 − 1) of one strip of gram rows, in one call: dsyrk on the
// diagonal tile (alone), dgemm off it.
void dense_tiles(const double* panel, std::size_t ldp, const Batch& b, const Grid& g, std::size_t i, std::size_t j0,
                 std::size_t j1, double* gram) {
    const std::size_t d = g.d, k = b.last - b.first;
    const std::size_t a = g.lo(i), na = g.hi(i) - a;
    if (j0 == i) {
        blas::add_gram_upper(panel + a, ldp, k, na, gram + a * d + a, d);
        return;
    }
    const std::size_t c = g.lo(j0), nc = g.hi(j1 - 1) - c;
    blas::add_gram_block(panel + a, panel + c, ldp, k, na, nc, gram + a * d + c, d);
}

// The pool tasks of a batch that needs the panel, as ranges [first, last) of the grid's tiles:
// one tile each, but for runs of up to kRunTiles dense tiles side by side off the diagonal. They
// depend on the batch alone.
std::vector<std::pair<std::size_t, std::size_t>> tile_runs(const Batch& b, const Grid& g) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t t = 0; t < g.tiles.size();) {
        const auto [i, j] = g.tiles[t];
        std::size_t e = t + 1;
        if (b.mode[t] == Mode::dense && i != j)
            while (e < g.tiles.size() && e - t < kRunTiles && g.tiles[e].first == i && b.mode[e] == Mode::dense) ++e;
        runs.emplace_back(t, e);
        t = e;
    }
    return runs;
}

// What one meeting of the tile tasks does: a batch that needs the panel, or a run of batches
// [first, last) that all take pairs: each tile takes the whole run, batches in order, so the
// tasks meet once per run rather than once per batch (each meeting waits for the slowest task,
// dearly on a busy machine).
struct Step {
    std::size_t first, last;
    bool panel;
};

// What a batch's panel tiles read: its rows laid out, and the strips' entries regrouped. The
// panel's rows start on cache lines (its stride is whole lines), so that no group of eight
// lanes the panel kernel loads straddles two; its memory comes back from the pool's allocator
// chunk after chunk rather than as fresh pages.
struct PanelBuffers {
    struct alignas(64) Line {
        double x[8];
    };
    par::Vector<Line> lines;
    std::vector<StripRuns> runs;

    void resize(std::size_t n_rows, std::size_t ldp) { lines.resize(n_rows * ldp / 8); }
    double* panel() { return reinterpret_cast<double*>(lines.data()); }
    const double* panel() const { return reinterpret_cast<const double*>(lines.data()); }
};

}  // namespace

void gram_accumulate(const ChunkView& view, std::span<const std::int32_t> sub_map, const Scaling& scaling,
                     const GramOutputs& out) {
    const std::size_t d = out.colsum.size();
    const Rows rows = collect_rows(view, sub_map, scaling, d);

    for (const PartRows& part : rows.parts)
        for (std::size_t p = 0; p < part.cols.size(); ++p) out.colsum[part.cols[p]] += part.vals[p];
    if (rows.size() == 0) return;

    const Grid grid(d);
    const std::size_t batch = batch_rows(d), ldp = panel_stride(d);
    std::vector<Batch> batches((rows.size() + batch - 1) / batch);
    par::for_each_index(batches.size(), [&](std::size_t b) {
        batches[b].plan(rows, grid, b * batch, std::min(rows.size(), (b + 1) * batch));
    });

    std::vector<Step> steps;
    for (std::size_t b0 = 0; b0 < batches.size();) {
        std::size_t b1 = b0 + 1;
        if (!batches[b0].needs_panel)
            while (b1 < batches.size() && !batches[b1].needs_panel) ++b1;
        steps.push_back({b0, b1, batches[b0].needs_panel});
        b0 = b1;
    }

    // Two sets of buffers: while the tiles of one panel step read one, tasks of the same meeting
    // prepare the next panel step's batch in the other: its rows in packing tasks of kPackRows,
    // each regrouped strip in a task of its own.
    double* gram = out.gram.data();
    PanelBuffers buffers[2];
    for (PanelBuffers& buf : buffers) buf.runs.resize(grid.n_strips);
    const auto rows_of = [&](const Step& st) { return batches[st.first].last - batches[st.first].first; };
    const auto n_prepare = [&](const Step& st) { return (rows_of(st) + kPackRows - 1) / kPackRows + grid.n_strips; };
    const auto prepare = [&](const Step& st, std::size_t t, PanelBuffers& buf) {
        const Batch& b = batches[st.first];
        const std::size_t n_pack = (rows_of(st) + kPackRows - 1) / kPackRows;
        if (t < n_pack) {
            const std::size_t lo = t * kPackRows, hi = std::min(rows_of(st), lo + kPackRows);
            pack_rows(rows, b, ldp, lo, hi, buf.panel());
        } else if (b.runs_of[t - n_pack]) {
            regroup_strip(rows, b, grid, t - n_pack, buf.runs[t - n_pack]);
        }
    };
    if (steps[0].panel) {
        buffers[0].resize(rows_of(steps[0]), ldp);
        par::for_each_index(n_prepare(steps[0]), [&](std::size_t t) { prepare(steps[0], t, buffers[0]); });
    }
    for (std::size_t u = 0; u < steps.size(); ++u) {
        const Step& st = steps[u];
        const PanelBuffers& buf = buffers[u % 2];
        const Step* next = u + 1 < steps.size() && steps[u + 1].panel ? &steps[u + 1] : nullptr;
        std::size_t n_next = 0;
        if (next) {
            buffers[(u + 1) % 2].resize(rows_of(*next), ldp);
            n_next = n_prepare(*next);
        }
        // A run of batches that all take pairs goes tile by tile; a panel batch by its tile runs.
        const auto runs = st.panel ? tile_runs(batches[st.first], grid) : std::vector<std::pair<std::size_t, std::size_t>>{};
        const std::size_t n_work = st.panel ? runs.size() : grid.tiles.size();
        par::for_each_index(n_work + n_next, [&](std::size_t t) {
            if (t >= n_work) {
                prepare(*next, t - n_work, buffers[(u + 1) % 2]);
                return;
            }
            if (!st.panel) {
                const auto [i, j] = grid.tiles[t];
                for (std::size_t b = st.first; b < st.last; ++b) sparse_tile(rows, batches[b], grid, i, j, gram);
                return;
            }
            const Batch& batch = batches[st.first];
            const auto [first, last] = runs[t];
            const auto [i, j] = grid.tiles[first];
            const Mode m = batch.mode[first];
            if (m == Mode::panel)
                add_panel_tile(buf.runs[i], buf.panel(), ldp, grid.lo(j), grid.hi(j), i == j, gram, d);
            else if (m == Mode::dense)
                dense_tiles(buf.panel(), ldp, batch, grid, i, j, j + (last - first), gram);
            else
                sparse_tile(rows, batch, grid, i, j, gram);
        });
    }
}

}  // namespace mirel::kernels

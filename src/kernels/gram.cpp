#include "kernels/gram.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

namespace mirel::kernels {

namespace {

// Submatrix rows in compressed form: row r holds entries [ends[r − 1], ends[r]) (0 for r = 0),
// sorted by column, equal columns in entry order. Cells without a selected entry are left out.
// `plain[r]` is set when row r has no repeated column and only finite values, the rows whose
// products may be formed on a dense panel (below).
struct Rows {
    std::vector<std::size_t> ends;
    std::vector<std::uint32_t> cols;
    std::vector<double> vals;
    std::vector<std::uint8_t> plain;

    std::size_t size() const { return ends.size(); }
    std::size_t begin(std::size_t r) const { return r == 0 ? 0 : ends[r - 1]; }
};

// Stable, so that entries sharing a column keep their order and the sums their bits. Rows come
// out of the chunk unsorted only when sub_map reorders the vars, so this is the rare path.
void sort_row(Rows& acc, std::size_t start) {
    std::vector<std::pair<std::uint32_t, double>> row;
    row.reserve(acc.cols.size() - start);
    for (std::size_t p = start; p < acc.cols.size(); ++p) row.emplace_back(acc.cols[p], acc.vals[p]);
    std::ranges::stable_sort(row, {}, &std::pair<std::uint32_t, double>::first);
    for (std::size_t p = start; p < acc.cols.size(); ++p) std::tie(acc.cols[p], acc.vals[p]) = row[p - start];
}

Rows collect_rows(const ChunkView& view, std::span<const std::int32_t> sub_map, const Scaling& scaling) {
    auto parts = view.fold_cells([] { return Rows{}; },
                                 [&](Rows& acc, std::size_t, const CellBuffer& buf) {
                                     const std::size_t start = acc.cols.size();
                                     bool sorted = true;
                                     for (const CellEntry& e : buf) {
                                         const std::int32_t c = sub_map[e.var];
                                         if (c < 0) continue;
                                         const auto col = static_cast<std::uint32_t>(c);
                                         if (acc.cols.size() > start && col < acc.cols.back()) sorted = false;
                                         acc.cols.push_back(col);
                                         acc.vals.push_back(scaling(e.value, col));
                                     }
                                     const std::size_t end = acc.cols.size();
                                     if (end == start) return;
                                     if (!sorted) sort_row(acc, start);
                                     bool plain = std::isfinite(acc.vals[start]);
                                     for (std::size_t p = start + 1; plain && p < end; ++p)
                                         plain = acc.cols[p] != acc.cols[p - 1] && std::isfinite(acc.vals[p]);
                                     acc.ends.push_back(end);
                                     acc.plain.push_back(plain);
                                 });
    if (parts.size() == 1) return std::move(parts[0]);

    Rows all;
    std::size_t n_rows = 0, nnz = 0;
    for (const Rows& p : parts) {
        n_rows += p.size();
        nnz += p.cols.size();
    }
    all.ends.reserve(n_rows);
    all.plain.reserve(n_rows);
    all.cols.reserve(nnz);
    all.vals.reserve(nnz);
    for (const Rows& p : parts) {
        const std::size_t base = all.cols.size();
        for (std::size_t e : p.ends) all.ends.push_back(base + e);
        all.plain.insert(all.plain.end(), p.plain.begin(), p.plain.end());
        all.cols.insert(all.cols.end(), p.cols.begin(), p.cols.end());
        all.vals.insert(all.vals.end(), p.vals.begin(), p.vals.end());
    }
    return all;
}

// Boundaries of at most `n_blocks` column blocks of about equal cost. An entry at position t of
// a row of length L starts L − t products, all written to gram row c_t: low columns start more
// products than high ones, so equal-width blocks would leave the last tasks idle.
std::vector<std::size_t> column_blocks(const Rows& rows, std::size_t d, std::size_t n_blocks) {
    std::vector<std::uint64_t> cost(d, 0);
    for (std::size_t r = 0, begin = 0; r < rows.size(); begin = rows.ends[r++])
        for (std::size_t p = begin; p < rows.ends[r]; ++p) cost[rows.cols[p]] += rows.ends[r] - p;
    const std::uint64_t total = std::accumulate(cost.begin(), cost.end(), std::uint64_t{0});

    std::vector<std::size_t> bounds{0};
    std::uint64_t cum = 0;
    for (std::size_t i = 1; i < d; ++i) {
        cum += cost[i - 1];
        if (bounds.size() < n_blocks && cum * n_blocks >= total * bounds.size()) bounds.push_back(i);
    }
    bounds.push_back(d);
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    return bounds;
}

// ---- the products ----------------------------------------------------------------------
//
// The rows are taken in batches and the gram rows in tiles of kTileRows, both on a fixed grid
// that does not move with the block split. For each (batch, tile) one of two ways adds the
// batch's products into the tile's gram rows:
//  - sparse: entry by entry, g[c_p, c_q] += v_p·v_q for the pairs p ≤ q of each row in order,
//    as the products are defined; it costs what the pairs cost but scatters every update;
//  - dense: the batch's values laid out as zero-filled panels (batch rows × columns, a few MiB
//    per task, never the chunk), multiplied by a register-blocked kernel that forms the batch's
//    sum for each element and adds it once. It computes the zeros too, but runs about ten times
//    faster per product, which wins when the selected genes are stored in a good share of the
//    cells, as highly variable genes often are. Only rows without repeated columns and with
//    finite values go dense: a repeated column pairs with itself once only, and 0·∞ would turn
//    an infinite sum into NaN.
// The choice depends only on the batch and the tile, never on which task meets them, and each
// element receives its batches in order, so `gram` does not depend on the number of threads.

constexpr std::size_t kTileRows = 64;

// Rows per batch: up to 256, fewer for wide submatrices so that a batch's column panels (batch
// rows × d doubles per task) stay near 4 MiB. Depends on d alone, never on the thread count.
std::size_t batch_rows(std::size_t d) {
    return std::clamp<std::size_t>((std::size_t{1} << 19) / std::max<std::size_t>(d, 1), 32, 256);
}

// Dense products per sparse product in the same CPU time, measured on this kernel (AVX-512,
// 2000 columns): a (batch, tile) goes dense when its pairs cost more than the dense panel, which
// happens once about a quarter of the entries of the tile's columns are stored.
constexpr double kDenseGain = 10.0;

// The register block of the dense kernel: MR gram rows × NR gram columns, NR a multiple of the
// vector width, sized so that the accumulators take half the vector registers (8 × 16 of
// AVX-512's 32 zmm; 4 × 8 of AVX2's 16 ymm). GCC's vector types (also understood by Clang) keep
// them in registers; plain arrays of doubles left GCC spilling them at half the speed.
#if defined(__AVX512F__)
constexpr std::size_t kLanes = 8, MR = 8, NR = 16;
#else
constexpr std::size_t kLanes = 4, MR = 4, NR = 8;
#endif
using Lanes = double __attribute__((vector_size(kLanes * sizeof(double))));
constexpr std::size_t NV = NR / kLanes;

std::size_t round_up(std::size_t x, std::size_t m) { return (x + m - 1) / m * m; }

struct Batch {
    std::size_t first, last;  // rows [first, last)
};

// Whether the products of a batch whose entries lie in gram rows [lo, lo + kTileRows) are formed
// dense. Every task that meets (batch, tile) decides the same from the same counts.
bool dense_tile(const Rows& rows, const Batch& batch, std::size_t tile_lo, std::size_t d) {
    const std::size_t tile_hi = std::min(d, tile_lo + kTileRows);
    double pairs = 0.0;
    for (std::size_t r = batch.first; r < batch.last; ++r) {
        if (!rows.plain[r]) return false;
        const std::uint32_t* c = rows.cols.data() + rows.begin(r);
        const std::size_t len = rows.ends[r] - rows.begin(r);
        const std::size_t p0 = std::lower_bound(c, c + len, tile_lo) - c;
        const std::size_t p1 = std::lower_bound(c + p0, c + len, tile_hi) - c;
        // Σ_{p0 ≤ p < p1} (len − p): the pairs started by the entries in the tile.
        const double m = static_cast<double>(p1 - p0);
        pairs += m * static_cast<double>(len) - m * (static_cast<double>(p0 + p1) - 1.0) / 2.0;
    }
    const double area = static_cast<double>(batch.last - batch.first) * static_cast<double>(tile_hi - tile_lo) *
                        static_cast<double>(d - tile_lo);
    return pairs * kDenseGain >= area;
}

// Pairs of the batch's rows with c_p in [a_lo, a_hi), added entry by entry.
void sparse_update(const Rows& rows, const Batch& batch, std::size_t d, std::size_t a_lo, std::size_t a_hi,
                   double* gram) {
    for (std::size_t r = batch.first; r < batch.last; ++r) {
        const std::size_t begin = rows.begin(r);
        const std::uint32_t* c = rows.cols.data() + begin;
        const double* v = rows.vals.data() + begin;
        const std::size_t len = rows.ends[r] - begin;
        for (std::size_t p = std::lower_bound(c, c + len, a_lo) - c; p < len && c[p] < a_hi; ++p) {
            const double vp = v[p];
            double* g = gram + static_cast<std::size_t>(c[p]) * d;
            for (std::size_t q = p; q < len; ++q) g[c[q]] += vp * v[q];
        }
    }
}

// The batch's values in columns [lo, hi) as zero-filled panels of W columns, each panel row-major
// (batch row × W), panels one after the other: the order the dense kernel reads them in.
template <std::size_t W>
void pack(const Rows& rows, const Batch& batch, std::size_t lo, std::size_t hi, std::vector<double>& out) {
    const std::size_t k = batch.last - batch.first;
    out.assign(round_up(hi - lo, W) * k, 0.0);
    for (std::size_t r = batch.first; r < batch.last; ++r) {
        const std::size_t begin = rows.begin(r);
        const std::uint32_t* c = rows.cols.data() + begin;
        const double* v = rows.vals.data() + begin;
        const std::size_t len = rows.ends[r] - begin;
        const std::size_t i = r - batch.first;
        for (std::size_t p = std::lower_bound(c, c + len, lo) - c; p < len && c[p] < hi; ++p) {
            const std::size_t j = c[p] - lo;
            out[(j / W) * k * W + i * W + j % W] = v[p];
        }
    }
}

// acc = Σ_i x[i]ᵀ y[i] over the k rows of an MR-wide and an NR-wide panel, summed in row order.
void micro_kernel(std::size_t k, const double* __restrict x, const double* __restrict y, double (&out)[MR][NR]) {
    Lanes acc[MR][NV] = {};
    for (std::size_t i = 0; i < k; ++i, x += MR, y += NR) {
        Lanes yv[NV];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < NV; ++j) std::memcpy(&yv[j], y + j * kLanes, sizeof(Lanes));
#pragma GCC unroll 16
        for (std::size_t a = 0; a < MR; ++a) {
            const double xa = x[a];
#pragma GCC unroll 8
            for (std::size_t j = 0; j < NV; ++j) acc[a][j] += xa * yv[j];
        }
    }
    for (std::size_t a = 0; a < MR; ++a)
        for (std::size_t j = 0; j < NV; ++j) std::memcpy(&out[a][j * kLanes], &acc[a][j], sizeof(Lanes));
}

// One batch laid out for the dense kernel over the gram rows of a block and every column from
// the block on. Packed once per batch and block, then shared by all the block's dense tiles.
// Panels start on multiples of MR and NR, so a micro-block never straddles two panels.
struct Panels {
    std::size_t k = 0;
    std::size_t row_lo = 0, col_lo = 0;
    std::vector<double> rows, cols;

    void pack_block(const Rows& src, const Batch& batch, std::size_t b, std::size_t e, std::size_t d) {
        k = batch.last - batch.first;
        row_lo = b / MR * MR;
        col_lo = b / NR * NR;
        pack<MR>(src, batch, row_lo, e, rows);
        pack<NR>(src, batch, col_lo, d, cols);
    }
};

// Gram rows [a_lo, a_hi) × columns [a_lo, d) of the batch's products from the packed panels;
// only elements on or above the diagonal are written, each by adding the batch's sum.
void dense_update(const Panels& p, std::size_t d, std::size_t a_lo, std::size_t a_hi, double* gram) {
    double acc[MR][NR];
    for (std::size_t j0 = a_lo / NR * NR; j0 < d; j0 += NR) {
        const double* y = p.cols.data() + (j0 - p.col_lo) * p.k;
        for (std::size_t i0 = a_lo / MR * MR; i0 < a_hi && i0 < j0 + NR; i0 += MR) {
            micro_kernel(p.k, p.rows.data() + (i0 - p.row_lo) * p.k, y, acc);
            for (std::size_t a = std::max(i0, a_lo); a < std::min(i0 + MR, a_hi); ++a) {
                double* g = gram + a * d;
                for (std::size_t b = std::max(j0, a); b < std::min(j0 + NR, d); ++b) g[b] += acc[a - i0][b - j0];
            }
        }
    }
}

}  // namespace

void gram_accumulate(const ChunkView& view, std::span<const std::int32_t> sub_map, const Scaling& scaling,
                     const GramOutputs& out) {
    const std::size_t d = out.colsum.size();
    const Rows rows = collect_rows(view, sub_map, scaling);

    for (std::size_t p = 0; p < rows.cols.size(); ++p) out.colsum[rows.cols[p]] += rows.vals[p];

    std::vector<Batch> batches;
    const std::size_t batch = batch_rows(d);
    for (std::size_t r = 0; r < rows.size(); r += batch) batches.push_back({r, std::min(rows.size(), r + batch)});
    const std::size_t n_tiles = (d + kTileRows - 1) / kTileRows;
    std::vector<std::uint8_t> dense(batches.size() * n_tiles);
    par::for_each_index(batches.size(), [&](std::size_t i) {
        for (std::size_t t = 0; t < n_tiles; ++t) dense[i * n_tiles + t] = dense_tile(rows, batches[i], t * kTileRows, d);
    });

    // Each task owns a range of gram rows, so no element is written by two tasks.
    const std::vector<std::size_t> bounds = column_blocks(rows, d, std::max<std::size_t>(1, 2 * par::n_workers()));
    par::for_each_index(bounds.size() - 1, [&](std::size_t blk) {
        const std::size_t b = bounds[blk], e = bounds[blk + 1];
        const std::size_t t_lo = b / kTileRows, t_hi = (e + kTileRows - 1) / kTileRows;
        Panels panels;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const std::uint8_t* dense_i = dense.data() + i * n_tiles;
            if (std::any_of(dense_i + t_lo, dense_i + t_hi, [](std::uint8_t x) { return x != 0; }))
                panels.pack_block(rows, batches[i], b, e, d);
            for (std::size_t t = t_lo; t < t_hi; ++t) {
                const std::size_t a_lo = std::max(b, t * kTileRows), a_hi = std::min(e, (t + 1) * kTileRows);
                if (dense_i[t])
                    dense_update(panels, d, a_lo, a_hi, out.gram.data());
                else
                    sparse_update(rows, batches[i], d, a_lo, a_hi, out.gram.data());
            }
        }
    });
}

}  // namespace mirel::kernels

#include "kernels/gram.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace mirel::kernels {

namespace {

// Submatrix rows in compressed form: row r holds entries [ends[r − 1], ends[r]) (0 for r = 0),
// sorted by column, equal columns in entry order. Cells without a selected entry are left out.
struct Rows {
    std::vector<std::size_t> ends;
    std::vector<std::uint32_t> cols;
    std::vector<double> vals;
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

Rows collect_rows(const ChunkView& view, std::span<const std::int32_t> sub_map, const Transform& transform) {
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
                                         acc.vals.push_back(transform(e.value, col));
                                     }
                                     if (acc.cols.size() == start) return;
                                     if (!sorted) sort_row(acc, start);
                                     acc.ends.push_back(acc.cols.size());
                                 });
    if (parts.size() == 1) return std::move(parts[0]);

    Rows all;
    std::size_t n_rows = 0, nnz = 0;
    for (const Rows& p : parts) {
        n_rows += p.ends.size();
        nnz += p.cols.size();
    }
    all.ends.reserve(n_rows);
    all.cols.reserve(nnz);
    all.vals.reserve(nnz);
    for (const Rows& p : parts) {
        const std::size_t base = all.cols.size();
        for (std::size_t e : p.ends) all.ends.push_back(base + e);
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
    std::size_t begin = 0;
    for (std::size_t end : rows.ends) {
        for (std::size_t p = begin; p < end; ++p) cost[rows.cols[p]] += end - p;
        begin = end;
    }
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

// Gram tiles sized to stay in a core's L2 cache (256 × 1024 doubles, 2 MiB): the products of one
// row land all over the upper triangle, so walking the rows once per tile turns main-memory
// misses into cache hits at the price of a few binary searches per row and tile.
constexpr std::size_t kTileRows = 256;
constexpr std::size_t kTileCols = 1024;

// Adds the products of gram rows [b, e). Every element (a, c) receives its products rows in
// order and, within a row, pairs in (p, q) order, exactly as one untiled walk would add them:
// the tiling changes no bit, and neither does the block split.
void accumulate_block(const Rows& rows, std::size_t d, std::size_t b, std::size_t e, double* gram) {
    for (std::size_t rb = b; rb < e; rb += kTileRows) {
        const std::size_t re = std::min(e, rb + kTileRows);
        for (std::size_t cb = rb; cb < d; cb += kTileCols) {
            const std::size_t ce = std::min(d, cb + kTileCols);
            std::size_t begin = 0;
            for (std::size_t end : rows.ends) {
                const std::uint32_t* c = rows.cols.data() + begin;
                const double* v = rows.vals.data() + begin;
                const std::size_t len = end - begin;
                begin = end;
                std::size_t p = std::lower_bound(c, c + len, rb) - c;
                if (p == len || c[p] >= re) continue;
                const std::size_t q0 = std::lower_bound(c + p, c + len, cb) - c;
                const std::size_t qe = std::lower_bound(c + q0, c + len, ce) - c;
                for (; p < len && c[p] < re; ++p) {
                    const double vp = v[p];
                    double* g = gram + static_cast<std::size_t>(c[p]) * d;
                    for (std::size_t q = std::max(p, q0); q < qe; ++q) g[c[q]] += vp * v[q];
                }
            }
        }
    }
}

}  // namespace

void gram_accumulate(const ChunkView& view, std::span<const std::int32_t> sub_map, const Transform& transform,
                     const GramOutputs& out) {
    const std::size_t d = out.colsum.size();
    const Rows rows = collect_rows(view, sub_map, transform);

    for (std::size_t p = 0; p < rows.cols.size(); ++p) out.colsum[rows.cols[p]] += rows.vals[p];

    // Each task owns a range of gram rows, so no element is written by two tasks.
    const std::vector<std::size_t> bounds = column_blocks(rows, d, std::max<std::size_t>(1, 2 * par::n_workers()));
    par::for_each_index(bounds.size() - 1, [&](std::size_t i) {
        accumulate_block(rows, d, bounds[i], bounds[i + 1], out.gram.data());
    });
}

}  // namespace mirel::kernels

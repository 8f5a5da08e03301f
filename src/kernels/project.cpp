#include "kernels/project.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "base/allocators.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "kernels/submatrix_row.hpp"

namespace mirel::kernels {

namespace {

// Eight doubles as one value, so that the sums below live in vector registers (as a plain
// array the compiler keeps them on the stack, loading and storing them for every entry).
typedef double Lanes __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 8;
constexpr std::size_t kMaxVectors = 8;  // vectors of sums kept in registers at once (64 scores)

// The loadings as the passes read them: each column's row copied to a whole number of
// vectors, aligned to the cache line and padded with zeros. A row's 50 loadings then lie on
// seven lines and are read as seven aligned vectors (read in place, at the stride of k
// doubles, most vectors would straddle two lines), and no lane reads past its row.
struct PaddedLoadings {
    std::size_t d, k, vectors;  // vectors = ⌈k / 8⌉ per row
    par::Vector<Lanes> rows;  // d × vectors

    PaddedLoadings(const Loadings& l, std::size_t d_) : d(d_), k(l.k), vectors((l.k + kLanes - 1) / kLanes) {
        rows.assign(d * vectors, Lanes{});
        for (std::size_t c = 0; c < d; ++c)
            std::memcpy(&rows[c * vectors], l.values.data() + c * k, k * sizeof(double));
    }
};

// Rows are scored in batches, column block by column block: the loadings of one block of
// kBlockCols columns (28 KiB for k = 50) stay in the first-level cache while every row of the
// batch adds its entries of that block, where a row scored alone reads the loadings of each of
// its entries from the second-level cache. A row's entries are taken in entry order, from
// where the last block stopped, as long as their columns are below the block's end; its sums
// are carried from block to block, so each adds its products in entry order from 0, whatever
// the blocks. That pays where columns ascend (genes in order, sub_map in order, the usual
// case); a row whose columns do not takes its entries in fewer, wider steps and reads its
// loadings as if scored alone.
constexpr std::size_t kBlockCols = 64;
// A batch is bounded both ways, so that a part's room for it stays small (every part of the
// chunk holds its own until the end of the call); a row longer than a batch is a batch alone.
constexpr std::size_t kBatchRows = 64;
constexpr std::size_t kBatchEntries = 8192;

struct RowBatch {
    std::vector<std::uint32_t> cols;
    std::vector<double> x;
    std::vector<std::size_t> ends;   // row r's entries are [ends[r − 1], ends[r])
    std::vector<std::size_t> slots;  // where row r's k scores go in the part's scores
    std::vector<std::size_t> cursor;
    std::vector<Lanes> sums;

    bool fits(std::size_t m) const {
        return ends.empty() || (ends.size() < kBatchRows && cols.size() + m <= kBatchEntries);
    }
    // Room for a whole batch, taken once, at the first row.
    void reserve() {
        if (cols.capacity() >= kBatchEntries) return;
        cols.reserve(kBatchEntries);
        x.reserve(kBatchEntries);
    }
};

// The batch's sums of the V vectors of columns from j0 (the last of them possibly padded),
// block by block; then the first `width` of them stored at each row's slot. Each row's sums
// are updated in registers over its entries of a block: their chains of additions are
// independent and overlap, where updating them in memory would make every entry wait for the
// stores of the one before.
template <std::size_t V>
void score_batch_group(RowBatch& b, const PaddedLoadings& pl, std::size_t j0, std::size_t width, double* scores) {
    const std::size_t n = b.ends.size();
    b.sums.assign(n * V, Lanes{});
    b.cursor.resize(n);
    for (std::size_t r = 0; r < n; ++r) b.cursor[r] = r == 0 ? 0 : b.ends[r - 1];
    const Lanes* w = pl.rows.data() + j0 / kLanes;
    const std::uint32_t* cols = b.cols.data();
    const double* x = b.x.data();
    for (std::size_t lo = 0; lo < pl.d; lo += kBlockCols) {
        const std::size_t hi = lo + kBlockCols;
        for (std::size_t r = 0; r < n; ++r) {
            std::size_t p = b.cursor[r];
            const std::size_t e = b.ends[r];
            if (p == e || cols[p] >= hi) continue;
            Lanes acc[V];
            std::memcpy(acc, &b.sums[r * V], sizeof acc);
            do {
                const Lanes* wc = w + cols[p] * pl.vectors;
                const double xp = x[p];
                for (std::size_t v = 0; v < V; ++v) acc[v] += wc[v] * xp;
            } while (++p < e && cols[p] < hi);
            std::memcpy(&b.sums[r * V], acc, sizeof acc);
            b.cursor[r] = p;
        }
    }
    for (std::size_t r = 0; r < n; ++r) std::memcpy(scores + b.slots[r] + j0, &b.sums[r * V], width * sizeof(double));
}

template <std::size_t... V>
void score_batch_block(std::size_t vectors, RowBatch& b, const PaddedLoadings& pl, std::size_t j0, std::size_t width,
                       double* scores, std::index_sequence<V...>) {
    MIREL_ASSERT(vectors >= 1 && vectors <= sizeof...(V));
    ((vectors == V + 1 ? score_batch_group<V + 1>(b, pl, j0, width, scores) : void()), ...);
}

// All k scores of the batch's rows, in groups of up to kMaxVectors vectors; the batch is left
// empty.
void score_batch(RowBatch& b, const PaddedLoadings& pl, double* scores) {
    if (b.ends.empty()) return;
    std::size_t j0 = 0;
    for (; j0 + kMaxVectors * kLanes <= pl.k; j0 += kMaxVectors * kLanes)
        score_batch_group<kMaxVectors>(b, pl, j0, kMaxVectors * kLanes, scores);
    if (j0 < pl.k)
        score_batch_block(pl.vectors - j0 / kLanes, b, pl, j0, pl.k - j0, scores,
                          std::make_index_sequence<kMaxVectors>{});
    b.cols.clear();
    b.x.clear();
    b.ends.clear();
    b.slots.clear();
}

// The scores of a part's kept cells, in chunk order: cell i's k sums at scores[i·k …]; the
// part's room for one cell's entries, and its batch of rows not yet scored.
struct Scores {
    std::vector<std::size_t> rows;
    std::vector<double> scores;
    SubmatrixRow row;
    RowBatch batch;
};

}  // namespace

void project(const ChunkView& view, std::span<const std::int32_t> sub_map, const Scaling& scaling,
             const Loadings& loadings, std::span<float> out) {
    const std::size_t k = loadings.k;
    if (k == 0) return;
    const std::size_t d = loadings.values.size() / k;
    const RowScaler scale(scaling, d);
    const PaddedLoadings pl(loadings, d);
    auto parts = view.fold_cells([] { return Scores{}; },
                                 [&](Scores& acc, std::size_t row, const CellBuffer& buf) {
                                     acc.rows.push_back(row);
                                     acc.scores.resize(acc.scores.size() + k);
                                     acc.row.select(buf, sub_map);
                                     const std::size_t m = acc.row.size;
                                     const std::uint32_t* cols = acc.row.cols.data();
                                     const float* values = acc.row.values.data();
                                     const std::size_t slot = acc.scores.size() - k;
                                     RowBatch& b = acc.batch;
                                     b.reserve();
                                     if (!b.fits(m)) score_batch(b, pl, acc.scores.data());
                                     const std::size_t n0 = b.cols.size();
                                     b.cols.insert(b.cols.end(), cols, cols + m);
                                     b.x.resize(n0 + m);
                                     scale(cols, values, m, b.x.data() + n0);
                                     b.ends.push_back(n0 + m);
                                     b.slots.push_back(slot);
                                 });
    par::for_each_index(parts.size(), [&](std::size_t p) { score_batch(parts[p].batch, pl, parts[p].scores.data()); });

    // Cells in chunk order, so rows shared by several cells add up in a fixed order.
    for (const Scores& part : parts)
        for (std::size_t i = 0; i < part.rows.size(); ++i) {
            float* o = out.data() + part.rows[i] * k;
            const double* s = part.scores.data() + i * k;
            for (std::size_t j = 0; j < k; ++j) o[j] += static_cast<float>(s[j]);
        }
}

}  // namespace mirel::kernels

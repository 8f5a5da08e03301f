#include "kernels/gene_stats.hpp"

#include <cstdint>
#include <vector>

#include "base/fastmath.hpp"

namespace mirel::kernels {

namespace {

// One table row of the four float64 sums, a 32-byte vector: an entry's four adds are then one
// vector load, add and store (each lane still adds in float64, in entry order, so the sums are
// bit-identical to four scalar adds). GCC's vector extension keeps this portable across ISAs.
using Row = double __attribute__((vector_size(32)));
static_assert(sizeof(Row) == 4 * sizeof(double));

struct StatsAcc {
    par::Vector<Row> table;             // n_vars rows: sum, sum of squares, of expm1, of expm1²
    par::Vector<std::uint8_t> count;    // entries per var, modulo 2^8
    par::Vector<std::uint32_t> wraps;   // times count wrapped round, per var
    std::vector<double> e;              // expm1 of the current cell's values
    std::vector<std::uint8_t> index;    // the current cell's count-table indices
};

// The terms an entry adds to its var's four sums, from its transformed value x (widened to
// float64) and y = expm1(x).
inline Row stat_terms(double x, double y) { return Row{x, x * x, y, y * y}; }
inline Row stat_terms(float x) { return stat_terms(x, fastmath::expm1(static_cast<double>(x))); }

}  // namespace

void gene_stats(const ChunkView& view, std::span<double> out) {
    const std::size_t n_vars = out.size() / kGeneStats;
    // A dense table per part: a stored entry costs one 32-byte row update and one counter
    // increment, with no sorting or hashing. Rows of 32 bytes (the count kept apart, as an
    // integer) make the table 640 kB for 20 000 vars, which stays in L2 and never straddles a
    // cache line. Counts are 8-bit with a carry per var, touched once in 256 increments: a
    // quarter of the cache footprint of 32-bit counters (20 kB, which stays in L1), yet exact
    // for any part. Counting in integers and converting at the merge gives the same float64 as
    // adding 1.0 per entry, as both are exact below 2^53.
    auto accs = view.fold_kept(
        [&] {
            return StatsAcc{par::Vector<Row>(n_vars, Row{0.0, 0.0, 0.0, 0.0}), par::Vector<std::uint8_t>(n_vars, 0),
                            par::Vector<std::uint32_t>(n_vars, 0), {}, {}};
        },
        [&](StatsAcc& acc, const KeptCell& cell, CellBuffer& buf) {
            const std::size_t m = buf.size();
            Row* t = acc.table.data();
            std::uint8_t* c = acc.count.data();
            std::uint32_t* w = acc.wraps.data();
            const CellEntry* b = buf.data();
            if (cell.likely_counts && m >= 2 * kCountTable) {
                // The entries' count-table indices first, in a loop that vectorises. A cell with
                // many values outside the table takes the general path, whose loops vectorise.
                acc.index.resize(m);
                std::uint8_t* index = acc.index.data();
                std::size_t misses = 0;
                for (std::size_t k = 0; k < m; ++k) {
                    const std::uint32_t i = ChunkView::count_index(b[k].value);
                    index[k] = static_cast<std::uint8_t>(i);
                    misses += i == kCountTable;
                }
                if (misses * 4 <= m) {
                    // Raw counts: the four sums' terms of each small count, once per cell. They
                    // are the values the general path computes, so the sums are the same bit for
                    // bit. The table is built in separate loops, so that the transform and expm1
                    // vectorise.
                    float x[kCountTable];
                    double y[kCountTable];
                    Row terms[kCountTable];
                    view.count_table(cell, x);
                    for (std::size_t i = 0; i < kCountTable; ++i) y[i] = fastmath::expm1(static_cast<double>(x[i]));
                    for (std::size_t i = 0; i < kCountTable; ++i) terms[i] = stat_terms(x[i], y[i]);
                    for (std::size_t k = 0; k < m; ++k) {
                        const std::size_t i = index[k];
                        const std::uint32_t v = b[k].var;
                        t[v] += i < kCountTable ? terms[i] : stat_terms(view.value(b[k].value, cell));
                        if (++c[v] == 0) [[unlikely]] ++w[v];
                    }
                    return;
                }
            }
            view.transform(cell, buf);
            // expm1 over the whole cell first, in a loop that vectorises.
            acc.e.resize(m);
            double* e = acc.e.data();
            for (std::size_t k = 0; k < m; ++k) e[k] = fastmath::expm1(static_cast<double>(b[k].value));
            for (std::size_t k = 0; k < m; ++k) {
                const std::uint32_t v = b[k].var;
                t[v] += stat_terms(b[k].value, e[k]);
                if (++c[v] == 0) [[unlikely]] ++w[v];
            }
        });
    // Each var takes the parts' sums in part order; vars are independent, so the merge runs in
    // parallel over ranges of vars with the same result as a sequential one.
    par::for_range(n_vars, 2048, [&](std::size_t lo, std::size_t hi) {
        for (const StatsAcc& acc : accs) {
            for (std::size_t j = lo; j < hi; ++j) {
                double* o = out.data() + kGeneStats * j;
                const Row& r = acc.table[j];
                o[kSum] += r[0];
                o[kSumSq] += r[1];
                o[kSumExpm1] += r[2];
                o[kSumExpm1Sq] += r[3];
                o[kEntries] += static_cast<double>(std::uint64_t{acc.wraps[j]} << 8 | acc.count[j]);
            }
        }
    });
}

}  // namespace mirel::kernels

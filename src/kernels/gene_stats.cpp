#include "kernels/gene_stats.hpp"

#include <cstdint>
#include <cstring>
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
    std::vector<Row> table;             // n_vars rows: sum, sum of squares, of expm1, of expm1²
    std::vector<std::uint32_t> count;   // entries per var; a part holds far fewer than 2^32
    std::vector<double> e;              // expm1 of the current cell's values
};

}  // namespace

void gene_stats(const ChunkView& view, std::span<double> out) {
    const std::size_t n_vars = out.size() / kGeneStats;
    // A dense table per part: a stored entry costs one 32-byte row update and one counter
    // increment, with no sorting or hashing. Rows of 32 bytes (the count kept apart, as an
    // integer) make the table 640 kB for 20 000 vars, which stays in L2 and never straddles a
    // cache line; counting in integers and converting at the merge gives the same float64 as
    // adding 1.0 per entry, as both are exact below 2^53.
    auto accs = view.fold_cells(
        [&] { return StatsAcc{std::vector<Row>(n_vars, Row{0.0, 0.0, 0.0, 0.0}), std::vector<std::uint32_t>(n_vars, 0), {}}; },
        [](StatsAcc& acc, std::size_t, const CellBuffer& buf) {
            const std::size_t m = buf.size();
            // expm1 over the whole cell first, in a loop that vectorises.
            acc.e.resize(m);
            double* e = acc.e.data();
            const CellEntry* b = buf.data();
            for (std::size_t k = 0; k < m; ++k) e[k] = fastmath::expm1(static_cast<double>(b[k].value));
            Row* t = acc.table.data();
            std::uint32_t* c = acc.count.data();
            for (std::size_t k = 0; k < m; ++k) {
                const double x = b[k].value;
                const double y = e[k];
                const std::uint32_t v = b[k].var;
                t[v] += Row{x, x * x, y, y * y};
                ++c[v];
            }
        });
    for (const StatsAcc& acc : accs) {
        for (std::size_t j = 0; j < n_vars; ++j) {
            double* o = out.data() + kGeneStats * j;
            const Row& r = acc.table[j];
            o[kSum] += r[0];
            o[kSumSq] += r[1];
            o[kSumExpm1] += r[2];
            o[kSumExpm1Sq] += r[3];
            o[kEntries] += static_cast<double>(acc.count[j]);
        }
    }
}

}  // namespace mirel::kernels

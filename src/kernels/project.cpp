#include "kernels/project.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "kernels/submatrix_row.hpp"

namespace mirel::kernels {

namespace {

// The scores of a part's kept cells, in chunk order: cell i's k sums at scores[i·k …]; and the
// part's room for one cell's entries.
struct Scores {
    std::vector<std::size_t> rows;
    std::vector<double> scores;
    SubmatrixRow row;
    std::vector<double> x;
};

// Eight doubles as one value, so that the sums below live in vector registers (as a plain
// array the compiler keeps them on the stack, loading and storing them for every entry).
typedef double Lanes __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 8;
constexpr std::size_t kMaxVectors = 8;  // sums kept in registers over one pass of a row

// The loadings as the passes read them: a row's scores are done in blocks of up to 64 columns,
// eight at a time, and the last k mod 8 columns come from a copy padded with zeros to eight
// per row, so that every load is a whole vector and no lane reads past its row.
struct PaddedLoadings {
    const double* w;
    std::size_t k, whole;  // whole = columns in full vectors
    std::vector<double> tail;  // d × 8

    PaddedLoadings(const Loadings& l, std::size_t d) : w(l.values.data()), k(l.k), whole(l.k / kLanes * kLanes) {
        if (whole == k) return;
        tail.assign(d * kLanes, 0.0);
        for (std::size_t c = 0; c < d; ++c)
            for (std::size_t j = whole; j < k; ++j) tail[c * kLanes + (j - whole)] = w[c * k + j];
    }
};

// s[j0 + j] = Σ_p w[cols[p], j0 + j] · x[p] for the columns of V whole vectors and, with TAIL,
// the padded tail; each sum adds its products in entry order from 0. All the sums of a block
// are updated by one pass over the row, each in a register of its own: their chains of
// additions are independent and overlap, where updating the sums in memory would make every
// entry wait for the stores of the one before.
template <std::size_t V, bool TAIL>
void add_scores(const std::uint32_t* cols, const double* x, std::size_t m, const PaddedLoadings& pl, std::size_t j0,
                double* s) {
    Lanes acc[V + TAIL] = {};
    for (std::size_t p = 0; p < m; ++p) {
        const std::size_t c = cols[p];
        const double* wc = pl.w + c * pl.k + j0;
        const double xp = x[p];
        for (std::size_t v = 0; v < V; ++v) {
            Lanes l;
            std::memcpy(&l, wc + kLanes * v, sizeof l);
            acc[v] += l * xp;
        }
        if constexpr (TAIL) {
            Lanes l;
            std::memcpy(&l, pl.tail.data() + c * kLanes, sizeof l);
            acc[V] += l * xp;
        }
    }
    std::memcpy(s + j0, acc, V * sizeof(Lanes));
    if constexpr (TAIL) std::memcpy(s + j0 + V * kLanes, &acc[V], (pl.k - pl.whole) * sizeof(double));
}

template <bool TAIL, std::size_t... V>
void add_block(std::size_t vectors, const std::uint32_t* cols, const double* x, std::size_t m,
               const PaddedLoadings& pl, std::size_t j0, double* s, std::index_sequence<V...>) {
    ((vectors == V ? add_scores<V, TAIL>(cols, x, m, pl, j0, s) : void()), ...);
}

// All k scores of one row.
void row_scores(const std::uint32_t* cols, const double* x, std::size_t m, const PaddedLoadings& pl, double* s) {
    std::size_t j0 = 0;
    for (; j0 + kMaxVectors * kLanes <= pl.whole; j0 += kMaxVectors * kLanes)
        add_scores<kMaxVectors, false>(cols, x, m, pl, j0, s);
    const std::size_t vectors = (pl.whole - j0) / kLanes;
    if (pl.whole < pl.k)
        add_block<true>(vectors, cols, x, m, pl, j0, s, std::make_index_sequence<kMaxVectors>{});
    else if (vectors > 0)
        add_block<false>(vectors, cols, x, m, pl, j0, s, std::make_index_sequence<kMaxVectors>{});
}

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
                                     acc.x.resize(m);
                                     scale(acc.row.cols.data(), acc.row.values.data(), m, acc.x.data());
                                     row_scores(acc.row.cols.data(), acc.x.data(), m, pl,
                                                acc.scores.data() + acc.scores.size() - k);
                                 });

    // Cells in chunk order, so rows shared by several cells add up in a fixed order.
    for (const Scores& part : parts)
        for (std::size_t i = 0; i < part.rows.size(); ++i) {
            float* o = out.data() + part.rows[i] * k;
            const double* s = part.scores.data() + i * k;
            for (std::size_t j = 0; j < k; ++j) o[j] += static_cast<float>(s[j]);
        }
}

}  // namespace mirel::kernels

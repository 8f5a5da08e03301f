#include "knn/exact.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <numeric>
#include <vector>

#if defined(__AVX2__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "base/parallel.hpp"
#include "knn/product.hpp"

namespace mirel::knn {

namespace {

// Ids i, i+1, …: the rows are already one contiguous block of the matrix and need no copy (the
// tiles of the exact search and of the regrouped inverted file, the queries of exact blocks).
bool consecutive(const std::uint32_t* ids, std::size_t n) {
    for (std::size_t j = 1; j < n; ++j)
        if (ids[j] != ids[0] + j) return false;
    return true;
}

// The rows `ids` of x, contiguous: a pointer into x when they already are, else a copy in buf.
const float* rows_of(const RowMatrix& x, const std::uint32_t* ids, std::size_t n, float* buf) {
    if (consecutive(ids, n)) return x.row(ids[0]);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(x.row(ids[i]), x.d, buf + i * x.d);
    return buf;
}

// The squared distances of one group of candidates from their products g, into s, and the bit
// mask of those below `worst`: s = (‖c‖² + ‖q‖²) − 2·g, kept where it is above 0 and 0 otherwise
// (negative rounding), and the largest finite float where it is NaN (or +∞). A row holding a NaN must
// rank after every real neighbour: it then only fills a row that has no finite candidate left,
// and never displaces one. 2·g is formed as g + g (exact) and no operation is fused, so every
// lane rounds as the scalar tail does. The group's products are reset to 0 on the way,
// ready for the next tile's product, which adds into the buffer.
constexpr float kNanDistance = std::numeric_limits<float>::max();

// min then max, as the vector instructions compute them (each returns its second operand when
// the first is NaN or the two compare equal): NaN and +∞ become kNanDistance, then anything not
// above 0 becomes 0. Two operations, the cost of the plain clamp at 0.
float clamped(float v) {
    const float t = v < kNanDistance ? v : kNanDistance;
    return t > 0.0f ? t : 0.0f;
}

#if defined(__AVX512F__)
constexpr std::size_t kGroup = 16;
std::uint32_t group_below(float* g, const float* cn, float qn, float worst, float* s) {
    const __m512 p = _mm512_loadu_ps(g);
    const __m512 v = _mm512_sub_ps(_mm512_add_ps(_mm512_loadu_ps(cn), _mm512_set1_ps(qn)), _mm512_add_ps(p, p));
    const __m512 c = _mm512_max_ps(_mm512_min_ps(v, _mm512_set1_ps(kNanDistance)), _mm512_setzero_ps());
    _mm512_storeu_ps(s, c);
    _mm512_storeu_ps(g, _mm512_setzero_ps());
    return _mm512_cmp_ps_mask(c, _mm512_set1_ps(worst), _CMP_LT_OQ);
}
#elif defined(__AVX2__)
constexpr std::size_t kGroup = 8;
std::uint32_t group_below(float* g, const float* cn, float qn, float worst, float* s) {
    const __m256 p = _mm256_loadu_ps(g);
    const __m256 v = _mm256_sub_ps(_mm256_add_ps(_mm256_loadu_ps(cn), _mm256_set1_ps(qn)), _mm256_add_ps(p, p));
    const __m256 c = _mm256_max_ps(_mm256_min_ps(v, _mm256_set1_ps(kNanDistance)), _mm256_setzero_ps());
    _mm256_storeu_ps(s, c);
    _mm256_storeu_ps(g, _mm256_setzero_ps());
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(c, _mm256_set1_ps(worst), _CMP_LT_OQ)));
}
#else
constexpr std::size_t kGroup = 8;
std::uint32_t group_below(float* g, const float* cn, float qn, float worst, float* s) {
    std::uint32_t mask = 0;
    for (std::size_t l = 0; l < kGroup; ++l) {
        s[l] = clamped((cn[l] + qn) - (g[l] + g[l]));
        g[l] = 0.0f;
        mask |= static_cast<std::uint32_t>(s[l] < worst) << l;
    }
    return mask;
}
#endif

// One query's row g of a tile product, offered to the query's top k in candidate order (and
// left zeroed). Once a row is warm almost no candidate beats its k-th distance, so candidates
// are screened a SIMD group at a time and only the ones below the k-th distance reach the
// ordered scalar offer, which checks again against the k-th distance as it moves. The offers,
// and so the result, are exactly those of a plain loop over the candidates.
// One tile of candidates: t ids and their squared norms.
struct Tile {
    const std::uint32_t* ids;
    const float* norms;
    std::size_t t;
};

// One query's running result: its squared norm, its own id (kMissing when it has none among
// the candidates) and its k sorted entries.
struct QueryRow {
    float norm;
    std::uint32_t self;
    float* dist;
    std::uint32_t* idx;
    std::size_t k;
};

void scan_row(float* g, const Tile& tile, const QueryRow& q) {
    const float* cn = tile.norms;
    const std::uint32_t* ids = tile.ids;
    const std::size_t t = tile.t, k = q.k;
    const float qn = q.norm;
    const std::uint32_t self = q.self;
    float* dist = q.dist;
    std::uint32_t* idx = q.idx;
    float worst = dist[k - 1];
    float s[kGroup];
    const auto offer = [&](float sj, std::uint32_t id) {
        if (sj < worst && id != self) {
            insert_topk(dist, idx, k, sj, id);  // a candidate list holds every id once
            worst = dist[k - 1];
        }
    };
    std::size_t j0 = 0;
    for (; j0 + kGroup <= t; j0 += kGroup) {
        for (std::uint32_t m = group_below(g + j0, cn + j0, qn, worst, s); m != 0; m &= m - 1) {
            const auto l = static_cast<std::size_t>(std::countr_zero(m));
            offer(s[l], ids[j0 + l]);
        }
    }
    for (std::size_t j = j0; j < t; ++j) {
        const float v = (cn[j] + qn) - (g[j] + g[j]);
        g[j] = 0.0f;
        offer(clamped(v), ids[j]);
    }
}

// Queries of matrix q against the candidate runs of matrix c; `exclude_self` when q and c are
// one matrix and a row is not its own neighbour.
struct BlockSearch {
    const Points& q;
    std::span<const std::uint32_t> queries;
    const Points& c;
    Runs runs;
    bool exclude_self;
};

void search(const BlockSearch& s, const TopRows& out, SearchScratch& sc) {
    const Points& q = s.q;
    const Points& c = s.c;
    const std::span<const std::uint32_t> queries = s.queries;
    const Runs runs = s.runs;
    const std::size_t k = out.k;
    const std::size_t nq = queries.size(), d = q.x.d;
    std::size_t tile = 0;
    for (const auto& run : runs) tile = std::max(tile, std::min(kTileRows, run.size()));
    if (nq == 0 || tile == 0 || k == 0) return;
    sc.queries.resize(std::max(sc.queries.size(), nq * d));
    sc.tile.resize(std::max(sc.tile.size(), tile * d));
    sc.query_norms.resize(std::max(sc.query_norms.size(), nq));
    sc.tile_norms.resize(std::max(sc.tile_norms.size(), tile));
    sc.product.resize(std::max(sc.product.size(), nq * tile), 0.0f);  // zero: see scan_row
    float* g = sc.product.data();
    float* qn = sc.query_norms.data();
    float* cn = sc.tile_norms.data();

    const float* qrows = rows_of(q.x, queries.data(), nq, sc.queries.data());
    for (std::size_t i = 0; i < nq; ++i) qn[i] = q.norms[queries[i]];

    for (const auto& run : runs) {
        for (std::size_t t0 = 0; t0 < run.size(); t0 += kTileRows) {
            const std::size_t t = std::min(kTileRows, run.size() - t0);
            const std::uint32_t* ids = run.data() + t0;
            const float* crows = rows_of(c.x, ids, t, sc.tile.data());
            for (std::size_t j = 0; j < t; ++j) cn[j] = c.norms[ids[j]];
            add_product_abt(qrows, nq, crows, t, d, g);
            const Tile tile{ids, cn, t};
            for (std::size_t i = 0; i < nq; ++i)
                scan_row(g + i * t, tile,
                         {qn[i], s.exclude_self ? queries[i] : kMissing, out.dist + i * k, out.idx + i * k, k});
        }
    }
}

}  // namespace

void search_block(const Points& data, std::span<const std::uint32_t> queries, Runs cands, const TopRows& out,
                  SearchScratch& scratch) {
    search({data, queries, data, cands, true}, out, scratch);
}

void search_block_ref(const Points& query, std::span<const std::uint32_t> queries, const Points& ref, Runs cands,
                      const TopRows& out, SearchScratch& scratch) {
    search({query, queries, ref, cands, false}, out, scratch);
}

void knn_brute(const Points& data, Working& out) {
    const std::size_t n = data.x.n;
    std::vector<std::uint32_t> all(n);
    std::iota(all.begin(), all.end(), 0u);
    const std::span<const std::uint32_t> runs[1] = {all};
    par::PerWorker<SearchScratch> scratch;
    par::for_each_block(n, kBlockRows, [&](std::size_t lo, std::size_t hi) {
        search_block(data, std::span(all).subspan(lo, hi - lo), runs, out.rows(lo), scratch.local());
    });
}

}  // namespace mirel::knn

#include "knn/knn.hpp"

#include <algorithm>
#include <numeric>

#include "base/parallel.hpp"
#include "knn/exact.hpp"
#include "knn/finalize.hpp"
#include "knn/ivf.hpp"
#include "knn/kmeans.hpp"
#include "knn/zero_width.hpp"

namespace mirel::knn {

namespace {

// Queries probe more lists than the graph search (32 against 20): there is no refinement
// to repair a neighbour that fell outside the probed lists.
constexpr std::size_t kProbeQuery = 32;

// Exact mode: one list holding every reference row, probed by every query. Its query blocks
// are spread over all workers; each block writes only its own rows.
void query_exact(const Points& ref, const Points& query, Working& out) {
    std::vector<std::uint32_t> all_ref(ref.x.n), all_query(query.x.n);
    std::iota(all_ref.begin(), all_ref.end(), 0u);
    std::iota(all_query.begin(), all_query.end(), 0u);
    const std::span<const std::uint32_t> runs[1] = {all_ref};
    par::PerWorker<SearchScratch> scratch;
    par::for_each_block(query.x.n, kBlockRows, [&](std::size_t lo, std::size_t hi) {
        search_block_ref(query, std::span(all_query).subspan(lo, hi - lo), ref, runs, out.rows(lo), scratch.local());
    });
}

// Inverted-file mode: reference rows regrouped by list, query rows taken list by list (their
// rows gathered per block); results come back in query list order and are moved to the
// queries' rows with reference ids restored.
void query_ivf(const Points& ref, const Points& query, std::uint64_t seed, Working& out) {
    const std::size_t n_lists = n_lists_for(ref.x.n);
    const std::size_t n_probe = std::min(n_lists, kProbeQuery);
    const std::size_t k = out.k;
    const std::vector<float> centroids = kmeans(ref.x, n_lists, seed);
    const std::vector<std::uint32_t> probes = probe_lists(centroids, n_lists, ref.x.d, n_probe);
    const std::vector<std::uint32_t> placement = nearby_order(probes, n_lists, n_probe);
    const ListOrder rorder = list_order(assign(ref.x, centroids, n_lists), n_lists, placement);
    const ListOrder qorder = list_order(assign(query.x, centroids, n_lists), n_lists, placement);
    const Regrouped rg = regroup(ref, rorder);

    Working wq(query.x.n, k);
    search_lists({query, qorder.perm, qorder, rg.points(), rorder, probes, n_probe, false}, wq);
    par::for_range(query.x.n, 2048, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p) {
            const std::uint32_t item = qorder.perm[p];
            for (std::size_t e = 0; e < k; ++e) {
                const std::uint32_t id = wq.idx_row(p)[e];
                out.idx_row(item)[e] = id == kMissing ? kMissing : rorder.perm[id];
            }
        }
    });
}

}  // namespace

KnnGraph knn_query(const RowMatrix& ref, const RowMatrix& query, std::uint32_t k, std::optional<bool> exact,
                   std::uint64_t seed) {
    const std::size_t nq = query.n;
    const std::size_t k_eff = nq == 0 ? 0 : std::min<std::size_t>(k, ref.n);
    if (k_eff == 0) return KnnGraph{{}, {}, nq, 0};
    reserve_result(nq, ref.n, k_eff);
    if (query.d == 0) return zero_width(nq, k_eff, false);

    const std::vector<float> ref_norms = squared_norms(ref), query_norms = squared_norms(query);
    const Points r{ref, ref_norms}, q{query, query_norms};
    Working work(nq, k_eff);
    const double pairs = static_cast<double>(nq) * static_cast<double>(ref.n);
    if (exact.value_or(pairs <= kExactMaxPairs))
        query_exact(r, q, work);
    else
        query_ivf(r, q, seed, work);
    std::vector<float>().swap(work.dist);
    return finalize(query, ref, std::move(work.idx), k_eff);
}

}  // namespace mirel::knn

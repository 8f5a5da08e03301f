/*
 * Checks the arguments of a Harmony call and builds its State. Cells are reordered so that each
 * covariate-0 level is one contiguous block of positions, and per-level member lists, sizes and
 * proportions are built. Each cell's pair of levels is numbered for every pair of covariates, and
 * rows are normalised before k-means seeds the centroids. validate runs first, and its first
 * failing check is the returned message. build_pairs reads the reordered s.batch through
 * State::level, so it must run after s.batch is filled.
 */
#include "harmony/state.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <string>
#include <unordered_map>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "harmony/kmeans_init.hpp"
#include "harmony/products.hpp"

namespace mirel::harmony {

namespace {

// An allocation of count elements whose count came from a product of caller numbers.
std::size_t alloc_size(std::initializer_list<std::size_t> factors) {
    const auto size = checked_product(factors);
    // A product that overflows size_t is reported as an allocation failure instead of wrapping to
    // a small size.
    if (!size) throw std::bad_alloc();
    return *size;
}

std::optional<std::string> validate(std::span<const float> z, std::size_t n, std::size_t d,
                                    std::span<const std::uint32_t> batch, std::span<const std::uint32_t> levels,
                                    const Params& p) {
    const auto nd = checked_product({n, d});
    if (n < 2 || d < 1 || !nd || *nd != z.size()) return "z must be a non-empty N × d matrix";
    const std::size_t n_cov = levels.size();
    const auto cn = checked_product({n_cov, n});
    if (n_cov < 1 || !cn || *cn != batch.size()) return "batch must hold one row of N level ids per covariate";
    if (p.n_clusters < 2 || p.n_clusters > n) return "n_clusters must be in [2, N]";
    std::size_t b = 0;
    for (std::uint32_t l : levels) b += l;  // at most len(levels)·(2³² − 1): no overflow
    if (p.theta.size() != b || (p.lamb && p.lamb->size() != b))
        return "theta/lambda must have one value per batch level";
    if (!(p.block_size > 0.0 && p.block_size <= 1.0 && p.sigma > 0.0))
        return "block_size must be in (0, 1] and sigma positive";
    if (p.max_iter_harmony < 1) return "max_iter_harmony must be >= 1";
    // Level ids are global: covariate j owns [first, first + levels[j]); e.g. levels {3, 2} gives
    // covariate 0 ids 0–2 and covariate 1 ids 3–4.
    std::size_t first = 0;
    for (std::size_t j = 0; j < n_cov; ++j) {
        const std::size_t end = first + levels[j];
        const std::uint32_t* row = batch.data() + j * n;
        for (std::size_t i = 0; i < n; ++i)
            if (row[i] < first || row[i] >= end) return "batch ids of covariate " + std::to_string(j) + " out of range";
        first = end;
    }
    return std::nullopt;
}

struct PairHash {
    std::size_t operator()(std::uint64_t key) const { return static_cast<std::size_t>(splitmix64_mix(key)); }
};

// Ids of the distinct level pairs of every pair of covariates, numbered by first appearance
// in position order.
void build_pairs(State& s) {
    // With one covariate n_pairs is 0 and pair_ids stays empty.
    s.n_pairs = s.n_cov * (s.n_cov - 1) / 2;
    if (s.n_cov < 2) return;
    s.pair_ids.resize(alloc_size({s.n, s.n_pairs}));
    std::unordered_map<std::uint64_t, std::uint32_t, PairHash> ids;
    std::size_t slot = 0;
    for (std::size_t p = 0; p < s.n; ++p)
        for (std::size_t j1 = 0; j1 < s.n_cov; ++j1)
            for (std::size_t j2 = j1 + 1; j2 < s.n_cov; ++j2) {
                const std::uint32_t b1 = s.level(j1, p), b2 = s.level(j2, p);
                // Each id fits in 32 bits, so b1 in the high half and b2 in the low half give
                // every ordered level pair its own key.
                const std::uint64_t key = (static_cast<std::uint64_t>(b1) << 32) | b2;
                // The proposed id is the next unused one; a key already seen keeps its earlier id,
                // so ids follow first appearance.
                auto [it, fresh] = ids.try_emplace(key, static_cast<std::uint32_t>(s.pair_keys.size()));
                if (fresh) {
                    MIREL_ASSERT(s.pair_keys.size() < UINT32_MAX);
                    s.pair_keys.emplace_back(b1, b2);
                }
                // Row p of pair_ids lists the covariate pairs in (j1, j2) order, n_pairs entries
                // per position.
                s.pair_ids[slot++] = it->second;
            }
}

}  // namespace

Expected<State> make_state(std::span<const float> z, std::size_t n, std::size_t d, std::span<const std::uint32_t> batch,
                           std::span<const std::uint32_t> levels, const Params& params) {
    if (auto message = validate(z, n, d, batch, levels, params)) return fail(std::move(*message));

    State s(params, params.seed);
    s.n = n;
    s.d = d;
    s.k = params.n_clusters;
    s.n_cov = levels.size();
    s.b = params.theta.size();
    // The per-cluster tables (K × B masses, B × K × d level sums and coefficients) must be
    // addressable before any of them is sized; products of caller numbers are never wrapped.
    alloc_size({s.k, s.b, d});

    for (std::size_t j = 0; j < s.n_cov; ++j) s.level_cov.insert(s.level_cov.end(), levels[j], j);

    // Covariate-0 order makes each of its levels one contiguous block of rows.
    s.order.resize(n);
    std::iota(s.order.begin(), s.order.end(), std::size_t{0});
    // The first N batch values are covariate 0, so this sorts by its level; stability keeps input
    // order within a level, making the order deterministic.
    std::stable_sort(s.order.begin(), s.order.end(),
                     [&](std::size_t a, std::size_t c) { return batch[a] < batch[c]; });
    s.z_orig.resize(n * d);
    par::for_range(n, 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p)
            std::copy_n(z.data() + s.order[p] * d, d, s.z_orig.data() + p * d);
    });
    s.batch.resize(s.n_cov * n);
    for (std::size_t j = 0; j < s.n_cov; ++j)
        for (std::size_t p = 0; p < n; ++p) s.batch[j * n + p] = batch[j * n + s.order[p]];

    s.level_members.resize(s.b);
    for (std::size_t j = 0; j < s.n_cov; ++j)
        for (std::size_t p = 0; p < n; ++p) s.level_members[s.level(j, p)].push_back(p);
    s.level_range.resize(s.b);
    s.level_size.resize(s.b);
    s.batch_prop.resize(s.b);
    for (std::size_t l = 0; l < s.b; ++l) {
        const auto& members = s.level_members[l];
        // A level with no cells keeps an empty optional range.
        if (s.level_cov[l] == 0 && !members.empty()) s.level_range[l] = Range{members.front(), members.back() + 1};
        s.level_size[l] = static_cast<double>(members.size());
        s.batch_prop[l] = s.level_size[l] / static_cast<double>(n);
    }
    build_pairs(s);

    s.z_cos.resize(n * d);
    normalize_rows(s.z_cos, s.z_orig, d);
    // The centroids come from s.rng, so they depend on the seed; kmeans_init does not normalise
    // them, hence the next line.
    s.y = kmeans_init(s.rng, s.z_cos, n, d, s.k);
    normalize_rows(s.y, s.y, d);
    // Correction starts from the normalised input rows.
    s.z_corr = s.z_cos;
    const std::size_t nk = alloc_size({n, s.k});
    s.r.assign(nk, 0.0f);
    s.dist.assign(nk, 0.0f);
    s.row_terms.assign(alloc_size({n, 2}), 0.0);
    s.sigma.assign(s.k, params.sigma);
    return s;
}

}  // namespace mirel::harmony

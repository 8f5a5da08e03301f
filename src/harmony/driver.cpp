#include <algorithm>
#include <cmath>

#include "base/blas_threads.hpp"
#include "base/parallel.hpp"
#include "harmony/clustering.hpp"
#include "harmony/correction.hpp"
#include "harmony/harmony.hpp"
#include "harmony/products.hpp"

namespace mirel::harmony {

namespace {

// The outer loop stops when the objective fell by less than epsilon relative to the previous
// value; a rise never counts, and neither does a non-finite value.
bool converged(const std::vector<double>& obj, double epsilon) {
    const std::size_t l = obj.size();
    if (l < 2) return false;
    const double old_v = obj[l - 2], new_v = obj[l - 1];
    if (!std::isfinite(old_v) || !std::isfinite(new_v)) return false;
    if (old_v == 0.0) return new_v == 0.0;
    const double q = (old_v - new_v) / std::fabs(old_v);
    return q >= 0.0 && epsilon > q;
}

bool all_finite(std::span<const float> v) {
    const std::size_t chunks = (v.size() + 65535) / 65536;
    const auto ok = par::map_index<std::uint8_t>(chunks, [&](std::size_t c) -> std::uint8_t {
        const std::size_t end = std::min(v.size(), (c + 1) * 65536);
        for (std::size_t i = c * 65536; i < end; ++i)
            if (!std::isfinite(v[i])) return 0;
        return 1;
    });
    return std::all_of(ok.begin(), ok.end(), [](std::uint8_t x) { return x != 0; });
}

// Rows of a position-ordered matrix put back in input order.
std::vector<float> to_input_order(const State& s, std::span<const float> m, std::size_t width) {
    std::vector<float> out(m.size());
    par::for_range(s.n, 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p)
            std::copy_n(m.data() + p * width, width, out.data() + s.order[p] * width);
    });
    return out;
}

}  // namespace

Expected<Result> harmony(std::span<const float> z, std::size_t n, std::size_t d, std::span<const std::uint32_t> batch,
                         std::span<const std::uint32_t> levels, const Params& params) {
    // The products run as row tiles on the pool, which already occupies every worker.
    blas_on_calling_thread();
    auto built = make_state(z, n, d, batch, levels, params);
    if (!built) return fail(std::move(built.error()));
    State& s = *built;

    assign(s);
    compute_objective(s);
    s.objective_harmony.push_back(s.objective_kmeans.back());

    bool done = false;
    for (std::uint32_t it = 0; it < params.max_iter_harmony && !done; ++it) {
        if (it > 0) {
            normalize_rows(s.z_cos, s.z_corr, d);
            assign(s);
        }
        clustering_phase(s);
        moe_correct_ridge(s);
        done = converged(s.objective_harmony, params.epsilon_harmony);
    }

    if (!all_finite(s.z_corr)) return fail("Harmony produced non-finite coordinates");

    // The working matrices are done with: free them before the results are laid out.
    for (std::vector<float>* m : {&s.z_orig, &s.z_cos}) std::vector<float>().swap(*m);
    decltype(s.dist)().swap(s.dist);
    Result out;
    out.z_corr = to_input_order(s, s.z_corr, d);
    std::vector<float>().swap(s.z_corr);
    out.r = to_input_order(s, s.r, s.k);
    out.y = std::move(s.y);
    out.objective_harmony = std::move(s.objective_harmony);
    out.objective_kmeans = std::move(s.objective_kmeans);
    out.kmeans_rounds = std::move(s.kmeans_rounds);
    out.converged = done;
    out.n = n;
    out.d = d;
    out.k = s.k;
    return out;
}

}  // namespace mirel::harmony

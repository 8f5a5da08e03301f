#include "harmony/correction.hpp"

#include <algorithm>
#include <new>

#include "base/checked.hpp"
#include "base/error.hpp"
#include "base/parallel.hpp"
#include "deseq/linalg.hpp"
#include "harmony/products.hpp"

namespace mirel::harmony {

namespace {

constexpr std::size_t kChunk = 4096;

std::size_t n_chunks(std::size_t n) { return (n + kChunk - 1) / kChunk; }

std::size_t alloc_size(std::initializer_list<std::size_t> factors) {
    const auto size = checked_product(factors);
    if (!size) throw std::bad_alloc();
    return *size;
}

// `size` sums over the cells: each chunk of positions adds its cells into a vector of its own
// (`add(sums, first, last)`, positions in order), and the chunks' vectors are added in chunk
// order, so the sums do not depend on the thread count.
template <class Add>
std::vector<double> chunked_sums(const State& s, std::size_t size, Add add) {
    const std::vector<std::vector<double>> parts =
        par::map_index<std::vector<double>>(n_chunks(s.n), [&](std::size_t ch) {
            std::vector<double> part(size, 0.0);
            add(part.data(), ch * kChunk, std::min(s.n, (ch + 1) * kChunk));
            return part;
        });
    std::vector<double> total(size, 0.0);
    for (const auto& part : parts)
        for (std::size_t i = 0; i < size; ++i) total[i] += part[i];
    return total;
}

// M[q][k]: the cluster mass of the cells of each level pair (q a pair id).
std::vector<double> pair_masses(const State& s) {
    const std::size_t k = s.k;
    return chunked_sums(s, alloc_size({s.pair_keys.size(), k}), [&](double* sums, std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            const float* r = s.r.data() + p * k;
            for (std::size_t q = 0; q < s.n_pairs; ++q) {
                double* m = sums + std::size_t{s.pair_ids[p * s.n_pairs + q]} * k;
                for (std::size_t c = 0; c < k; ++c) m[c] += r[c];
            }
        }
    });
}

// Σ_p r[p][c] for every cluster c. One pass over r serves every cluster that needs its whole
// mass, where a pass per cluster would read all of r each time.
std::vector<double> cluster_masses(const State& s) {
    const std::size_t k = s.k;
    return chunked_sums(s, k, [&](double* sums, std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            const float* r = s.r.data() + p * k;
            for (std::size_t c = 0; c < k; ++c) sums[c] += r[c];
        }
    });
}

// Σ r[p][c] and Σ r[p][c]·z_orig[p] over the cells for which `counts(p)` holds.
template <class Counts>
std::pair<double, std::vector<double>> intercept_sums(const State& s, std::size_t c, Counts counts) {
    using Part = std::pair<double, std::vector<double>>;
    const std::size_t d = s.d;
    const std::vector<Part> parts = par::map_index<Part>(n_chunks(s.n), [&](std::size_t ch) {
        Part part{0.0, std::vector<double>(d, 0.0)};
        const std::size_t end = std::min(s.n, (ch + 1) * kChunk);
        for (std::size_t p = ch * kChunk; p < end; ++p) {
            if (!counts(p)) continue;
            const double w = s.r[p * s.k + c];
            part.first += w;
            const float* z = s.z_orig.data() + p * d;
            for (std::size_t j = 0; j < d; ++j) part.second[j] += w * static_cast<double>(z[j]);
        }
        return part;
    });
    Part total{0.0, std::vector<double>(d, 0.0)};
    for (const Part& part : parts) {
        total.first += part.first;
        for (std::size_t j = 0; j < d; ++j) total.second[j] += part.second[j];
    }
    return total;
}

}  // namespace

LevelRows level_rows(const State& s, std::span<const float> matrix, std::size_t width, std::size_t level) {
    if (const auto& range = s.level_range[level])
        return {{}, matrix.subspan(range->first * width, (range->last - range->first) * width)};
    const auto& members = s.level_members[level];
    LevelRows out;
    out.gathered.resize(members.size() * width);
    par::for_range(members.size(), 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            std::copy_n(matrix.data() + members[i] * width, width, out.gathered.data() + i * width);
    });
    out.rows = out.gathered;
    return out;
}

void moe_correct_ridge(State& s) {
    const std::size_t k = s.k, d = s.d, b = s.b;
    const std::size_t kd = alloc_size({k, d});
    const std::size_t bkd = alloc_size({b, k, d});

    // Per-level weighted sums S[l] = R_lᵀ·Z_l. A covariate-0 level's rows are one contiguous
    // block; the members of any other level are gathered a slice at a time inside the product,
    // so no copy of a whole level's rows is ever held.
    std::vector<float> sums(bkd, 0.0f);
    for (std::size_t l = 0; l < b; ++l) {
        const std::size_t n_l = s.level_members[l].size();
        if (n_l == 0) continue;
        const std::span<float> sl = std::span<float>(sums).subspan(l * kd, kd);
        if (s.level_range[l]) {
            gemm_atb(sl, level_rows(s, s.r, k, l).rows, level_rows(s, s.z_orig, d, l).rows, k, d, n_l);
        } else {
            gemm_atb_rows(sl, s.r, s.z_orig, s.level_members[l], k, d);
        }
    }
    const std::vector<double> pair_m = s.n_cov >= 2 ? pair_masses(s) : std::vector<double>{};

    std::vector<float> coef(bkd, 0.0f);
    std::vector<std::uint8_t> active(b);
    std::vector<std::size_t> col(b);
    std::vector<std::size_t> above(s.n_cov);
    std::vector<std::size_t> act;
    std::vector<double> all_mass;  // every cluster's mass, computed once when first needed
    for (std::size_t c = 0; c < k; ++c) {
        // Levels with a share of the cluster above the cutoff, in covariates that have two or
        // more of them (one level alone is confounded with the intercept).
        std::fill(above.begin(), above.end(), std::size_t{0});
        for (std::size_t l = 0; l < b; ++l)
            if (s.o[c * b + l] / s.level_size[l] > s.params.batch_prop_cutoff) ++above[s.level_cov[l]];
        if (std::none_of(above.begin(), above.end(), [](std::size_t a) { return a >= 2; })) continue;
        act.clear();
        for (std::size_t l = 0; l < b; ++l) {
            active[l] = s.o[c * b + l] / s.level_size[l] > s.params.batch_prop_cutoff && above[s.level_cov[l]] >= 2;
            if (active[l]) {
                col[l] = 1 + act.size();
                act.push_back(l);
            }
        }
        const std::size_t ns = 1 + act.size();
        std::vector<double> a(ns * ns, 0.0);
        for (std::size_t l : act) {
            const double o = s.o[c * b + l];
            a[col[l]] = a[col[l] * ns] = a[col[l] * ns + col[l]] = o;
        }
        if (s.n_cov >= 2)
            for (std::size_t q = 0; q < s.pair_keys.size(); ++q) {
                const auto [b1, b2] = s.pair_keys[q];
                if (!active[b1] || !active[b2]) continue;
                a[col[b1] * ns + col[b2]] += pair_m[q * k + c];
                a[col[b2] * ns + col[b1]] += pair_m[q * k + c];
            }

        // The intercept covers the cells with at least one active level.
        double mass = 0.0;
        std::vector<double> h0(d, 0.0);
        const auto add_sums = [&](std::size_t l) {
            const float* sl = sums.data() + l * kd + c * d;
            for (std::size_t j = 0; j < d; ++j) h0[j] += static_cast<double>(sl[j]);
        };
        if (s.n_cov == 1) {
            for (std::size_t l : act) {
                mass += s.o[c * b + l];
                add_sums(l);
            }
        } else {
            std::optional<std::size_t> full;
            for (std::size_t j = 0, first = 0; j < s.n_cov && !full; ++j) {
                std::size_t count = 0, n_levels = 0;
                for (std::size_t l = first; l < b && s.level_cov[l] == j; ++l, ++n_levels) count += active[l];
                if (count == n_levels) full = first;
                first += n_levels;
            }
            if (full) {
                // Every cell has one level of that covariate, all active: every cell counts.
                if (all_mass.empty()) all_mass = cluster_masses(s);
                mass = all_mass[c];
                for (std::size_t l = *full; l < b && s.level_cov[l] == s.level_cov[*full]; ++l) add_sums(l);
            } else {
                auto [m, h] = intercept_sums(s, c, [&](std::size_t p) {
                    for (std::size_t j = 0; j < s.n_cov; ++j)
                        if (active[s.level(j, p)]) return true;
                    return false;
                });
                mass = m;
                h0 = std::move(h);
            }
        }
        a[0] = mass;

        for (std::size_t l : act)
            a[col[l] * ns + col[l]] += s.params.lamb ? (*s.params.lamb)[l] : s.params.alpha * s.e[c * b + l];

        const auto lu = deseq::Lu::create(std::move(a), ns);
        if (!lu) continue;  // singular: this cluster stays uncorrected this time
        const std::vector<double> g = lu->inverse();
        for (std::size_t i = 0; i < ns; ++i) {
            float* dst = i == 0 ? s.y.data() + c * d : coef.data() + act[i - 1] * kd + c * d;
            for (std::size_t j = 0; j < d; ++j) {
                double w = g[i * ns] * h0[j];
                for (std::size_t l : act) w += g[i * ns + col[l]] * static_cast<double>(sums[l * kd + c * d + j]);
                dst[j] = static_cast<float>(w);
            }
        }
    }

    s.z_corr = s.z_orig;
    for (std::size_t l = 0; l < b; ++l) {
        const std::size_t n_l = s.level_members[l].size();
        if (n_l == 0) continue;
        const std::span<const float> cl = std::span<const float>(coef).subspan(l * kd, kd);
        if (const auto& range = s.level_range[l]) {
            gemm_sub_ab(std::span<float>(s.z_corr).subspan(range->first * d, n_l * d), level_rows(s, s.r, k, l).rows,
                        cl, n_l, d, k);
        } else {
            gemm_sub_ab_rows(s.z_corr, s.r, cl, s.level_members[l], d, k);  // −R_l·C_l, row by row
        }
    }
    normalize_rows(s.y, s.y, d);
}

}  // namespace mirel::harmony

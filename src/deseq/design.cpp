/*
 * Builds the per-call model data. Design::create checks X, inverts XᵀX by LU, then precomputes the
 * least-squares pseudo-inverse, the hat matrix and groups of samples with identical rows, which
 * per-gene fits reuse. size_factors computes median-of-ratios normalisation in parallel over genes
 * and then over samples. sort_total and median_inplace are the median helpers it relies on.
 */
#include "deseq/design.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/checked.hpp"
#include "base/ordering.hpp"
#include "base/parallel.hpp"
#include "deseq/linalg.hpp"

namespace mirel::deseq {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

void sort_total(std::span<double> v) {
    std::sort(v.begin(), v.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
}

double median_inplace(std::span<double> v) {
    if (v.empty()) return kNaN;
    sort_total(v);
    const std::size_t n = v.size();
    // With four values the result is the mean of v[1] and v[2]; with five it is v[2].
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

Expected<Design> Design::create(std::vector<double> x, std::size_t n_samples, std::size_t n_coefs) {
    // checked_product catches an overflowing n_samples·n_coefs, which would otherwise make the
    // length check meaningless.
    const auto len = checked_product({n_samples, n_coefs});
    if (n_coefs == 0 || !len || x.size() != *len) return fail("model matrix must be (n_samples, n_coefs)");
    const std::size_t m = n_samples, p = n_coefs;
    const std::vector<double> ones(m, 1.0);
    // Unit weights make xtwx return plain XᵀX. x is row-major with one row per sample.
    auto lu = Lu::create(xtwx(x, m, p, ones), p);
    if (!lu) return fail("the model matrix is not full rank, so the model cannot be fit as specified");
    const std::vector<double> inv = lu->inverse();

    Design d;
    d.n_samples = m;
    d.n_coefs = p;
    d.x_pinv.assign(p * m, 0.0);
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t j = 0; j < m; ++j) {
            double s = 0.0;
            // x_pinv[k, j] = Σ_l inv[k, l]·X[j, l], giving the p × m matrix (XᵀX)⁻¹Xᵀ.
            for (std::size_t l = 0; l < p; ++l) s += inv[k * p + l] * x[j * p + l];
            d.x_pinv[k * m + j] = s;
        }
    d.hat.assign(m * m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < m; ++j) {
            double s = 0.0;
            // hat[i, j] = Σ_k X[i, k]·x_pinv[k, j], giving the m × m projection onto the column
            // space of X.
            for (std::size_t k = 0; k < p; ++k) s += x[i * p + k] * d.x_pinv[k * m + j];
            d.hat[i * m + j] = s;
        }

    // Groups are numbered by their first sample: rows A, B, A get groups 0, 1, 0 and n_groups 2.
    constexpr std::size_t kUnassigned = std::numeric_limits<std::size_t>::max();
    d.group.assign(m, kUnassigned);
    for (std::size_t i = 0; i < m; ++i) {
        if (d.group[i] != kUnassigned) continue;
        d.group[i] = d.n_groups;
        for (std::size_t j = i + 1; j < m; ++j) {
            if (d.group[j] != kUnassigned) continue;
            bool same = true;
            // Rows match only when every entry is exactly equal.
            for (std::size_t k = 0; k < p && same; ++k) same = x[i * p + k] == x[j * p + k];
            if (same) d.group[j] = d.n_groups;
        }
        ++d.n_groups;
    }
    std::vector<std::size_t> count(d.n_groups, 0);
    for (std::size_t g : d.group) ++count[g];
    d.group_size.resize(m);
    for (std::size_t i = 0; i < m; ++i) d.group_size[i] = count[d.group[i]];
    // x is moved in last, because every step above reads it.
    d.x = std::move(x);
    return d;
}

std::vector<std::uint8_t> Design::n_or_more(double threshold) const {
    std::vector<std::uint8_t> out(n_samples);
    // For threshold 3 and group sizes 2 and 3 the flags are 0 and 1.
    for (std::size_t i = 0; i < n_samples; ++i) out[i] = threshold <= static_cast<double>(group_size[i]);
    return out;
}

Expected<std::vector<double>> size_factors(std::span<const double> counts, std::size_t n_genes,
                                           std::size_t n_samples, bool poscounts) {
    const std::size_t m = n_samples;
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> log_geo(n_genes);
    // Each gene writes only its own log_geo slot, so ranges of genes can run concurrently.
    par::for_range(n_genes, 256, [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) {
            const double* y = counts.data() + g * m;
            double s = -0.0;
            bool any = false;
            for (std::size_t j = 0; j < m; ++j) {
                if (poscounts) {
                    if (y[j] > 0.0) {
                        s += std::log(y[j]);
                        any = true;
                    }
                } else {
                    // In "ratio" mode a zero count adds ln 0 = −∞, which makes the gene unusable.
                    s += std::log(y[j]);
                }
            }
            // Zeros still count in the denominator: counts 4, 0, 16 give (ln 4 + ln 16)/3 = ln 4.
            // A gene with no positive count gets −∞.
            log_geo[g] = (poscounts && !any) ? -inf : s / static_cast<double>(m);
        }
    });
    if (std::none_of(log_geo.begin(), log_geo.end(), [](double l) { return std::isfinite(l); }))
        return fail("every gene contains at least one zero, cannot compute log geometric means; use "
                    "sf_type=\"poscounts\"");

    std::vector<double> sf(m);
    par::for_each_index(m, [&](std::size_t j) {
        std::vector<double> r;
        for (std::size_t g = 0; g < n_genes; ++g) {
            const double y = counts[g * m + j];
            // Each sample's ratios use only genes with a finite geometric mean and a positive
            // count in that sample.
            if (std::isfinite(log_geo[g]) && y > 0.0) r.push_back(std::log(y) - log_geo[g]);
        }
        // With no usable ratio, the median is NaN, and so is the factor; the check below rejects
        // it.
        sf[j] = std::exp(median_inplace(r));
    });
    if (poscounts) {
        // Rescales the factors to a geometric mean of 1: factors 4 and 1 become 2 and 0.5.
        double s = -0.0;
        for (double f : sf) s += std::log(f);
        const double geo = std::exp(s / static_cast<double>(m));
        for (double& f : sf) f /= geo;
    }
    // Rejects NaN, infinite and zero factors.
    for (double f : sf)
        if (!(std::isfinite(f) && f > 0.0)) return fail("a sample has no positive counts in genes usable for size factors");
    return sf;
}

}  // namespace mirel::deseq

/*
 * Runs the whole per-gene fit. deseq() checks the counts and designs, takes or computes size
 * factors, drops all-zero genes, and has fit_genes produce dispersions and coefficients for the
 * rest. It then writes those results into NaN-filled arrays with one slot per gene, and optionally
 * fits the reduced model for a likelihood-ratio test. Next it computes Cook's distances and
 * replaces counts whose distance passes an F quantile, refitting only the affected genes with the
 * same TrendCache and Messages. The likelihood-ratio statistics are formed last, from whichever
 * deviances the final pass left.
 */
#include "deseq/driver.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include "base/checked.hpp"
#include "base/parallel.hpp"
#include "deseq/coefficients.hpp"
#include "deseq/cooks.hpp"
#include "deseq/fit_genes.hpp"

namespace mirel::deseq {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Per gene: the mean and sample variance of the size-factor-normalised counts, and whether every
// raw count is zero.
struct Means {
    std::vector<double> mean, var;
    std::vector<std::uint8_t> all_zero;
};

Means base_means(std::span<const double> counts, std::size_t n_genes, std::span<const double> sf) {
    const std::size_t m = sf.size();
    Means r{std::vector<double>(n_genes), std::vector<double>(n_genes), std::vector<std::uint8_t>(n_genes)};
    // Each range of genes allocates its own q buffer and writes only its own genes' slots, so
    // ranges can run concurrently.
    par::for_range(n_genes, 512, [&](std::size_t begin, std::size_t end) {
        std::vector<double> q(m);
        for (std::size_t g = begin; g < end; ++g) {
            const double* y = counts.data() + g * m;
            double s = 0.0;
            bool zero = true;
            for (std::size_t j = 0; j < m; ++j) {
                q[j] = y[j] / sf[j];
                s += q[j];
                zero = zero && y[j] == 0.0;
            }
            const double mean = s / static_cast<double>(m);
            double ss = 0.0;
            for (double v : q) ss += (v - mean) * (v - mean);
            r.mean[g] = mean;
            // The m − 1 denominator is positive because deseq() has already required m > p ≥ 1.
            r.var[g] = ss / static_cast<double>(m - 1);
            r.all_zero[g] = zero;
        }
    });
    return r;
}

// Shortest decimal that reads back to v, without a trailing ".0".
std::string shortest(double v) {
    char buf[64];
    // std::to_chars without a format yields the shortest round-tripping form, so 3.0 prints as
    // "3".
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::vector<double> sized(std::size_t n, std::size_t k, double fill) {
    // Throws std::bad_alloc when n·k overflows or fits_in_memory rejects it, rather than returning
    // an error.
    const auto total = checked_product({n, k});
    if (!total || !fits_in_memory(*total, sizeof(double))) throw std::bad_alloc();
    return std::vector<double>(*total, fill);
}

// Writes one fit pass into the per-gene arrays at the genes' positions.
void scatter(Fit& f, const Stage& s, std::span<const std::size_t> genes, std::size_t p) {
    for (std::size_t i = 0; i < genes.size(); ++i) {
        const std::size_t g = genes[i];
        f.disp_gene_est[g] = s.disp_gene_est[i];
        f.disp_gene_iter[g] = s.disp_gene_iter[i];
        f.disp_fit[g] = s.disp_fit[i];
        f.disp_map[g] = s.disp_map[i];
        f.dispersion[g] = s.dispersion[i];
        f.disp_outlier[g] = s.disp_outlier[i];
        const BetaFit& b = s.betas[i];
        // Coefficients are fitted on the natural-log scale and reported in log2 units: a β of ln 4
        // ≈ 1.386 becomes 2. The covariance scales by the square, ln2².
        for (std::size_t k = 0; k < p; ++k) f.beta[g * p + k] = b.beta[k] / kLn2;
        for (std::size_t k = 0; k < p * p; ++k) f.beta_cov[g * p * p + k] = b.beta_cov[k] / (kLn2 * kLn2);
        f.beta_conv[g] = b.converged;
        f.beta_iter[g] = static_cast<double>(b.iterations);
        f.deviance[g] = b.deviance;
    }
}

void reduced_fits(Fit& f, std::span<const std::size_t> genes, std::span<const double> counts, const Design& reduced,
                  const FitOptions& o) {
    // Computed once, because it depends only on the reduced design.
    const bool icept = intercept_only(reduced);
    const std::size_t m = reduced.n_samples;
    par::for_each_index(genes.size(), [&](std::size_t i) {
        const std::size_t g = genes[i];
        // Uses the full model's final dispersion, so the caller must have scattered the stage into
        // f.dispersion first.
        const ReducedFit r = reduced_fit(counts.subspan(g * m, m), f.size_factors, reduced, icept, f.dispersion[g], o);
        f.deviance_reduced[g] = r.deviance;
        f.beta_conv_reduced[g] = r.converged;
    });
}

}  // namespace

Expected<Fit> deseq(const DeseqInput& in) {
    const Design& d = in.full;
    const FitOptions& o = in.options;
    const std::size_t m = d.n_samples, p = d.n_coefs, n = in.n_genes;
    if (in.reduced && (in.reduced->n_samples != m || in.reduced->n_coefs >= p))
        return fail("the reduced design must have the same samples and fewer coefficients than the full design");
    const auto len = checked_product({n, m});
    if (!len || in.counts.size() != *len) return fail("counts must be (n_genes, n_samples)");
    // The negated test also rejects NaN, because every comparison with NaN is false.
    for (double v : in.counts)
        if (!(v >= 0.0 && std::isfinite(v) && v == std::trunc(v))) return fail("counts must be non-negative integers");
    // The gene-wise moments start divides by m − p, so at least one residual degree of freedom is
    // needed.
    if (m <= p)
        return fail("the number of samples and the number of model coefficients are equal, i.e., there are no "
                    "replicates to estimate the dispersion");

    Fit f;
    if (in.size_factors) {
        if (in.size_factors->size() != m) return fail("size_factors must have one value per sample");
        f.size_factors.assign(in.size_factors->begin(), in.size_factors->end());
    } else {
        auto sf = size_factors(in.counts, n, m, in.poscounts);
        if (!sf) return fail(std::move(sf.error()));
        f.size_factors = std::move(*sf);
    }
    // Mean of 1/sf, used by the gene-wise moments estimate. For size factors 0.5 and 2 it is (2 +
    // 0.5)/2 = 1.25.
    double xim = -0.0;
    for (double s : f.size_factors) xim += 1.0 / s;
    xim /= static_cast<double>(m);

    Means means = base_means(in.counts, n, f.size_factors);
    std::vector<std::size_t> genes;
    // Genes whose raw counts are all zero are never fitted and keep NaN in every per-gene output.
    for (std::size_t g = 0; g < n; ++g)
        if (!means.all_zero[g]) genes.push_back(g);
    if (genes.empty()) return fail("all genes have zero counts");

    TrendCache cache;
    Messages messages;
    const Stage first = fit_genes(genes, FitInput{in.counts, f.size_factors, d, o, xim, means.mean, cache, messages});
    f.messages = messages.take();
    // Dereferences the trend that the first fit_genes call stored in cache.
    const Trend trend = *cache.trend;

    // Results are stored at the original gene index, and a gene that is never written stays NaN or
    // 0.
    f.disp_gene_est = sized(n, 1, kNaN);
    f.disp_gene_iter = sized(n, 1, kNaN);
    f.disp_fit = sized(n, 1, kNaN);
    f.disp_map = sized(n, 1, kNaN);
    f.dispersion = sized(n, 1, kNaN);
    f.disp_outlier.assign(n, 0);
    f.beta = sized(n, p, kNaN);
    f.beta_cov = sized(n, p * p, kNaN);
    f.beta_conv.assign(n, 0);
    f.beta_iter = sized(n, 1, kNaN);
    f.deviance = sized(n, 1, kNaN);
    f.cooks = sized(n, m, kNaN);
    f.max_cooks = sized(n, 1, kNaN);
    f.replace.assign(n, 0);
    scatter(f, first, genes, p);

    if (in.reduced) {
        f.has_reduced = true;
        f.deviance_reduced = sized(n, 1, kNaN);
        f.beta_conv_reduced.assign(n, 0);
        reduced_fits(f, genes, in.counts, *in.reduced, o);
    }

    // Cook's distances come from the first-pass fits, and each gene writes only its own row of
    // f.cooks.
    par::for_each_index(genes.size(), [&](std::size_t i) {
        const std::size_t g = genes[i];
        cooks_row(in.counts.subspan(g * m, m), f.size_factors, first.betas[i], d,
                  std::span<double>(f.cooks).subspan(g * m, m));
    });
    // Only samples in design groups of at least three count towards the maximum distance.
    const std::vector<std::uint8_t> three = d.n_or_more(3.0);
    for (std::size_t g : genes) f.max_cooks[g] = max_cooks(std::span<const double>(f.cooks).subspan(g * m, m), three);

    const std::vector<std::uint8_t> replaceable = d.n_or_more(o.min_replicates_for_replace);
    if (std::any_of(replaceable.begin(), replaceable.end(), [](std::uint8_t r) { return r != 0; })) {
        // A distance is an outlier above the 0.99 quantile of F(p, m − p).
        const double cutoff = f_quantile(0.99, static_cast<double>(p), static_cast<double>(m - p));
        std::vector<double> rc(in.counts.begin(), in.counts.end());
        std::size_t replaced = 0;
        for (std::size_t g : genes) {
            const double* c = f.cooks.data() + g * m;
            // A gene is flagged when any sample passes the cutoff, but only replaceable samples
            // have their counts changed.
            if (!std::any_of(c, c + m, [&](double v) { return v > cutoff; })) continue;
            f.replace[g] = 1;
            ++replaced;
            std::vector<double> q(m);
            for (std::size_t j = 0; j < m; ++j) q[j] = in.counts[g * m + j] / f.size_factors[j];
            // The replacement is the 20% trimmed mean of the normalised counts, scaled back by the
            // sample's size factor and truncated. For t = 10.7 and sf = 1.5 it is trunc(16.05) =
            // 16.
            const double t = trimmed_mean(q, 0.2);
            for (std::size_t j = 0; j < m; ++j)
                if (replaceable[j] && c[j] > cutoff) rc[g * m + j] = std::trunc(f.size_factors[j] * t);
        }
        if (replaced > 0) {
            // Replacement can turn a gene all-zero, so the means and zero flags are recomputed
            // from the replaced counts.
            means = base_means(rc, n, f.size_factors);
            std::vector<std::size_t> refit, new_zero;
            for (std::size_t g = 0; g < n; ++g)
                if (f.replace[g]) (means.all_zero[g] ? new_zero : refit).push_back(g);
            if (!refit.empty()) {
                f.messages.push_back("replacing outliers and refitting for " + std::to_string(replaced) +
                                     " genes (min_replicates_for_replace = " + shortest(o.min_replicates_for_replace) +
                                     ")");
                const Stage second =
                    fit_genes(refit, FitInput{rc, f.size_factors, d, o, xim, means.mean, cache, messages});
                scatter(f, second, refit, p);
                if (in.reduced) reduced_fits(f, refit, rc, *in.reduced, o);
                // Genes that became all-zero keep their first-pass dispersions, but their
                // coefficients and deviances are cleared.
                for (std::size_t g : new_zero) {
                    for (std::size_t k = 0; k < p; ++k) f.beta[g * p + k] = kNaN;
                    f.deviance[g] = kNaN;
                    if (in.reduced) f.deviance_reduced[g] = kNaN;
                }
                // When every sample is replaceable, no first-pass distance can still stand as a
                // maximum. Otherwise replaceable samples are zeroed before the maximum is retaken
                // over f.cooks, which still holds first-pass distances.
                if (std::all_of(replaceable.begin(), replaceable.end(), [](std::uint8_t r) { return r != 0; })) {
                    std::fill(f.max_cooks.begin(), f.max_cooks.end(), kNaN);
                } else {
                    std::vector<double> row(m);
                    for (std::size_t g = 0; g < n; ++g) {
                        if (means.all_zero[g]) {
                            f.max_cooks[g] = kNaN;
                            continue;
                        }
                        for (std::size_t j = 0; j < m; ++j) row[j] = replaceable[j] ? 0.0 : f.cooks[g * m + j];
                        f.max_cooks[g] = max_cooks(row, three);
                    }
                }
            }
        }
        f.base_mean = std::move(means.mean);
        f.base_var = std::move(means.var);
        f.all_zero = std::move(means.all_zero);
        // replace_counts is set only when some sample is replaceable.
        f.replace_counts = std::move(rc);
    } else {
        f.base_mean = std::move(means.mean);
        f.base_var = std::move(means.var);
        f.all_zero = std::move(means.all_zero);
    }

    if (in.reduced) {
        // The degrees of freedom are the number of coefficients the reduced model drops.
        const double df = static_cast<double>(p - in.reduced->n_coefs);
        f.lrt_statistic = sized(n, 1, kNaN);
        f.lrt_pvalue = sized(n, 1, kNaN);
        for (std::size_t g = 0; g < n; ++g) {
            const double stat = f.deviance_reduced[g] - f.deviance[g];
            f.lrt_statistic[g] = stat;
            // A negative statistic is clamped to 0 for the p-value, and unfitted genes, whose
            // statistic is NaN, get a NaN p-value.
            f.lrt_pvalue[g] = std::isfinite(stat) ? chisq_upper(std::max(stat, 0.0), df) : kNaN;
        }
    }
    f.fit_type = trend.type;
    f.trend = trend.coefs;
    f.disp_prior_var = trend.prior_var;
    f.var_log_disp_ests = trend.var_log_disp;
    return f;
}

}  // namespace mirel::deseq

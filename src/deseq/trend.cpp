/*
 * Fits the curve of gene-wise dispersion against mean normalised count, the prior variance of log
 * dispersion around it, and each gene's shrunken dispersion. fit_trend keeps the genes well above
 * the dispersion floor and tries parametric_fit, which repeatedly runs gamma_identity_glm on the
 * genes near the current curve; if that fails, or a constant is requested, it uses a trimmed mean.
 * The log residuals around the trend give a MAD-based scatter, from which the prior variance
 * follows. That comes by subtracting the sampling variance trigamma(df/2), or, for df ≤ 3, from
 * prior_var_small_df, a Kullback–Leibler match smoothed by loess_predict. disp_map then reads the
 * finished Trend for each gene, centring the prior on log of the trend value.
 */
#include "deseq/trend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "deseq/linalg.hpp"

namespace mirel::deseq {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ψ₁(x): recurrence up to 15, then the asymptotic series.
double trigamma(double x) {
    double s = 0.0;
    // Uses ψ₁(x) = ψ₁(x+1) + 1/x² to push x up to at least 15, where the series is accurate; for x
    // = 1 this adds 1/1² through 1/14² and evaluates the series at 15.
    while (x < 15.0) {
        s += 1.0 / (x * x);
        x += 1.0;
    }
    const double u = 1.0 / (x * x);
    // Horner form of 1/x + 1/(2x²) + 1/(6x³) − 1/(30x⁵) + 1/(42x⁷) − 1/(30x⁹), with u = 1/x².
    return s + 1.0 / x + 0.5 * u + (1.0 / 6.0 - (1.0 / 30.0 - (1.0 / 42.0 - u / 30.0) * u) * u) * u / x;
}

double gamma_deviance(std::span<const double> y, std::span<const double> eta) {
    double dev = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i)
        dev += -2.0 * ((y[i] == 0.0 ? 0.0 : std::log(y[i] / eta[i])) - (y[i] - eta[i]) / eta[i]);
    return dev;
}

// Fitted values a + b/mean; false when one is not finite and positive.
bool fitted(std::span<const double> means, std::array<double, 2> b, std::vector<double>& eta) {
    bool ok = true;
    for (std::size_t i = 0; i < means.size(); ++i) {
        eta[i] = b[0] + b[1] / means[i];
        // Keeps filling every eta even after a failure, so the caller always sees the full vector.
        if (!(std::isfinite(eta[i]) && eta[i] > 0.0)) ok = false;
    }
    return ok;
}

}  // namespace

double trimmed_mean(std::span<const double> values, double trim) {
    const std::size_t n = values.size();
    if (n == 0) return kNaN;
    std::vector<double> v(values.begin(), values.end());
    if (trim <= 0.0) {
        double s = 0.0;
        for (double x : v) s += x;
        return s / static_cast<double>(n);
    }
    if (trim >= 0.5) return median_inplace(v);
    // For n = 10 and trim = 0.1, k = 1 and the mean runs over sorted v[1..8], dividing by 8; with
    // trim 0.001 and n < 1000, k = 0 and this is the plain mean.
    const auto k = static_cast<std::size_t>(std::floor(trim * static_cast<double>(n)));
    sort_total(v);
    double s = 0.0;
    for (std::size_t i = k; i < n - k; ++i) s += v[i];
    return s / static_cast<double>(n - 2 * k);
}

GlmFit gamma_identity_glm(std::span<const double> means, std::span<const double> disps, std::array<double, 2> start) {
    const std::size_t n = means.size();
    std::vector<double> x(2 * n), eta(n), w(n);
    for (std::size_t i = 0; i < n; ++i) {
        x[2 * i] = 1.0;
        x[2 * i + 1] = 1.0 / means[i];
    }
    std::array<double, 2> beta = start;
    if (!fitted(means, beta, eta)) return {beta, GlmStatus::failed};
    double dev = gamma_deviance(disps, eta);
    std::array<double, 2> next = beta;
    for (int it = 0; it < 25; ++it) {
        // Identity-link IRLS for the gamma family: the variance grows as eta², so the weights are
        // 1/eta², and the working response is the dispersion itself, solved as XᵀWX·β = XᵀW·y.
        for (std::size_t i = 0; i < n; ++i) w[i] = 1.0 / (eta[i] * eta[i]);
        auto lu = Lu::create(xtwx(x, n, 2, w), 2);
        if (!lu) return {beta, GlmStatus::failed};
        const std::vector<double> sol = lu->solve(xtwz(x, n, 2, w, disps));
        next = {sol[0], sol[1]};
        int halvings = 0;
        // Steps that make some fitted value non-positive or non-finite are halved back toward the
        // previous beta, at most 25 times, before the fit is declared failed.
        while (!fitted(means, next, eta)) {
            if (++halvings > 25) return {next, GlmStatus::failed};
            next = {(next[0] + beta[0]) / 2.0, (next[1] + beta[1]) / 2.0};
        }
        const double dev1 = gamma_deviance(disps, eta);
        // The 0.1 keeps the relative change defined when the deviance is near zero.
        if (std::fabs(dev1 - dev) / (std::fabs(dev1) + 0.1) < 1e-8) return {next, GlmStatus::converged};
        beta = next;
        dev = dev1;
    }
    return {next, GlmStatus::not_converged};
}

std::optional<std::array<double, 2>> parametric_fit(std::span<const double> means, std::span<const double> disps) {
    // Starts from a = 0.1, b = 1 and refits at most 11 times (k = 0 to 10).
    std::array<double, 2> coefs{0.1, 1.0};
    std::vector<double> km, kd;
    for (int k = 0;; ++k) {
        km.clear();
        kd.clear();
        for (std::size_t i = 0; i < means.size(); ++i) {
            const double ratio = disps[i] / (coefs[0] + coefs[1] / means[i]);
            // Only genes whose dispersion lies between 1e-4 and 15 times the current curve take
            // part, so gross outliers do not pull the fit.
            if (ratio > 1e-4 && ratio < 15.0) {
                km.push_back(means[i]);
                kd.push_back(disps[i]);
            }
        }
        if (km.size() < 2) return std::nullopt;
        const GlmFit f = gamma_identity_glm(km, kd, coefs);
        if (f.status == GlmStatus::failed) return std::nullopt;
        const auto [a, b] = f.beta;
        // The negated comparisons also reject NaN coefficients.
        if (!(a > 0.0) || !(b > 0.0)) return std::nullopt;
        const double la = std::log(a / coefs[0]), lb = std::log(b / coefs[1]);
        // Stops once both coefficients change by well under 0.1% on the log scale, since la² + lb²
        // must fall below 1e-6.
        if (f.status == GlmStatus::converged && la * la + lb * lb < 1e-6) return f.beta;
        if (k == 10) return std::nullopt;
        coefs = f.beta;
    }
}

double loess_predict(std::span<const double> x, std::span<const double> y, std::size_t q, double x0) {
    const std::size_t n = x.size();
    std::vector<double> dist(n);
    for (std::size_t i = 0; i < n; ++i) dist[i] = std::fabs(x[i] - x0);
    std::vector<double> sorted = dist;
    sort_total(sorted);
    // h is the distance to the q-th nearest point, or the farthest one when q > n; the floor
    // avoids dividing by zero when those points all sit at x0.
    const double h = std::max(sorted[std::min(q, n) - 1], 1e-12);
    double s[5] = {0, 0, 0, 0, 0}, t[3] = {0, 0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const double u = dist[i] / h;
        // Points at distance h or beyond get no weight, so the fit is local.
        if (!(u < 1.0)) continue;
        const double c = 1.0 - u * u * u;
        const double w = c * c * c;
        const double dx = x[i] - x0;
        double pw = w;
        for (int k = 0; k < 5; ++k) {
            s[k] += pw;
            if (k < 3) t[k] += pw * y[i];
            pw *= dx;
        }
    }
    // Normal equations of a weighted quadratic in dx = x − x0; the first solution entry is the
    // intercept, the fitted value at x0. A singular system falls back to the weighted mean.
    auto lu = Lu::create({s[0], s[1], s[2], s[1], s[2], s[3], s[2], s[3], s[4]}, 3);
    if (!lu) return t[0] / s[0];
    const double rhs[3] = {t[0], t[1], t[2]};
    return lu->solve(rhs)[0];
}

double prior_var_small_df(std::span<const double> residuals, double df) {
    constexpr std::size_t kBins = 40, kCells = 4000, kCandidates = 200, kSmooth = 1000;
    double breaks[kBins + 1];
    for (std::size_t k = 0; k <= kBins; ++k) breaks[k] = -10.0 + 0.5 * static_cast<double>(k);

    double obs[kBins] = {};
    double counted = 0.0;
    for (double r : residuals) {
        if (!(std::fabs(r) < 10.0)) continue;
        // Bins are closed on the right: r = −9.5 gives ceil(1) − 1 = 0, which is the first bin
        // (−10, −9.5].
        const auto bin = static_cast<std::size_t>(std::ceil((r + 10.0) * 2.0)) - 1;
        obs[std::min(bin, kBins - 1)] += 1.0;
        counted += 1.0;
    }
    // Dividing by bin width times count turns the counts into a density.
    for (double& o : obs) o /= 0.5 * counted;

    // ln(χ²_df/df) discretised into cells of width 0.011 over [−40, 4].
    std::vector<double> mass, mid;
    for (std::size_t j = 0; j < kCells; ++j) {
        const double lo = -40.0 + 0.011 * static_cast<double>(j), hi = lo + 0.011;
        const double w = chisq_cdf(df * std::exp(hi), df) - chisq_cdf(df * std::exp(lo), df);
        // Cells with zero mass are dropped, shortening both loops over mass and mid below.
        if (w != 0.0) {
            mass.push_back(w);
            mid.push_back((lo + hi) / 2.0);
        }
    }

    std::vector<double> cand(kCandidates);
    // There are 200 candidate prior variances, evenly spaced from 0 to 8.
    for (std::size_t i = 0; i < kCandidates; ++i) cand[i] = 8.0 * static_cast<double>(i) / 199.0;
    // Each candidate's model is the log-χ² sampling noise convolved with a normal of variance v,
    // binned like the observations.
    const std::vector<double> kl = par::map_index<double>(kCandidates, [&](std::size_t i) {
        const double v = cand[i];
        double model[kBins] = {};
        if (v == 0.0) {
            for (std::size_t j = 0; j < mass.size(); ++j)
                for (std::size_t k = 0; k < kBins; ++k)
                    if (breaks[k] < mid[j] && mid[j] <= breaks[k + 1]) model[k] += mass[j];
        } else {
            const double sd = std::sqrt(v);
            double phi[kBins + 1];
            for (std::size_t j = 0; j < mass.size(); ++j) {
                for (std::size_t k = 0; k <= kBins; ++k) {
                    const double z = (breaks[k] - mid[j]) / sd;
                    // Beyond these the distribution function is exactly 0 or 1 in double.
                    phi[k] = z < -40.0 ? 0.0 : z > 9.0 ? 1.0 : normal_cdf(z);
                }
                for (std::size_t k = 0; k < kBins; ++k) model[k] += mass[j] * (phi[k + 1] - phi[k]);
            }
        }
        double total = 0.0;
        for (double m : model) total += m;
        for (double& m : model) m /= 0.5 * total;
        // s is the smallest positive density in either table; adding it inside both logs keeps
        // empty model bins from giving log 0.
        double s = kInf;
        for (std::size_t k = 0; k < kBins; ++k) {
            if (obs[k] > 0.0) s = std::min(s, obs[k]);
            if (model[k] > 0.0) s = std::min(s, model[k]);
        }
        double sum = 0.0;
        // Bins with no observations add 0 to the sum.
        for (std::size_t k = 0; k < kBins; ++k) sum += obs[k] * (std::log(obs[k] + s) - std::log(model[k] + s));
        return sum;
    });

    double best_u = 0.0, best = kInf;
    for (std::size_t t = 0; t < kSmooth; ++t) {
        const double u = 8.0 * static_cast<double>(t) / 999.0;
        // The 200 noisy divergences are smoothed by local quadratics over 40 neighbours and
        // minimised on a grid of 1000 points in [0, 8].
        const double fit = loess_predict(cand, kl, 40, u);
        if (fit < best) {
            best = fit;
            best_u = u;
        }
    }
    // The result is floored at 0.25, the same floor as in the df > 3 branch.
    return std::max(best_u, 0.25);
}

Trend fit_trend(std::span<const double> disp_gene, std::span<const double> base_mean, std::size_t df,
                const FitOptions& o, Messages& messages) {
    const std::size_t n = disp_gene.size();
    Trend trend;
    std::vector<double> fm, fd;
    for (std::size_t g = 0; g < n; ++g)
        if (disp_gene[g] > 100.0 * o.min_disp) {
            fm.push_back(base_mean[g]);
            fd.push_back(disp_gene[g]);
        }
    bool use_mean = true;
    if (fm.empty()) {
        messages.add("all gene-wise dispersion estimates are within 2 orders of magnitude from the minimum value; "
                     "using their mean as the trend");
    } else if (!o.fit_mean) {
        if (auto ab = parametric_fit(fm, fd)) {
            trend.type = FitType::parametric;
            trend.coefs = {(*ab)[0], (*ab)[1]};
            use_mean = false;
        } else {
            messages.add("the parametric dispersion trend (a + b/mean) did not fit; using fit_type=\"mean\" "
                         "(DESeq2 would substitute a local regression)");
        }
    }
    if (use_mean) {
        std::vector<double> vals;
        // The constant fallback admits a lower threshold (10·min_disp) than the curve fit; with
        // none admitted, the constant becomes 10·min_disp itself.
        for (double d : disp_gene)
            if (d > 10.0 * o.min_disp) vals.push_back(d);
        trend.type = FitType::mean;
        trend.coefs = {vals.empty() ? 10.0 * o.min_disp : trimmed_mean(vals, 0.001)};
    }

    std::vector<double> res;
    for (std::size_t g = 0; g < n; ++g)
        if (disp_gene[g] >= 100.0 * o.min_disp) res.push_back(std::log(disp_gene[g]) - std::log(trend(base_mean[g])));
    // With no residuals the scatter is NaN, which disp_map's outlier test treats as no outliers.
    if (res.empty()) {
        trend.var_log_disp = kNaN;
        trend.prior_var = 0.25;
        return trend;
    }
    std::vector<double> dev = res;
    const double centre = median_inplace(dev);
    for (std::size_t i = 0; i < res.size(); ++i) dev[i] = std::fabs(res[i] - centre);
    // 1.4826·MAD estimates the standard deviation of normally distributed residuals.
    const double mad = 1.4826 * median_inplace(dev);
    trend.var_log_disp = mad * mad;
    if (df <= 3)
        trend.prior_var = prior_var_small_df(res, static_cast<double>(df));
    else
        trend.prior_var = std::max(trend.var_log_disp - trigamma(static_cast<double>(df) / 2.0), 0.25);
    return trend;
}

DispMap disp_map(std::span<const double> y, std::span<const double> mu, double disp_gene, double disp_fit,
                 const Trend& trend, const Design& d, const FitOptions& o) {
    // Starts from the gene-wise estimate unless it is under a tenth of the trend: with disp_fit
    // 0.2 and disp_gene 0.01, the start is 0.2.
    const double start = 0.1 * disp_fit < disp_gene ? disp_gene : disp_fit;
    const Prior prior{std::log(disp_fit), trend.prior_var};
    const LineSearch r = fit_disp(y, mu, std::log(start), std::log(o.min_disp / 10.0), d, prior, o);
    // A line search that used up disp_maxit iterations is replaced by the grid search.
    const double alpha = r.iterations < o.disp_maxit ? std::exp(r.log_alpha) : fit_disp_grid(y, mu, d, prior);
    DispMap out;
    // The result is clamped to [min_disp, max(n_samples, 10)].
    out.disp_map = std::min(std::max(alpha, o.min_disp), FitOptions::max_disp(d.n_samples));
    // NaN scatter compares false: no outliers.
    out.outlier = std::log(disp_gene) > std::log(disp_fit) + o.outlier_sd * std::sqrt(trend.var_log_disp);
    // Outliers keep their gene-wise estimate instead of the shrunken one.
    out.dispersion = out.outlier ? disp_gene : out.disp_map;
    return out;
}

}  // namespace mirel::deseq

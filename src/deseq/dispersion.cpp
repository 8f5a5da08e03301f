#include "deseq/dispersion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "deseq/coefficients.hpp"
#include "deseq/linalg.hpp"

namespace mirel::deseq {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Stirling correction of lnΓ(x): lnΓ(x) − ((x − 0.5)·ln x − x + ln √(2π)).
double stirling(double x) {
    const double u = 1.0 / (x * x);
    return (1.0 / 12.0 - (1.0 / 360.0 - (1.0 / 1260.0 - u / 1680.0) * u) * u) / x;
}

// ψ(x) − ln x by its asymptotic series.
double digamma_minus_log(double x) {
    const double v = 1.0 / (x * x);
    return -0.5 / x - (1.0 / 12.0 - (1.0 / 120.0 - (1.0 / 252.0 - v / 240.0) * v) * v) * v;
}

std::vector<double> cr_weights(std::span<const double> mu, double alpha) {
    std::vector<double> w(mu.size());
    for (std::size_t j = 0; j < mu.size(); ++j) w[j] = 1.0 / (1.0 / mu[j] + alpha);
    return w;
}

// Index of the first strictly largest value (NaN never wins; 0 when nothing beats −∞).
std::size_t best_index(std::span<const double> v) {
    std::size_t best = 0;
    double top = -kInf;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] > top) {
            top = v[i];
            best = i;
        }
    return best;
}

}  // namespace

NbCore::NbCore(double y, double r) : y_(y), r_(r), s_(y + r), small_(r < 15.0) {
    if (small_) {
        fixed_ = lgamma(y + r) - lgamma(r);
    } else {
        // Avoids the difference of two large lnΓ values when α is small.
        fixed_ = (s_ - 0.5) * std::log1p(y / r);
        cs_ = stirling(s_);
        cr_ = stirling(r);
    }
}

double NbCore::operator()(double mu) const {
    if (small_) return fixed_ - y_ * std::log(mu + r_) - r_ * std::log1p(mu / r_);
    return fixed_ - s_ * std::log1p(mu / r_) - y_ + cs_ - cr_;
}

double nb_core(double y, double mu, double r) { return NbCore(y, r)(mu); }

double log_posterior(double log_alpha, std::span<const double> y, std::span<const double> mu, const Design& d,
                     const std::optional<Prior>& prior) {
    const double alpha = std::exp(log_alpha), r = 1.0 / alpha;
    double ll = -0.0;
    for (std::size_t j = 0; j < y.size(); ++j) ll += nb_core(y[j], mu[j], r);
    const std::vector<double> w = cr_weights(mu, alpha);
    double cr = kInf;
    if (auto lu = Lu::create(xtwx(d.x, d.n_samples, d.n_coefs, w), d.n_coefs)) {
        double s = 0.0;
        for (std::size_t k = 0; k < d.n_coefs; ++k) s += std::log(std::fabs(lu->lu[k * d.n_coefs + k]));
        cr = -0.5 * s;
    }
    double pr = 0.0;
    if (prior) {
        const double dv = log_alpha - prior->mean;
        pr = -0.5 * dv * dv / prior->var;
    }
    return cr + (ll + pr);
}

double dlog_posterior(double log_alpha, std::span<const double> y, std::span<const double> mu, const Design& d,
                      const std::optional<Prior>& prior) {
    const double alpha = std::exp(log_alpha), r = 1.0 / alpha;
    double dl = 0.0;
    for (std::size_t j = 0; j < y.size(); ++j) {
        const double yj = y[j], mj = mu[j];
        if (r > (yj + 1.0 + mj) * 1e6) {
            dl += 0.5 * ((yj - mj) * (yj - mj) - yj);  // the limit for vanishing α
            continue;
        }
        const double dg = r < 15.0 ? digamma(r) - digamma(r + yj)
                                   : digamma_minus_log(r) - std::log1p(yj / r) - digamma_minus_log(r + yj);
        dl += r * r * (yj / (r + mj) + (dg + std::log1p(mj / r) - mj / (r + mj)));
    }
    const std::size_t p = d.n_coefs, m = d.n_samples;
    const std::vector<double> w = cr_weights(mu, alpha);
    std::vector<double> dw(m);
    for (std::size_t j = 0; j < m; ++j) dw[j] = -w[j] * w[j];
    double cr = 0.0;
    if (auto lu = Lu::create(xtwx(d.x, m, p, w), p)) {
        const std::vector<double> inv = lu->inverse();
        const std::vector<double> db = xtwx(d.x, m, p, dw);
        double tr = 0.0;
        for (std::size_t k = 0; k < p; ++k)
            for (std::size_t l = 0; l < p; ++l) tr += inv[k * p + l] * db[l * p + k];
        cr = -0.5 * tr;
    }
    const double pr = prior ? -(log_alpha - prior->mean) / prior->var : 0.0;
    return alpha * (dl + cr) + pr;
}

LineSearch fit_disp(std::span<const double> y, std::span<const double> mu, double a0, double min_log_alpha,
                    const Design& d, const std::optional<Prior>& prior, const FitOptions& o) {
    const double lp0 = log_posterior(a0, y, mu, d, prior);
    double dlp = dlog_posterior(a0, y, mu, d, prior);
    double a = a0, lp = lp0, kappa = o.kappa0;
    std::uint32_t accepted = 0;
    if (o.disp_maxit == 0) return {a0, lp0, lp0, 0};
    for (std::uint32_t t = 1; t <= o.disp_maxit; ++t) {
        const double proposal = a + kappa * dlp;
        double ku = kappa;
        if (proposal > 10.0)
            ku = (10.0 - a) / dlp;
        else if (proposal < -30.0)
            ku = (-30.0 - a) / dlp;
        const double a1 = a + ku * dlp;
        const double lp1 = log_posterior(a1, y, mu, d, prior);
        if (!(-lp1 <= -lp - ku * 1e-4 * dlp * dlp)) {
            kappa = ku / 2.0;
            continue;
        }
        ++accepted;
        if (lp1 - lp < o.disp_tol) return {a1, lp0, lp1, t};
        if (a1 < min_log_alpha) return {a1, lp0, lp, t};
        a = a1;
        lp = lp1;
        dlp = dlog_posterior(a1, y, mu, d, prior);
        kappa = std::min(1.1 * ku, o.kappa0);
        if (accepted % 5 == 0) kappa /= 2.0;
    }
    return {a, lp0, lp, o.disp_maxit};
}

double fit_disp_grid(std::span<const double> y, std::span<const double> mu, const Design& d,
                     const std::optional<Prior>& prior) {
    constexpr std::size_t kPoints = 20;
    const double lo = -18.420680743952367;  // ln 1e-8
    const double hi = std::log(FitOptions::max_disp(d.n_samples));
    double grid[kPoints], lp[kPoints];
    for (std::size_t k = 0; k < kPoints; ++k) {
        grid[k] = lo + static_cast<double>(k) * (hi - lo) / 19.0;
        lp[k] = log_posterior(grid[k], y, mu, d, prior);
    }
    const double centre = grid[best_index(lp)];
    const double delta = grid[1] - grid[0];
    for (std::size_t k = 0; k < kPoints; ++k) {
        grid[k] = (centre - delta) + static_cast<double>(k) * (2.0 * delta) / 19.0;
        lp[k] = log_posterior(grid[k], y, mu, d, prior);
    }
    return std::exp(grid[best_index(lp)]);
}

GeneEst gene_est(std::span<const double> y, std::span<const double> sf, const Design& d, double xim,
                 const FitOptions& o) {
    const std::size_t m = d.n_samples, p = d.n_coefs;
    const double md = static_cast<double>(m);
    const double max_disp = FitOptions::max_disp(m);
    std::vector<double> q(m);
    double qbar = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        q[j] = y[j] / sf[j];
        qbar += q[j];
    }
    qbar /= md;
    double ss = 0.0;
    for (double v : q) ss += (v - qbar) * (v - qbar);
    std::vector<double> lin(m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t k = 0; k < m; ++k) lin[i] += d.hat[i * m + k] * q[k];

    double rough = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const double c = std::max(lin[j], 1.0);
        rough += ((q[j] - c) * (q[j] - c) - c) / (c * c);
    }
    rough = std::max(rough / static_cast<double>(m - p), 0.0);
    const double moments = (ss / (md - 1.0) - xim * qbar) / (qbar * qbar);
    double start = std::isnan(moments) ? rough : std::min(moments, rough);
    start = std::min(std::max(o.min_disp, start), max_disp);

    GeneEst e;
    e.mu.resize(m);
    if (d.group_design()) {
        for (std::size_t j = 0; j < m; ++j) e.mu[j] = std::max(o.min_mu, lin[j] * sf[j]);
    } else {
        const BetaFit f = fit_beta(y, sf, d, start, o);
        for (std::size_t j = 0; j < m; ++j) e.mu[j] = std::max(o.min_mu, f.mu[j]);
    }
    const LineSearch r = fit_disp(y, e.mu, std::log(start), o.min_log_alpha(), d, std::nullopt, o);
    double alpha = std::min(std::exp(r.log_alpha), max_disp);
    // A search that barely improved the posterior is not trusted.
    if (r.lp_end < r.lp_start + std::fabs(r.lp_start) / 1e6) alpha = start;
    if ((r.iterations >= o.disp_maxit || r.iterations == 1) && alpha > 10.0 * o.min_disp)
        alpha = fit_disp_grid(y, e.mu, d, std::nullopt);
    e.disp_gene_est = std::min(std::max(alpha, o.min_disp), max_disp);
    e.disp_gene_iter = static_cast<double>(r.iterations);
    return e;
}

}  // namespace mirel::deseq

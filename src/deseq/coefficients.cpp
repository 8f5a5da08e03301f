/*
 * Fits one gene's negative-binomial log-link coefficients at a fixed dispersion alpha. fit_beta
 * starts from a least-squares fit of log(y/sf + 0.1) through the design's pseudo-inverse and runs
 * ridge-penalised IRLS. When that does not converge, or leaves a non-finite coefficient or a
 * non-positive variance, it restarts with a damped Newton search of the penalised likelihood
 * inside a box of ±30·ln 2. Either way finish_with turns the final coefficients into means, a
 * sandwich covariance, hat values and a deviance. GeneLik supplies every likelihood value, and
 * reduced_fit gives a reduced design's deviance, in closed form when the caller flags it as
 * intercept only.
 */
#include "deseq/coefficients.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "deseq/dispersion.hpp"
#include "deseq/linalg.hpp"

namespace mirel::deseq {

namespace {

// Fills the covariance and hat values when the penalised information matrix cannot be factorised.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// IRLS gives up once a coefficient leaves ±30 (natural log): the gene's fit is diverging.
constexpr double kDiverged = 30.0;
// The Newton fallback stays inside ±30 log2 units.
constexpr double kBox = 20.79441541679836;

// Linear predictor of sample j: row j of the row-major n_samples × n_coefs design times beta.
double eta(const Design& d, std::span<const double> beta, std::size_t j) {
    double e = 0.0;
    for (std::size_t k = 0; k < d.n_coefs; ++k) e += d.x[j * d.n_coefs + k] * beta[k];
    return e;
}

// One gene's log likelihood at a fixed dispersion, with the terms free of the means computed
// once per fit instead of once per iteration (three lnΓ per sample). Same values as nb_loglik.
class GeneLik {
public:
    // The lnΓ values are taken once per distinct count and the term of r once per fit.
    GeneLik(std::span<const double> y, double alpha) : y_(y) {
        // The negative binomial is written with size r = 1/alpha; the r-only term is shared by
        // every count.
        const double r = 1.0 / alpha, rt = NbCore::r_term(r);
        // Samples with equal counts share one NbCore and one lgamma, so a gene with many zeros
        // pays for them once; slot maps each sample to its distinct value.
        const DistinctCounts dc(y);
        std::vector<NbCore> core;
        std::vector<double> lfact;
        core.reserve(dc.values.size());
        lfact.reserve(dc.values.size());
        for (double v : dc.values) {
            core.emplace_back(v, r, rt);
            lfact.push_back(lgamma(v + 1.0));
        }
        core_.reserve(y.size());
        lfact_.reserve(y.size());
        // Per-sample copies let at() index by sample without going through slot on every
        // iteration.
        for (std::size_t j = 0; j < y.size(); ++j) {
            core_.push_back(core[dc.slot[j]]);
            lfact_.push_back(lfact[dc.slot[j]]);
        }
    }
    // y·log(mu) is dropped at y = 0, so a zero count with mu = 0 adds no 0·(−inf) term.
    double at(std::size_t j, double mu) const {
        return core_[j](mu) + (y_[j] > 0.0 ? y_[j] * std::log(mu) : 0.0) - lfact_[j];
    }
    // The deviance is −2 times the log likelihood summed over samples; the saturated term is not
    // subtracted.
    double deviance(std::span<const double> mu) const {
        double ll = 0.0;
        for (std::size_t j = 0; j < y_.size(); ++j) ll += at(j, mu[j]);
        return -2.0 * ll;
    }

private:
    std::span<const double> y_;
    std::vector<NbCore> core_;
    std::vector<double> lfact_;
};

// Penalised log likelihood of the Newton fallback (means not floored).
double penalised(std::span<const double> beta, std::span<const double> sf, const GeneLik& lik, const Design& d) {
    // Unlike the IRLS loop, mu is not floored at min_mu here, so the objective is the exact
    // penalised likelihood.
    double ll = 0.0;
    for (std::size_t j = 0; j < d.n_samples; ++j) ll += lik.at(j, sf[j] * std::exp(eta(d, beta, j)));
    double ss = 0.0;
    for (double b : beta) ss += b * b;
    return ll - 0.5 * kRidge * ss;
}

// Maximises the penalised likelihood inside the box; returns whether it converged.
bool newton_beta(std::vector<double>& beta, std::span<const double> y, std::span<const double> sf, double alpha,
                 const Design& d, const GeneLik& lik) {
    const std::size_t m = d.n_samples, p = d.n_coefs;
    double cur = penalised(beta, sf, lik, d);
    std::vector<double> grad(p), info(p * p), trial(p);
    // At most 200 Newton steps; running out returns false, which fit_beta reports as not
    // converged.
    for (int it = 0; it < 200; ++it) {
        std::fill(grad.begin(), grad.end(), 0.0);
        std::fill(info.begin(), info.end(), 0.0);
        for (std::size_t j = 0; j < m; ++j) {
            const double mu = sf[j] * std::exp(eta(d, beta, j));
            const double denom = 1.0 + alpha * mu;
            const double gj = (y[j] - mu) / denom;
            // Per-sample derivatives in eta: gj = (y − mu)/(1 + alpha·mu) is the score, and hj =
            // mu(1 + alpha·y)/(1 + alpha·mu)² is the observed information, not the expected one.
            const double hj = mu * (1.0 + alpha * y[j]) / (denom * denom);
            const double* xj = d.x.data() + j * p;
            for (std::size_t k = 0; k < p; ++k) {
                grad[k] += xj[k] * gj;
                for (std::size_t l = 0; l < p; ++l) info[k * p + l] += xj[k] * xj[l] * hj;
            }
        }
        // The ridge term 0.5·kRidge·Σβ² adds −kRidge·β to the gradient and kRidge to the diagonal,
        // matching penalised().
        for (std::size_t k = 0; k < p; ++k) {
            grad[k] -= kRidge * beta[k];
            info[k * p + k] += kRidge;
        }
        auto lu = Lu::create(info, p);
        if (!lu) return false;
        const std::vector<double> step = lu->solve(grad);
        double t = 1.0, next = 0.0;
        bool accepted = false;
        // Step halving, up to 60 times (down to t = 2^-59); each trial is clamped into the box,
        // and a trial is taken as soon as it does not lower the objective.
        for (int tries = 0; tries < 60; ++tries) {
            for (std::size_t k = 0; k < p; ++k) trial[k] = std::clamp(beta[k] + t * step[k], -kBox, kBox);
            next = penalised(trial, sf, lik, d);
            if (next >= cur) {
                accepted = true;
                break;
            }
            t *= 0.5;
        }
        // When even the smallest step lowers the objective, beta keeps its last accepted value.
        if (!accepted) return true;  // no further progress is possible
        // Converged once the gain is below 1e-10 of |next| + 0.1; the trial is still kept.
        if (next - cur < 1e-10 * (std::fabs(next) + 0.1)) {
            beta = trial;
            return true;
        }
        beta = trial;
        cur = next;
    }
    return false;
}

// Declared here so that finish_beta, outside the anonymous namespace, can call it before its
// definition below.
BetaFit finish_with(std::span<const double> beta, std::span<const double> sf, double alpha, const Design& d,
                    const FitOptions& o, const GeneLik& lik);

}  // namespace

double nb_loglik(double y, double mu, double alpha) {
    return nb_core(y, mu, 1.0 / alpha) + (y > 0.0 ? y * std::log(mu) : 0.0) - lgamma(y + 1.0);
}

BetaFit finish_beta(std::span<const double> beta, std::span<const double> y, std::span<const double> sf, double alpha,
                    const Design& d, const FitOptions& o) {
    return finish_with(beta, sf, alpha, d, o, GeneLik(y, alpha));
}

namespace {

BetaFit finish_with(std::span<const double> beta, std::span<const double> sf, double alpha, const Design& d,
                    const FitOptions& o, const GeneLik& lik) {
    const std::size_t m = d.n_samples, p = d.n_coefs;
    BetaFit f;
    f.beta.assign(beta.begin(), beta.end());
    f.mu.resize(m);
    // Weights use mu floored at min_mu, as IRLS does, while f.mu keeps the unfloored means.
    std::vector<double> w(m);
    for (std::size_t j = 0; j < m; ++j) {
        f.mu[j] = sf[j] * std::exp(eta(d, beta, j));
        const double mf = std::max(f.mu[j], o.min_mu);
        w[j] = mf / (1.0 + alpha * mf);
    }
    // b = XᵀWX; a = (b + kRidge·I)⁻¹ gives the sandwich a·b·a, which equals a alone only when
    // kRidge is 0.
    const std::vector<double> b = xtwx(d.x, m, p, w);
    std::vector<double> bl = b;
    for (std::size_t k = 0; k < p; ++k) bl[k * p + k] += kRidge;
    auto lu = Lu::create(bl, p);
    if (!lu) {
        f.beta_cov.assign(p * p, kNaN);
        f.hat.assign(m, kNaN);
    } else {
        const std::vector<double> a = lu->inverse();
        f.beta_cov = matmul(matmul(a, b, p), a, p);
        f.hat.resize(m);
        for (std::size_t j = 0; j < m; ++j) {
            const double* xj = d.x.data() + j * p;
            double h = 0.0;
            for (std::size_t k = 0; k < p; ++k)
                for (std::size_t l = 0; l < p; ++l) h += xj[k] * a[k * p + l] * xj[l];
            // Hat value h_j = w_j·x_jᵀ·a·x_j.
            f.hat[j] = w[j] * h;
        }
    }
    // With no samples the deviance is 0 rather than a call over empty spans.
    f.deviance = m == 0 ? 0.0 : lik.deviance(f.mu);
    f.iterations = 0;
    f.converged = true;
    return f;
}

}  // namespace

BetaFit fit_beta(std::span<const double> y, std::span<const double> sf, const Design& d, double alpha,
                 const FitOptions& o) {
    const std::size_t m = d.n_samples, p = d.n_coefs;
    std::vector<double> z(m), w(m), mu(m);
    // The 0.1 keeps log finite for zero counts: y = 0, sf = 1 gives log 0.1 ≈ −2.30.
    for (std::size_t j = 0; j < m; ++j) z[j] = std::log(y[j] / sf[j] + 0.1);
    std::vector<double> beta0(p, 0.0);
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t j = 0; j < m; ++j) beta0[k] += d.x_pinv[k * m + j] * z[j];
    for (std::size_t j = 0; j < m; ++j) mu[j] = std::max(sf[j] * std::exp(eta(d, beta0, j)), o.min_mu);

    const GeneLik lik(y, alpha);
    std::vector<double> beta = beta0;
    // Stays at beta_maxit unless the tolerance test passes, so every other exit from the loop
    // counts as not converged.
    std::uint32_t iterations = o.beta_maxit;
    double dev_old = 0.0;
    for (std::uint32_t t = 0; t < o.beta_maxit; ++t) {
        for (std::size_t j = 0; j < m; ++j) {
            w[j] = mu[j] / (1.0 + alpha * mu[j]);
            // IRLS working response for the log link: the current log mean per unit size factor
            // plus the scaled residual.
            z[j] = std::log(mu[j] / sf[j]) + (y[j] - mu[j]) / mu[j];
        }
        std::vector<double> a = xtwx(d.x, m, p, w);
        for (std::size_t k = 0; k < p; ++k) a[k * p + k] += kRidge;
        auto lu = Lu::create(std::move(a), p);
        // A singular system, a non-finite coefficient or one beyond ±30 stops IRLS with the last
        // beta.
        if (!lu) break;
        beta = lu->solve(xtwz(d.x, m, p, w, z));
        if (std::any_of(beta.begin(), beta.end(), [](double b) { return !std::isfinite(b) || std::fabs(b) > kDiverged; }))
            break;
        for (std::size_t j = 0; j < m; ++j) mu[j] = std::max(sf[j] * std::exp(eta(d, beta, j)), o.min_mu);
        const double dev = lik.deviance(mu);
        // The relative change is skipped at t = 0, because dev_old starts at 0 and not at a real
        // deviance.
        const double change = std::fabs(dev - dev_old) / (std::fabs(dev) + 0.1);
        if (std::isnan(change)) break;
        if (t > 0 && change < o.beta_tol) {
            iterations = t + 1;
            break;
        }
        dev_old = dev;
    }
    const bool converged = iterations < o.beta_maxit;

    BetaFit f = finish_with(beta, sf, alpha, d, o, lik);
    bool fallback = !converged;
    // Even a converged fit falls back when a coefficient is non-finite or its variance is not
    // positive.
    for (std::size_t k = 0; k < p; ++k)
        if (!std::isfinite(beta[k]) || f.beta_cov[k * p + k] <= 0.0) fallback = true;
    if (!fallback) {
        f.iterations = iterations;
        f.converged = true;
        return f;
    }
    const bool usable =
        std::all_of(beta.begin(), beta.end(), [](double b) { return std::isfinite(b) && std::fabs(b) < kBox; });
    // The Newton search starts from the IRLS result when every coefficient is finite and inside
    // the box, otherwise from the pseudo-inverse start; either way it is clamped into the box.
    std::vector<double> start = usable ? beta : beta0;
    for (double& b : start) b = std::clamp(b, -kBox, kBox);
    const bool newton_ok = newton_beta(start, y, sf, alpha, d, lik);
    f = finish_with(start, sf, alpha, d, o, lik);
    f.iterations = iterations;
    f.converged = newton_ok;
    return f;
}

// True for exactly one column, every entry 1.0: x = {1, 1, 1} with n_coefs 1 qualifies.
bool intercept_only(const Design& reduced) {
    return reduced.n_coefs == 1 && std::all_of(reduced.x.begin(), reduced.x.end(), [](double v) { return v == 1.0; });
}

ReducedFit reduced_fit(std::span<const double> y, std::span<const double> sf, const Design& reduced, bool icept,
                       double alpha, const FitOptions& o) {
    if (!icept) {
        const BetaFit f = fit_beta(y, sf, reduced, alpha, o);
        return {f.deviance, f.converged};
    }
    // Intercept only: the fitted mean is sf_j·q, with q the mean of y/sf. For y = {10, 20} and sf
    // = {1, 2}, q = (10 + 10)/2 = 10 and mu = {10, 20}, with no iterations.
    const std::size_t m = reduced.n_samples;
    double q = 0.0;
    for (std::size_t j = 0; j < m; ++j) q += y[j] / sf[j];
    q /= static_cast<double>(m);
    std::vector<double> mu(m);
    for (std::size_t j = 0; j < m; ++j) mu[j] = sf[j] * q;
    return {GeneLik(y, alpha).deviance(mu), true};
}

}  // namespace mirel::deseq

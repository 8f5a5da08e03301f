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

// ln t where it is multiplied by y, or 0 when y is 0 and t finite and positive: y·ln t is
// then a zero either way, and the logarithm is saved for the many zero counts. The product
// stays in the caller's expression so that it is contracted (or not) exactly as before.
double log_or_zero(double y, double t) { return y == 0.0 && t > 0.0 && t < kInf ? 0.0 : std::log(t); }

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

DistinctCounts::DistinctCounts(std::span<const double> y) : values(y.begin(), y.end()), slot(y.size()) {
    // Counts are never NaN (the driver checks them), so sorting and equality are well defined.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    for (std::size_t j = 0; j < y.size(); ++j)
        slot[j] = static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), y[j]) - values.begin());
}

double NbCore::r_term(double r) { return r < 15.0 ? lgamma(r) : stirling(r); }

NbCore::NbCore(double y, double r) : NbCore(y, r, r_term(r)) {}

NbCore::NbCore(double y, double r, double r_term) : y_(y), r_(r), s_(y + r), small_(r < 15.0) {
    if (small_) {
        fixed_ = lgamma(y + r) - r_term;
    } else {
        // Avoids the difference of two large lnΓ values when α is small.
        fixed_ = (s_ - 0.5) * std::log1p(y / r);
        cs_ = stirling(s_);
        cr_ = r_term;
    }
}

double NbCore::operator()(double mu) const {
    if (small_) {
        return fixed_ - y_ * log_or_zero(y_, mu + r_) - r_ * std::log1p(mu / r_);
    }
    return fixed_ - s_ * std::log1p(mu / r_) - y_ + cs_ - cr_;
}

double nb_core(double y, double mu, double r) { return NbCore(y, r)(mu); }

namespace {

// The log posterior of log α for one gene and its slope, as a line or grid search evaluates
// them many times on the same counts and means. What does not depend on α is prepared once:
// the distinct count values (lnΓ(y + r) and ψ(y + r) are needed once per distinct count, not
// once per sample, which matters for the many small and zero counts) and 1/μ. The slope at
// the α whose value was just computed reuses ln(1 + μ/r), the Cox–Reid weights and their
// factorisation. Every quantity is computed by the same expression as in a sample-by-sample
// evaluation and summed in sample order, so the results are the same to the last bit.
class Posterior {
public:
    Posterior(std::span<const double> y, std::span<const double> mu, const Design& d,
              const std::optional<Prior>& prior)
        : y_(y), mu_(mu), d_(d), prior_(prior), counts_(y), values_(counts_.values), slot_(counts_.slot),
          inv_mu_(y.size()), log1p_mu_(y.size()), w_(y.size()) {
        const std::size_t m = y.size();
        for (std::size_t j = 0; j < m; ++j) inv_mu_[j] = 1.0 / mu[j];
        fixed_.resize(values_.size());
        cs_.resize(values_.size());
        dg_.resize(values_.size());
    }

    double value(double log_alpha) {
        const double alpha = std::exp(log_alpha), r = 1.0 / alpha;
        const std::size_t m = y_.size(), nv = values_.size();
        const bool small = r < 15.0;
        double cr_r = 0.0;
        if (small) {
            const double lr = lgamma(r);
            for (std::size_t v = 0; v < nv; ++v) fixed_[v] = lgamma(values_[v] + r) - lr;
        } else {
            // Avoids the difference of two large lnΓ values when α is small.
            cr_r = stirling(r);
            for (std::size_t v = 0; v < nv; ++v) {
                fixed_[v] = std::log1p(values_[v] / r);
                cs_[v] = stirling(values_[v] + r);
            }
        }
        double ll = -0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const double yj = y_[j], mj = mu_[j];
            const double l1 = std::log1p(mj / r);
            log1p_mu_[j] = l1;
            if (small) {
                const double fixed = fixed_[slot_[j]];
                ll += fixed - yj * log_or_zero(yj, mj + r) - r * l1;
            } else {
                // The product is formed here rather than tabled per count, so that it rounds
                // (or fuses with the next term) as in nb_core evaluated sample by sample.
                const double s = yj + r;
                const double fixed = (s - 0.5) * fixed_[slot_[j]];
                ll += fixed - s * l1 - yj + cs_[slot_[j]] - cr_r;
            }
        }
        for (std::size_t j = 0; j < m; ++j) w_[j] = 1.0 / (inv_mu_[j] + alpha);
        lu_ = Lu::create(xtwx(d_.x, d_.n_samples, d_.n_coefs, w_), d_.n_coefs);
        double cr = kInf;
        if (lu_) {
            double s = 0.0;
            for (std::size_t k = 0; k < d_.n_coefs; ++k) s += std::log(std::fabs(lu_->lu[k * d_.n_coefs + k]));
            cr = -0.5 * s;
        }
        double pr = 0.0;
        if (prior_) {
            const double dv = log_alpha - prior_->mean;
            pr = -0.5 * dv * dv / prior_->var;
        }
        last_ = log_alpha;
        have_last_ = true;
        return cr + (ll + pr);
    }

    double slope(double log_alpha) {
        // The shared terms come from value() at this same α.
        if (!have_last_ || last_ != log_alpha) value(log_alpha);
        const double alpha = std::exp(log_alpha), r = 1.0 / alpha;
        const std::size_t m = y_.size(), nv = values_.size();
        if (r < 15.0) {
            const double dr = digamma(r);
            for (std::size_t v = 0; v < nv; ++v) dg_[v] = dr - digamma(r + values_[v]);
        } else {
            const double dr = digamma_minus_log(r);
            for (std::size_t v = 0; v < nv; ++v)
                dg_[v] = dr - std::log1p(values_[v] / r) - digamma_minus_log(r + values_[v]);
        }
        double dl = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            const double yj = y_[j], mj = mu_[j];
            if (r > (yj + 1.0 + mj) * 1e6) {
                dl += 0.5 * ((yj - mj) * (yj - mj) - yj);  // the limit for vanishing α
                continue;
            }
            dl += r * r * (yj / (r + mj) + (dg_[slot_[j]] + log1p_mu_[j] - mj / (r + mj)));
        }
        const std::size_t p = d_.n_coefs;
        double cr = 0.0;
        if (lu_) {
            std::vector<double> dw(m);
            for (std::size_t j = 0; j < m; ++j) dw[j] = -w_[j] * w_[j];
            const std::vector<double> inv = lu_->inverse();
            const std::vector<double> db = xtwx(d_.x, m, p, dw);
            double tr = 0.0;
            for (std::size_t k = 0; k < p; ++k)
                for (std::size_t l = 0; l < p; ++l) tr += inv[k * p + l] * db[l * p + k];
            cr = -0.5 * tr;
        }
        const double pr = prior_ ? -(log_alpha - prior_->mean) / prior_->var : 0.0;
        return alpha * (dl + cr) + pr;
    }

private:
    std::span<const double> y_, mu_;
    const Design& d_;
    const std::optional<Prior>& prior_;
    DistinctCounts counts_;
    const std::vector<double>& values_;
    const std::vector<std::size_t>& slot_;
    std::vector<double> inv_mu_;      // 1/μ
    std::vector<double> fixed_, cs_;  // per distinct count: lnΓ(y + r) − lnΓ(r) or ln(1 + y/r); Stirling of y + r
    std::vector<double> dg_;          // per distinct count: the digamma difference of the slope
    std::vector<double> log1p_mu_;    // ln(1 + μ/r) of the last value()
    std::vector<double> w_;           // Cox–Reid weights of the last value()
    std::optional<Lu> lu_;            // their factorisation
    double last_ = 0.0;
    bool have_last_ = false;
};

}  // namespace

LineSearch fit_disp(std::span<const double> y, std::span<const double> mu, double a0, double min_log_alpha,
                    const Design& d, const std::optional<Prior>& prior, const FitOptions& o) {
    Posterior post(y, mu, d, prior);
    const double lp0 = post.value(a0);
    double dlp = post.slope(a0);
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
        const double lp1 = post.value(a1);
        if (!(-lp1 <= -lp - ku * 1e-4 * dlp * dlp)) {
            kappa = ku / 2.0;
            continue;
        }
        ++accepted;
        if (lp1 - lp < o.disp_tol) return {a1, lp0, lp1, t};
        if (a1 < min_log_alpha) return {a1, lp0, lp, t};
        a = a1;
        lp = lp1;
        dlp = post.slope(a1);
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
    Posterior post(y, mu, d, prior);
    double grid[kPoints], lp[kPoints];
    for (std::size_t k = 0; k < kPoints; ++k) {
        grid[k] = lo + static_cast<double>(k) * (hi - lo) / 19.0;
        lp[k] = post.value(grid[k]);
    }
    const double centre = grid[best_index(lp)];
    const double delta = grid[1] - grid[0];
    for (std::size_t k = 0; k < kPoints; ++k) {
        grid[k] = (centre - delta) + static_cast<double>(k) * (2.0 * delta) / 19.0;
        lp[k] = post.value(grid[k]);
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

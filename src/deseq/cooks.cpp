/*
 * Computes each sample's Cook's distance on its gene's fit, from the fit's means and hat diagonal.
 * The dispersion it uses is a trimmed method-of-moments estimate rather than the fitted one.
 * max_cooks then reduces a gene's row to its largest distance over flagged samples.
 */
#include "deseq/cooks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "deseq/trend.hpp"

namespace mirel::deseq {

namespace {

// Trimmed variance around the trimmed mean, scaled to be unbiased for a normal sample.
double trimmed_var(std::span<const double> v, double trim, double scale) {
    // The centre is the trimmed mean, and the squared deviations from it are trimmed by the same
    // fraction.
    const double c = trimmed_mean(v, trim);
    std::vector<double> sq(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) sq[i] = (v[i] - c) * (v[i] - c);
    return scale * trimmed_mean(sq, trim);
}

}  // namespace

double robust_mom_disp(std::span<const double> q, const Design& d) {
    const std::size_t m = q.size();
    double v = -std::numeric_limits<double>::infinity();
    // Groups are used only if some sample belongs to a group of at least three.
    const bool grouped = std::any_of(d.group_size.begin(), d.group_size.end(), [](std::size_t s) { return s >= 3; });
    if (grouped) {
        std::vector<double> members;
        for (std::size_t g = 0; g < d.n_groups; ++g) {
            members.clear();
            for (std::size_t j = 0; j < m; ++j)
                if (d.group[j] == g) members.push_back(q[j]);
            const std::size_t nc = members.size();
            if (nc < 3) continue;
            // The trim and scale depend on group size: 3 samples gives trim 1/3 and scale 2.04, 4
            // to 23 gives 0.25 and 1.86, and more gives 0.125 and 1.51.
            const double trim = nc == 3 ? 1.0 / 3.0 : nc <= 23 ? 0.25 : 0.125;
            const double scale = nc == 3 ? 2.04 : nc <= 23 ? 1.86 : 1.51;
            const double vc = trimmed_var(members, trim, scale);
            // The largest group variance is kept.
            if (vc > v) v = vc;  // NaN skipped
        }
    } else {
        v = trimmed_var(q, 0.125, 1.51);
    }
    double mean = 0.0;
    for (double x : q) mean += x;
    mean /= static_cast<double>(m);
    // NB moments: α = (var − mean)/mean². For var 30 and mean 10 this is 20/100 = 0.2.
    return std::max((v - mean) / (mean * mean), 0.04);
}

void cooks_row(std::span<const double> y, std::span<const double> sf, const BetaFit& fit, const Design& d,
               std::span<double> out) {
    const std::size_t m = d.n_samples;
    std::vector<double> q(m);
    for (std::size_t j = 0; j < m; ++j) q[j] = y[j] / sf[j];
    const double alpha = robust_mom_disp(q, d);
    const double p = static_cast<double>(d.n_coefs);
    for (std::size_t j = 0; j < m; ++j) {
        const double mu = fit.mu[j], h = fit.hat[j];
        const double r = y[j] - mu;
        // The distance is r²/(μ + αμ²)/p · h/(1 − h)². For y 20, μ 10, α 0.1, p 2 and h 0.5:
        // 100/20/2 · 0.5/0.25 = 5.
        out[j] = r * r / (alpha * mu * mu + mu) / p * h / ((1.0 - h) * (1.0 - h));
    }
}

double max_cooks(std::span<const double> cooks, std::span<const std::uint8_t> counted) {
    if (std::none_of(counted.begin(), counted.end(), [](std::uint8_t c) { return c != 0; }))
        return std::numeric_limits<double>::quiet_NaN();
    // Stays −∞ when every flagged distance is NaN.
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < cooks.size(); ++j)
        if (counted[j] && cooks[j] > best) best = cooks[j];
    return best;
}

}  // namespace mirel::deseq

// The fixed settings of one deseq2_fit call, built once by the entry point and read by every
// fitting step; and the statistical functions the fits need.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace mirel::deseq {

struct FitOptions {
    double min_disp = 1e-8;     // floor of gene-wise and MAP dispersions
    double kappa0 = 1.0;        // initial and largest step factor of the log-α line search
    double disp_tol = 1e-6;     // line search stops when a step gains less than this
    std::uint32_t disp_maxit = 100;
    double beta_tol = 1e-8;     // relative deviance change that ends the IRLS
    std::uint32_t beta_maxit = 100;
    double min_mu = 0.5;        // floor of expected counts in the weights
    double outlier_sd = 2.0;    // dispersion outliers: this many SDs above the trend
    double min_replicates_for_replace = 7.0;
    bool fit_mean = false;      // constant trend instead of a + b/mean

    // Largest dispersion any estimate may take: max(m, 10).
    static double max_disp(std::size_t n_samples) { return std::max(static_cast<double>(n_samples), 10.0); }
    double min_log_alpha() const { return std::log(min_disp / 10.0); }
};

// Special functions and distributions (Boost.Math; errors give NaN or the limit, never throw,
// so they are safe on worker threads).
double lgamma(double x);
double digamma(double x);
double chisq_cdf(double x, double df);
double chisq_upper(double x, double df);
double f_quantile(double prob, double df1, double df2);
double normal_cdf(double z);

}  // namespace mirel::deseq

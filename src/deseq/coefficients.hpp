// Negative-binomial GLM coefficients with log link, size factors as offsets and a tiny ridge
// penalty: IRLS, with a bounded Newton method for genes where it fails.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "deseq/design.hpp"
#include "deseq/options.hpp"

namespace mirel::deseq {

// Ridge penalty on natural-log coefficients: 1e-6 per squared log2 unit.
inline constexpr double kRidge = 2.081368981005608e-6;
inline constexpr double kLn2 = 0.6931471805599453;

struct BetaFit {
    std::vector<double> beta;      // n_coefs, natural log
    std::vector<double> beta_cov;  // n_coefs × n_coefs; NaN when the information is singular
    std::vector<double> hat;       // n_samples, diagonal of the weighted hat matrix
    std::vector<double> mu;        // fitted means, not floored
    std::uint32_t iterations = 0;
    bool converged = false;
    double deviance = 0.0;
};

// Log likelihood of count y under NB(mean mu, dispersion alpha).
double nb_loglik(double y, double mu, double alpha);

BetaFit fit_beta(std::span<const double> y, std::span<const double> sf, const Design& d, double alpha,
                 const FitOptions& o);

// Fitted means, covariance, hat diagonal and deviance of β (iterations 0, converged true).
BetaFit finish_beta(std::span<const double> beta, std::span<const double> y, std::span<const double> sf, double alpha,
                    const Design& d, const FitOptions& o);

struct ReducedFit {
    double deviance = 0.0;
    bool converged = false;
};

// True when the reduced model is the intercept alone (one column of exact ones).
bool intercept_only(const Design& reduced);

// Deviance of one gene under the reduced model at the full model's dispersion.
ReducedFit reduced_fit(std::span<const double> y, std::span<const double> sf, const Design& reduced, bool icept,
                       double alpha, const FitOptions& o);

}  // namespace mirel::deseq

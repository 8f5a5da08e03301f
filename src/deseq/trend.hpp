// The dispersion trend over mean normalised counts, the prior variance of log α around it and
// the MAP (shrunken) dispersion of each gene.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "deseq/design.hpp"
#include "deseq/dispersion.hpp"
#include "deseq/options.hpp"

namespace mirel::deseq {

enum class FitType { parametric, mean };

struct Trend {
    FitType type = FitType::mean;
    std::vector<double> coefs;  // [a, b]: a + b/mean; [c]: constant
    double prior_var = 0.0;     // dispPriorVar
    double var_log_disp = 0.0;  // varLogDispEsts
    double operator()(double mean) const { return type == FitType::parametric ? coefs[0] + coefs[1] / mean : coefs[0]; }
};

// Filled by the first fit of a call, reused unchanged by the refit of replaced genes.
struct TrendCache {
    std::mutex lock;
    std::optional<Trend> trend;
};

// Notes for the caller, in the order produced. Taken only while appending, possibly inside
// the cache lock (never the other way round).
struct Messages {
    std::mutex lock;
    std::vector<std::string> list;
    void add(std::string m) {
        std::lock_guard<std::mutex> g(lock);
        list.push_back(std::move(m));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(list, {});
    }
};

// Mean of the values left after dropping ⌊trim·n⌋ from each end (NaN for none; the median
// for trim ≥ 0.5).
double trimmed_mean(std::span<const double> values, double trim);

// a + b/mean fitted to (mean, dispersion) pairs by a gamma GLM with identity link, refitted on
// the pairs it explains; nothing when it does not settle on positive coefficients.
std::optional<std::array<double, 2>> parametric_fit(std::span<const double> means, std::span<const double> disps);

enum class GlmStatus { converged, not_converged, failed };
struct GlmFit {
    std::array<double, 2> beta{};
    GlmStatus status = GlmStatus::failed;
};
GlmFit gamma_identity_glm(std::span<const double> means, std::span<const double> disps, std::array<double, 2> start);

// Prior variance of log α for few residual degrees of freedom: the variance whose implied
// distribution of residuals is closest (Kullback–Leibler) to the observed one.
double prior_var_small_df(std::span<const double> residuals, double df);

// Local quadratic regression with tricube weights over the q nearest points, at x0.
double loess_predict(std::span<const double> x, std::span<const double> y, std::size_t q, double x0);

// Trend, prior variance and scatter of the gene-wise estimates d around it (stage 2 of the
// fit); appends its degradation messages.
Trend fit_trend(std::span<const double> disp_gene, std::span<const double> base_mean, std::size_t df,
                const FitOptions& o, Messages& messages);

struct DispMap {
    double disp_map = 0.0;
    double dispersion = 0.0;
    bool outlier = false;
};

// Shrinks one gene's dispersion towards the trend value disp_fit.
DispMap disp_map(std::span<const double> y, std::span<const double> mu, double disp_gene, double disp_fit,
                 const Trend& trend, const Design& d, const FitOptions& o);

}  // namespace mirel::deseq

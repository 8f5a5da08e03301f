// Gene-wise dispersion estimates: the negative-binomial log posterior of log α with the
// Cox–Reid adjustment, its derivative, the line search and grid search that maximise it, and
// the per-gene procedure that starts from a moments estimate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "deseq/design.hpp"
#include "deseq/options.hpp"

namespace mirel::deseq {

// A normal prior on log α (the trend, for the MAP step).
struct Prior {
    double mean = 0.0;
    double var = 1.0;
};

struct GeneEst {
    std::vector<double> mu;  // expected counts of the estimate, reused by the MAP step
    double disp_gene_est = 0.0;
    double disp_gene_iter = 0.0;
};

struct LineSearch {
    double log_alpha = 0.0;
    double lp_start = 0.0;
    double lp_end = 0.0;
    std::uint32_t iterations = 0;
};

// The distinct values of one gene's counts, ascending, and each sample's position among them:
// a term that depends on a count only through its value is computed once per value.
struct DistinctCounts {
    explicit DistinctCounts(std::span<const double> y);
    std::vector<double> values;
    std::vector<std::size_t> slot;
};

// The α-dependent part of the negative-binomial log likelihood of y with mean mu, size r = 1/α.
double nb_core(double y, double mu, double r);

// nb_core of one count at a fixed size r, its terms free of mu computed once: a coefficient
// fit keeps α fixed and evaluates the likelihood at many means. Same value, bit for bit.
class NbCore {
public:
    NbCore(double y, double r);
    // The same, with the term of r alone given: lnΓ(r) when r < 15, else its Stirling
    // correction (see r_term), so that many counts at one r share it.
    NbCore(double y, double r, double r_term);
    static double r_term(double r);
    double operator()(double mu) const;

private:
    double y_, r_, s_;
    double fixed_;           // lnΓ(y + r) − lnΓ(r), or (s − 0.5)·ln(1 + y/r) when r ≥ 15
    double cs_ = 0, cr_ = 0; // Stirling corrections of s and r (r ≥ 15)
    bool small_;
};

// Armijo line search on log α from a0.
LineSearch fit_disp(std::span<const double> y, std::span<const double> mu, double a0, double min_log_alpha,
                    const Design& d, const std::optional<Prior>& prior, const FitOptions& o);

// α (not its log) maximising the log posterior on a coarse and then a fine grid.
double fit_disp_grid(std::span<const double> y, std::span<const double> mu, const Design& d,
                     const std::optional<Prior>& prior);

// The gene-wise estimate of one gene (y: its counts).
GeneEst gene_est(std::span<const double> y, std::span<const double> sf, const Design& d, double xim,
                 const FitOptions& o);

}  // namespace mirel::deseq

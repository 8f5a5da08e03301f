// The whole DESeq2 fit of a genes × samples count matrix: size factors, per-gene dispersions
// and coefficients, Cook's distances, replacement of outlying counts and refit of the genes
// they touched, and the likelihood-ratio test against a reduced model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "deseq/design.hpp"
#include "deseq/options.hpp"
#include "deseq/trend.hpp"

namespace mirel::deseq {

// Per-gene arrays cover every input gene in input order; genes that are entirely zero keep NaN
// (false for flags). `beta` and `beta_cov` are on the log2 scale.
struct Fit {
    std::vector<double> size_factors;
    std::vector<double> base_mean, base_var;
    std::vector<std::uint8_t> all_zero;
    std::vector<double> disp_gene_est, disp_gene_iter, disp_fit, disp_map, dispersion;
    std::vector<std::uint8_t> disp_outlier;
    std::vector<double> beta;      // n_genes × n_coefs
    std::vector<double> beta_cov;  // n_genes × n_coefs × n_coefs
    std::vector<std::uint8_t> beta_conv;
    std::vector<double> beta_iter, deviance;
    std::vector<double> cooks;  // n_genes × n_samples
    std::vector<double> max_cooks;
    std::vector<std::uint8_t> replace;
    std::optional<std::vector<double>> replace_counts;  // only when some sample is replaceable
    FitType fit_type = FitType::parametric;
    std::vector<double> trend;
    double disp_prior_var = 0.0;
    double var_log_disp_ests = 0.0;
    std::vector<std::string> messages;
    bool has_reduced = false;
    std::vector<double> deviance_reduced, lrt_statistic, lrt_pvalue;
    std::vector<std::uint8_t> beta_conv_reduced;
};

struct DeseqInput {
    std::span<const double> counts;
    std::size_t n_genes = 0;
    const Design& full;
    const Design* reduced = nullptr;
    std::optional<std::span<const double>> size_factors;
    bool poscounts = false;
    const FitOptions& options;
};

Expected<Fit> deseq(const DeseqInput& in);

}  // namespace mirel::deseq

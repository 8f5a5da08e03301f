// One pass of the per-gene fit over a list of genes: gene-wise dispersions, trend (fitted once
// per call and cached), MAP shrinkage, and the coefficients at the final dispersion.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "deseq/coefficients.hpp"
#include "deseq/design.hpp"
#include "deseq/options.hpp"
#include "deseq/trend.hpp"

namespace mirel::deseq {

struct Stage {
    std::vector<double> disp_gene_est;
    std::vector<double> disp_gene_iter;
    std::vector<double> disp_fit;
    std::vector<double> disp_map;
    std::vector<double> dispersion;
    std::vector<std::uint8_t> disp_outlier;
    std::vector<BetaFit> betas;
    double disp_prior_var = 0.0;
    double var_log_disp_ests = 0.0;
};

// What a pass reads; `counts` is n_genes × n_samples and `base_mean` covers every gene.
struct FitInput {
    std::span<const double> counts;
    std::span<const double> size_factors;
    const Design& design;
    const FitOptions& options;
    double xim;
    std::span<const double> base_mean;
    TrendCache& cache;
    Messages& messages;
};

Stage fit_genes(std::span<const std::size_t> genes, const FitInput& in);

}  // namespace mirel::deseq

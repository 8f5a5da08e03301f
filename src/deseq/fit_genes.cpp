/*
 * Runs one fitting pass over the genes listed in `genes`. First it makes gene-wise dispersion
 * estimates in parallel. Then it takes the shared trend, fitting it only if no earlier pass has
 * cached one. It evaluates that trend at each gene's base mean, shrinks each estimate to a MAP
 * dispersion, and fits coefficients at that dispersion. Every Stage array is indexed by position
 * in `genes`, not by gene number.
 */
#include "deseq/fit_genes.hpp"

#include "base/parallel.hpp"
#include "deseq/dispersion.hpp"

namespace mirel::deseq {

Stage fit_genes(std::span<const std::size_t> genes, const FitInput& in) {
    const Design& d = in.design;
    const FitOptions& o = in.options;
    const std::size_t m = d.n_samples, n = genes.size();
    // Maps position i to its gene's row of m counts; for example, genes = {7} gives offset 7·m.
    auto row = [&](std::size_t i) { return in.counts.subspan(genes[i] * m, m); };

    const std::vector<GeneEst> est =
        par::map_index<GeneEst>(n, [&](std::size_t i) { return gene_est(row(i), in.size_factors, d, in.xim, o); });
    Stage s;
    s.disp_gene_est.resize(n);
    s.disp_gene_iter.resize(n);
    std::vector<double> means(n);
    for (std::size_t i = 0; i < n; ++i) {
        s.disp_gene_est[i] = est[i].disp_gene_est;
        s.disp_gene_iter[i] = est[i].disp_gene_iter;
        means[i] = in.base_mean[genes[i]];
    }

    Trend trend;
    {
        // Held from the check to the fill, so one pass fits the trend and later ones reuse it.
        std::lock_guard<std::mutex> guard(in.cache.lock);
        if (!in.cache.trend) in.cache.trend = fit_trend(s.disp_gene_est, means, m - d.n_coefs, o, in.messages);
        trend = *in.cache.trend;
    }
    s.disp_prior_var = trend.prior_var;
    s.var_log_disp_ests = trend.var_log_disp;

    s.disp_fit.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.disp_fit[i] = trend(means[i]);

    s.disp_map.resize(n);
    s.dispersion.resize(n);
    s.disp_outlier.assign(n, 0);
    bool any_above = false;
    // NaN counts as "not below". With min_disp = 1e-8, if every estimate is under 1e-6, every gene
    // gets 1e-7 and no outlier flags.
    for (double v : s.disp_gene_est) any_above = any_above || !(v < 100.0 * o.min_disp);
    if (!any_above) {
        std::fill(s.disp_map.begin(), s.disp_map.end(), 10.0 * o.min_disp);
        std::fill(s.dispersion.begin(), s.dispersion.end(), 10.0 * o.min_disp);
    } else {
        par::for_each_index(n, [&](std::size_t i) {
            // Needs the fitted means from the gene-wise step, so it must run after `est` is
            // filled.
            const DispMap r = disp_map(row(i), est[i].mu, s.disp_gene_est[i], s.disp_fit[i], trend, d, o);
            s.disp_map[i] = r.disp_map;
            s.dispersion[i] = r.dispersion;
            s.disp_outlier[i] = r.outlier;
        });
    }

    // Uses the final `dispersion`, so it must run after both branches above.
    s.betas = par::map_index<BetaFit>(
        n, [&](std::size_t i) { return fit_beta(row(i), in.size_factors, d, s.dispersion[i], o); });
    return s;
}

}  // namespace mirel::deseq

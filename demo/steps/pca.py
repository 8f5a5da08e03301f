"""Principal components of the selected genes in two streamed passes: the Gram matrix and column
sums over every chunk, the top eigenpairs of the implied covariance, then every cell's scores."""

from __future__ import annotations

import numpy as np

import mirel

N_COMPS = 50
N_GENES = 2000
TARGET_SUM = 1e4
MAX_VALUE = 10.0


def run(ctx):
    data = ctx.data
    n_vars = int(ctx.gene_map.max()) + 1
    n_cells = int(ctx.cell_map.max()) + 1
    # Means and variances (ddof 1) of the log-normalised kept genes from the gene-statistics step.
    mean, std = ctx.log_mean, np.sqrt(np.maximum(ctx.log_var, 0.0))
    hvg = getattr(ctx, "hvg", None)
    if hvg is None:  # no gene-statistics step ran: the kept genes of largest variance
        hvg = np.sort(np.argsort(-std)[:N_GENES])
    hvg = np.asarray(hvg)
    d = hvg.size
    sub_map = np.full(n_vars, -1, np.int32)
    sub_map[hvg] = np.arange(d, dtype=np.int32)
    mean, std = mean[hvg], std[hvg]

    # First pass: Gram matrix and column sums of the scaled, clipped selected genes.
    gram, colsum = np.zeros((d, d)), np.zeros(d)
    for first, indptr, genes, values in data.chunks(ctx.chunk_size):
        mirel.gram_accumulate(genes, values, ctx.cell_map, ctx.gene_map, TARGET_SUM, True, None, indptr, first,
                              sub_map, gram, colsum, True, mean, std, MAX_VALUE)
    variance, loadings, total = mirel.pca_from_gram(gram, colsum, n_cells, N_COMPS)

    # Second pass: every kept cell's scores.
    pcs = np.zeros((n_cells, variance.size), np.float32)
    for first, indptr, genes, values in data.chunks(ctx.chunk_size):
        mirel.project(genes, values, ctx.cell_map, ctx.gene_map, TARGET_SUM, True, None, indptr, first, sub_map,
                      loadings, pcs, True, mean, std, MAX_VALUE)

    # The stored entries were shifted so that zeros stay zero; each column's shift moves every
    # score by the same amount. Centring removes it: the scores of a dense PCA of the scaled matrix.
    pcs -= ((colsum / n_cells) @ loadings).astype(np.float32)

    ctx.pcs = pcs
    ctx.pca_variance = variance
    ctx.pca_loadings = loadings
    ratio = variance / total
    ctx.pca_variance_ratio = ratio

    print(f"  {d:,} genes ({'given' if getattr(ctx, 'hvg', None) is not None else 'largest variance'}), "
          f"scaled and clipped at {MAX_VALUE:g}; {n_cells:,} cells; total variance {total:,.1f}")
    print("  explained variance ratio: " + "  ".join(f"PC{j + 1} {100 * r:.2f}%" for j, r in enumerate(ratio[:8])))
    print(f"  cumulative: 10 PCs {100 * ratio[:10].sum():.1f}%, {ratio.size} PCs {100 * ratio.sum():.1f}%")
    print(f"  scores: {pcs.shape[0]:,} x {pcs.shape[1]} float32, centred; PC1 range [{pcs[:, 0].min():.1f}, "
          f"{pcs[:, 0].max():.1f}]")

"""Per-gene statistics of the log-normalised kept cells, and highly variable genes from them."""

from __future__ import annotations

import numpy as np

import mirel

TARGET_SUM = 1e4
N_HVG = 1000
N_BINS = 20


def run(ctx):
    data = ctx.data
    n_vars = len(ctx.kept_genes)
    n = len(ctx.kept_cells)
    stats = np.zeros((n_vars, 5))
    for first, indptr, genes, values in data.chunks(ctx.chunk_size):
        mirel.gene_stats(genes, values, ctx.cell_map, ctx.gene_map, TARGET_SUM, True, None, indptr, first, stats)

    # Cells that do not store a gene hold 0 for it; variances with ddof = 1.
    mean = stats[:, 0] / n
    var = (stats[:, 1] - n * mean**2) / (n - 1)
    # Dispersion on the normalised scale (expm1 of the log values), z-scored within bins of
    # mean expression so that highly expressed genes do not win on their mean alone.
    mean_e = stats[:, 2] / n
    var_e = (stats[:, 3] - n * mean_e**2) / (n - 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        log_disp = np.log(var_e / mean_e)
        log_mean = np.log1p(mean_e)
    expressed = np.isfinite(log_disp) & (stats[:, 4] > 0)
    edges = np.quantile(log_mean[expressed], np.linspace(0, 1, N_BINS + 1)[1:-1])
    bins = np.digitize(log_mean, edges)
    z = np.full(n_vars, -np.inf)
    for b in range(N_BINS):
        sel = expressed & (bins == b)
        if sel.sum() > 1:
            d = log_disp[sel]
            sd = d.std(ddof=1)
            z[sel] = (d - d.mean()) / sd if sd > 0 else 0.0
    hvg = np.sort(np.argsort(-z, kind="stable")[:N_HVG])

    # Later steps: hvg indexes the kept-gene numbering; sub_map renumbers the kept genes into
    # the HVG submatrix (-1 leaves a gene out).
    ctx.log_mean, ctx.log_var = mean, var
    ctx.hvg = hvg
    ctx.sub_map = np.full(n_vars, -1, np.int32)
    ctx.sub_map[hvg] = np.arange(hvg.size, dtype=np.int32)

    kept_of_gene = ctx.gene_map
    markers = np.concatenate([g for g in data.markers.values()])
    markers = kept_of_gene[markers][kept_of_gene[markers] >= 0]
    found = np.isin(markers, hvg).sum()
    frac = stats[:, 4] / n
    print(f"  {n:,} cells x {n_vars:,} genes, log1p of counts normalised to {TARGET_SUM:.0e}")
    print(f"  mean log-expression: median {np.median(mean):.3f}, max {mean.max():.2f}; "
          f"genes stored in >10% of cells: {np.sum(frac > 0.1):,}")
    print(f"  highly variable genes: {hvg.size:,} (top dispersion z-score in {N_BINS} mean bins); "
          f"cell-type markers among them: {found}/{markers.size}")

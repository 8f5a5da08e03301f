"""One-vs-rest Wilcoxon rank-sum test of every group: mirel against scanpy, same data.

A synthetic log-normalised matrix (negative binomial counts around per-group profiles, each
group with its own up-regulated genes, scaled to 1e4 per cell and log1p'd, float32 CSR) is
split into groups; every group is tested against all other cells for every gene, with tie
correction, giving z-scores and two-sided normal p-values.

What is timed:
  mirel            wilcoxon_rank_sums on the (gene, value, group) entries of the whole matrix,
                   then the caller's tie-corrected z-scores (numpy) and normal_pvalues. The
                   entries are built from the CSR arrays beforehand (in a real analysis
                   collect_gene_block streams them); that preparation is not in this row.
  mirel + entries  the same, plus building the entry arrays from the CSR matrix.
  scanpy           sc.tl.rank_genes_groups(method="wilcoxon", tie_correct=True) on an AnnData
                   holding the same CSR matrix; it also computes per-group means and log fold
                   changes and sorts each group's genes, work the mirel rows do not do.

Agreement: z-scores (scanpy stores them as float32) and p-values, matched by gene name.
"""

from __future__ import annotations

import argparse
import os
import sys
import warnings

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import measure, report  # noqa: E402

import mirel  # noqa: E402


def make_data(n_cells, n_genes, n_groups, seed):
    """Log-normalised float32 CSR matrix and the group of every cell."""
    rng = np.random.default_rng(seed)
    base = rng.gamma(0.4, 1.0, n_genes)
    base /= base.sum()
    profiles = np.tile(base, (n_groups, 1))
    for g in range(n_groups):
        up = rng.choice(n_genes, 20, replace=False)
        profiles[g, up] = np.maximum(profiles[g, up], 1e-4) * rng.uniform(3, 15, up.size)
    profiles /= profiles.sum(axis=1, keepdims=True)
    group = rng.choice(n_groups, n_cells, p=rng.dirichlet(np.full(n_groups, 4.0)))
    library = rng.lognormal(np.log(1000), 0.4, n_cells)  # counts on the 2000 variable genes

    blocks = []
    for lo in range(0, n_cells, 5000):
        hi = min(lo + 5000, n_cells)
        mean = profiles[group[lo:hi]] * library[lo:hi, None]
        counts = rng.poisson(rng.gamma(5.0, mean / 5.0)).astype(np.float32)
        blocks.append(sp.csr_matrix(counts))
    x = sp.vstack(blocks, format="csr")
    total = np.asarray(x.sum(axis=1), dtype=np.float64).ravel()
    scale = np.repeat(1e4 / np.maximum(total, 1.0), np.diff(x.indptr))
    x.data = np.log1p((x.data * scale).astype(np.float32))
    x.sort_indices()
    return x, group


def entries(x, group):
    genes = x.indices.astype(np.uint32)
    groups = np.repeat(group.astype(np.uint32), np.diff(x.indptr))
    return genes, x.data, groups


def mirel_wilcoxon(genes, values, groups, n_genes, sizes):
    """Rank sums, then the caller's tie-corrected z of each group against the rest, and p."""
    rank_sums, ties = mirel.wilcoxon_rank_sums(genes, values, groups, n_genes, sizes)
    n1 = sizes.astype(np.float64)[:, None]
    big = float(sizes.sum())
    n2 = big - n1
    sigma = np.sqrt(n1 * n2 / 12 * ((big + 1) - ties / (big * (big - 1))))
    z = np.divide(rank_sums - n1 * (n1 + 1) / 2 - n1 * n2 / 2, sigma, out=np.zeros_like(rank_sums),
                  where=sigma > 0)
    return z, mirel.normal_pvalues(z).reshape(z.shape)


def scanpy_wilcoxon(adata, n_groups):
    import scanpy as sc

    sc.tl.rank_genes_groups(adata, "group", method="wilcoxon", tie_correct=True)
    res = adata.uns["rank_genes_groups"]
    pos = {name: j for j, name in enumerate(adata.var_names)}
    z = np.zeros((n_groups, adata.n_vars))
    p = np.zeros((n_groups, adata.n_vars))
    for g in range(n_groups):
        idx = np.fromiter((pos[n] for n in res["names"][str(g)]), np.int64)
        z[g, idx] = res["scores"][str(g)]
        p[g, idx] = res["pvals"][str(g)]
    return z, p


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cells", type=int, default=50_000)
    ap.add_argument("--genes", type=int, default=2000)
    ap.add_argument("--groups", type=int, default=10)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)

    import anndata as ad
    import pandas as pd

    x, group = make_data(args.cells, args.genes, args.groups, args.seed)
    sizes = np.bincount(group, minlength=args.groups).astype(np.uint64)
    genes, values, groups = entries(x, group)
    print(f"{args.cells:,} cells x {args.genes:,} genes, {x.nnz:,} nonzeros "
          f"({x.nnz / (args.cells * args.genes):.1%}), {args.groups} groups of {sizes.min():,}..{sizes.max():,} cells")

    adata = ad.AnnData(X=x, obs=pd.DataFrame({"group": pd.Categorical(group.astype(str))},
                                             index=[f"c{i}" for i in range(args.cells)]),
                       var=pd.DataFrame(index=[f"g{j}" for j in range(args.genes)]))
    adata.uns["log1p"] = {"base": None}
    # scanpy compiles some of its helpers with numba on first use; compiling them here, before
    # the contenders fork, keeps the compilation out of its timing.
    small = adata[:500, :50].copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scanpy_wilcoxon(small, args.groups)

    rows = [
        measure("mirel", lambda: mirel_wilcoxon(genes, values, groups, args.genes, sizes),
                summarize=lambda r: r, repeat=args.repeat, warmup=False),
        measure("mirel + entries", lambda: mirel_wilcoxon(*entries(x, group), args.genes, sizes),
                repeat=args.repeat, warmup=False),
    ]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rows.append(measure("scanpy rank_genes_groups wilcoxon", lambda: scanpy_wilcoxon(adata, args.groups),
                            summarize=lambda r: r, repeat=max(1, args.repeat - 1), warmup=False))

    z_m, p_m = rows[0].summary
    z_s, p_s = rows[2].summary
    big = np.abs(z_s) > 1e-3  # relative error of a z near 0 measures its float32 storage, not the test
    z_rel = np.max(np.abs(z_m - z_s)[big] / np.abs(z_s)[big])
    z_abs = np.max(np.abs(z_m - z_s))
    tiny = p_s > 1e-300
    p_rel = np.max(np.abs(p_m - p_s)[tiny] / p_s[tiny])
    top_same = np.mean([np.array_equal(np.argsort(-z_m[g], kind="stable")[:50], np.argsort(-z_s[g], kind="stable")[:50])
                        for g in range(args.groups)])
    rows[0].summary = rows[2].summary = None
    report(f"one-vs-rest Wilcoxon, {args.groups} groups, {args.cells:,} x {args.genes:,}", rows,
           {"mirel": "rank sums + z + p (entries prebuilt)",
            "mirel + entries": "also builds entries from CSR",
            "scanpy rank_genes_groups wilcoxon": "tie_correct=True; also means, logFC, sorting"})
    print(f"\n  z-scores: max relative difference {z_rel:.2e} (|z| > 1e-3; scanpy keeps float32), "
          f"max absolute {z_abs:.2e}, range {z_m.min():.1f}..{z_m.max():.1f}")
    print(f"  p-values: max relative difference {p_rel:.2e} (p > 1e-300); "
          f"top-50 genes identical in {top_same:.0%} of groups")


if __name__ == "__main__":
    main()

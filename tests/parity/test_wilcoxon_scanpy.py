"""One-vs-rest Wilcoxon z-scores and p-values formed from wilcoxon_rank_sums, against scanpy."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import mirel

sc = pytest.importorskip("scanpy")
ad = pytest.importorskip("anndata")
pd = pytest.importorskip("pandas")


def test_one_vs_rest_matches_rank_genes_groups():
    rng = np.random.default_rng(11)
    n_cells, n_genes, n_groups = 600, 60, 4
    group = rng.integers(0, n_groups, n_cells)
    up = group[:, None] == np.arange(n_genes) % n_groups
    counts = rng.poisson(rng.gamma(0.5, 2.0, n_genes) * (1 + 3 * up))
    x = sp.csr_matrix(np.log1p(counts.astype(np.float32)))

    sizes = np.bincount(group, minlength=n_groups).astype(np.uint64)
    entry_group = np.repeat(group, np.diff(x.indptr)).astype(np.uint32)
    rank_sums, ties = mirel.wilcoxon_rank_sums(x.indices.astype(np.uint32), x.data, entry_group, n_genes, sizes)
    n1 = sizes[:, None].astype(np.float64)
    big = float(n_cells)
    n2 = big - n1
    sigma = np.sqrt(n1 * n2 / 12 * ((big + 1) - ties / (big * (big - 1))))
    u = rank_sums - n1 * (n1 + 1) / 2
    # a gene without any nonzero has sigma = 0; scanpy reports z = 0 for it
    z = np.divide(u - n1 * n2 / 2, sigma, out=np.zeros_like(u), where=sigma > 0)
    p = mirel.normal_pvalues(z).reshape(z.shape)

    obs = pd.DataFrame({"g": pd.Categorical(group.astype(str))}, index=[str(i) for i in range(n_cells)])
    adata = ad.AnnData(X=x, obs=obs)
    adata.uns["log1p"] = {"base": None}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.tl.rank_genes_groups(adata, "g", method="wilcoxon", tie_correct=True)
    res = adata.uns["rank_genes_groups"]
    for g in range(n_groups):
        idx = np.array([int(name) for name in res["names"][str(g)]])
        # scanpy stores the z-scores as float32: agreement to float32 rounding
        np.testing.assert_allclose(z[g, idx], res["scores"][str(g)], rtol=2e-7, atol=1e-6)
        np.testing.assert_allclose(p[g, idx], res["pvals"][str(g)], rtol=1e-10)

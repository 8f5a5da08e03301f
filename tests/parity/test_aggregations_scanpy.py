"""gene_stats and group_gene_totals against scanpy's own normalisation (its per-gene statistics
taken with numpy) and pseudobulk aggregation on the same counts."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

import mirel

sc = pytest.importorskip("scanpy")
pd = pytest.importorskip("pandas")
ad = pytest.importorskip("anndata")


@pytest.fixture(scope="module")
def counts():
    rng = np.random.default_rng(5)
    x = sp.random(800, 150, density=0.15, format="csr", random_state=6, dtype=np.float32,
                  data_rvs=lambda k: rng.integers(1, 30, k).astype(np.float32))
    x.sort_indices()
    return x


def streamed(x, call, size=300):
    for lo in range(0, x.shape[0], size):
        hi = min(lo + size, x.shape[0])
        a, b = x.indptr[lo], x.indptr[hi]
        call(x.indices[a:b].astype(np.uint32), x.data[a:b], x.indptr[lo:hi + 1].astype(np.int64), lo)


def test_gene_stats_means_and_variances_match_scanpy(counts):
    n, g = counts.shape
    out = np.zeros((g, 5))
    cell_map, gene_map = np.arange(n, dtype=np.int64), np.arange(g, dtype=np.int32)
    streamed(counts, lambda genes, values, indptr, first: mirel.gene_stats(
        genes, values, cell_map, gene_map, 1e4, True, None, indptr, first, out))
    xn = sc.pp.normalize_total(ad.AnnData(counts.copy()), target_sum=1e4, inplace=False)["X"]
    sc.pp.log1p(xn)
    dense = xn.toarray().astype(np.float64)
    mean, var = dense.mean(axis=0), dense.var(axis=0, ddof=1)
    # The normalised values may differ by a float32 ulp (scaling and log1p are rounded in
    # different places), which moves the means by about 1e-8 relative.
    np.testing.assert_allclose(out[:, 0] / n, mean, rtol=1e-6)
    np.testing.assert_allclose((out[:, 1] - n * (out[:, 0] / n) ** 2) / (n - 1), var, rtol=1e-5)


def test_group_gene_totals_match_sc_get_aggregate(counts):
    n, g = counts.shape
    rng = np.random.default_rng(7)
    kind, sample = rng.integers(0, 3, n), rng.integers(0, 2, n)
    group_of_row = (kind * 2 + sample).astype(np.uint32)
    total = np.zeros((6, g))
    cell_map, gene_map = np.arange(n, dtype=np.int64), np.arange(g, dtype=np.int32)
    streamed(counts, lambda genes, values, indptr, first: mirel.group_gene_totals(
        genes, values, cell_map, gene_map, 0.0, False, None, indptr, first, group_of_row, total))
    obs = pd.DataFrame({"kind": pd.Categorical(kind), "sample": pd.Categorical(sample)},
                       index=[str(i) for i in range(n)])
    agg = sc.get.aggregate(ad.AnnData(counts, obs=obs), by=["kind", "sample"], func="sum")
    order = np.lexsort((agg.obs["sample"].astype(int), agg.obs["kind"].astype(int)))
    # Integer counts: both sums are exact.
    np.testing.assert_array_equal(total, np.asarray(agg.layers["sum"])[order])

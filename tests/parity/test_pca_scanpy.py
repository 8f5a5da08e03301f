"""The streamed PCA route against scanpy's pp.scale + pp.pca (ARPACK) on the same genes."""

from __future__ import annotations

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import mirel

sc = pytest.importorskip("scanpy")
ad = pytest.importorskip("anndata")


def test_explained_variance_and_scores_match_scanpy():
    rng = np.random.default_rng(2)
    n, g, k = 1500, 120, 10
    types = rng.integers(0, 4, n)
    profile = rng.gamma(0.6, 1.0, (4, g))
    counts = rng.poisson(profile[types] * rng.lognormal(0, 0.3, (n, 1)) * 3).astype(np.float32)
    x = sp.csr_matrix(counts)
    indptr, genes, values = x.indptr.astype(np.int64), x.indices.astype(np.uint32), x.data

    # The normalised, log1p matrix as mirel's chunk forms it, in float64 for scanpy.
    totals = np.asarray(x.sum(axis=1, dtype=np.float64)).ravel()
    logn = x.copy().astype(np.float64)
    logn.data = np.log1p((values * np.repeat(1e4 / totals, np.diff(indptr))).astype(np.float32)).astype(np.float64)
    mean = np.asarray(logn.mean(axis=0)).ravel()
    std = np.sqrt((np.asarray(logn.multiply(logn).mean(axis=0)).ravel() - mean ** 2) * n / (n - 1))

    args = (genes, values, np.arange(n, dtype=np.int64), np.arange(g, dtype=np.int32), 1e4, True, None, indptr, 0,
            np.arange(g, dtype=np.int32))
    gram, colsum = np.zeros((g, g)), np.zeros(g)
    mirel.gram_accumulate(*args, gram, colsum, True, mean, std, 10.0)
    variance, loadings, total = mirel.pca_from_gram(gram, colsum, n, k)
    scores = np.zeros((n, k), np.float32)
    mirel.project(*args, loadings, scores, True, mean, std, 10.0)

    a = ad.AnnData(logn)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sc.pp.scale(a, max_value=10)
        sc.pp.pca(a, n_comps=k, svd_solver="arpack")
    # Both are float64 eigenpairs of the same covariance; ARPACK converges to ~1e-10 here.
    np.testing.assert_allclose(variance, a.uns["pca"]["variance"], rtol=1e-6)
    np.testing.assert_allclose(variance / total, a.uns["pca"]["variance_ratio"], rtol=1e-6)
    # Scores agree up to each component's sign (scanpy flips by its own rule) and centring.
    centred = scores - scores.mean(axis=0)
    sign = np.sign(np.sum(centred * a.obsm["X_pca"], axis=0))
    np.testing.assert_allclose(centred * sign, a.obsm["X_pca"], atol=2e-4 * np.abs(a.obsm["X_pca"]).max())

"""knn_graph and knn_query against scikit-learn's exact brute-force search."""

from __future__ import annotations

import numpy as np
import pytest

import mirel

neighbors = pytest.importorskip("sklearn.neighbors")


def blobs(n, d, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((12, d)) * 3
    return (centres[rng.integers(0, 12, n)] + rng.standard_normal((n, d))).astype(np.float32)


def test_graph_distances_match_sklearn():
    x = blobs(4000, 30, 0)
    dist_sk, _ = neighbors.NearestNeighbors(n_neighbors=16, algorithm="brute").fit(x).kneighbors(x)
    _, dist = mirel.knn_graph(x, 15, exact=True)
    # sklearn lists each row itself first; float32 inputs, so agreement to float32 rounding
    np.testing.assert_allclose(dist, dist_sk[:, 1:], rtol=1e-4, atol=1e-4)


def test_query_distances_match_sklearn():
    ref, query = blobs(5000, 20, 1), blobs(500, 20, 2)
    dist_sk, _ = neighbors.NearestNeighbors(n_neighbors=10, algorithm="brute").fit(ref).kneighbors(query)
    for exact in (True, False):
        _, dist = mirel.knn_query(ref, query, 10, exact=exact)
        np.testing.assert_allclose(dist, dist_sk, rtol=1e-4, atol=1e-4)

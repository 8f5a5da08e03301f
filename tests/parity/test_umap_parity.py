"""connectivities and umap against umap-learn: its fuzzy_simplicial_set on the same kNN result,
its find_ab_params, and the trustworthiness of its layout of the same graph."""

from __future__ import annotations

import numpy as np
import pytest

import mirel

umap_ = pytest.importorskip("umap.umap_")
sparse = pytest.importorskip("scipy.sparse")


def blobs(n, d, seed, n_clusters=6):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((n_clusters, d)) * 8.0
    label = rng.integers(0, n_clusters, n)
    return (centres[label] + rng.standard_normal((n, d))).astype(np.float32), label


def umap_learn_connectivities(idx, dist, n_neighbors):
    """umap-learn expects each row to list the item itself first, at distance 0."""
    n = len(idx)
    ki = np.hstack([np.arange(n)[:, None], idx.astype(np.int64)])
    kd = np.hstack([np.zeros((n, 1), np.float32), dist])
    graph = umap_.fuzzy_simplicial_set(np.empty((n, 1), np.float32), n_neighbors, np.random.RandomState(0),
                                       "euclidean", knn_indices=ki, knn_dists=kd)[0].tocoo()
    upper = graph.row < graph.col
    return {(int(a), int(b)): float(v) for a, b, v in zip(graph.row[upper], graph.col[upper], graph.data[upper])}


@pytest.mark.parametrize("kind", ["uniform", "clustered"])
def test_connectivities_match_umap_learn(kind):
    if kind == "uniform":
        x = np.random.default_rng(3).standard_normal((1500, 12)).astype(np.float32)
    else:
        x, _ = blobs(1500, 12, 4)
    idx, dist = mirel.knn_graph(x, 14)
    rows, cols, w = mirel.connectivities(idx, dist, 15)
    ref = umap_learn_connectivities(idx, dist, 15)
    assert set(zip(rows.tolist(), cols.tolist())) == set(ref)
    # Same definition in float32 weights; the union is rounded once more on one side.
    np.testing.assert_allclose(w, [ref[p] for p in zip(rows.tolist(), cols.tolist())], rtol=0, atol=1e-6)


def test_layout_trustworthiness_matches_umap_learn():
    manifold = pytest.importorskip("sklearn.manifold")
    x, label = blobs(2000, 10, 5)
    n = len(x)
    idx, dist = mirel.knn_graph(x, 14)
    rows, cols, w = mirel.connectivities(idx, dist, 15)
    graph = sparse.coo_matrix((np.concatenate([w, w]), (np.concatenate([rows, cols]), np.concatenate([cols, rows]))),
                              shape=(n, n)).tocsr()
    a, b = umap_.find_ab_params(1.0, 0.5)
    theirs = umap_.simplicial_set_embedding(x, graph, 2, 1.0, a, b, 1.0, 5, 200, "spectral",
                                            np.random.RandomState(0), "euclidean", {}, False, {}, False,
                                            parallel=True)[0]
    ours = mirel.umap(n, rows, cols, w, n_epochs=200, seed=0)
    t_theirs = manifold.trustworthiness(x, theirs, n_neighbors=15)
    t_ours = manifold.trustworthiness(x, ours, n_neighbors=15)
    # Different random streams and update schedules: equal quality, not equal coordinates.
    assert t_ours >= t_theirs - 0.01

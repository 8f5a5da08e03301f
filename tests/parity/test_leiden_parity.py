"""leiden against igraph's community_leiden and leidenalg's RBConfigurationVertexPartition on
kNN graphs of clustered points: the quality reached and the agreement with the known clusters."""

from __future__ import annotations

import numpy as np
import pytest

import mirel

igraph = pytest.importorskip("igraph")

SEEDS = range(3)


def clustered_knn(seed, n=3000, n_clusters=10, dim=10, k=15):
    """Symmetrised kNN graph (each directed pair once, weight exp(−d / median d)) of points
    around centres of uneven size, and the centre of every point."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 1.3, (n_clusters, dim))
    truth = rng.choice(n_clusters, n, p=rng.dirichlet(np.full(n_clusters, 3.0)))
    pts = (centres[truth] + rng.normal(0, 1.0, (n, dim))).astype(np.float32)
    idx, dist = mirel.knn_graph(pts, k)
    rows = np.repeat(np.arange(n, dtype=np.uint32), k)
    w = np.exp(-dist.ravel() / np.median(dist)).astype(np.float32)
    return n, rows, idx.ravel().copy(), w, truth


def modularity(n, rows, cols, w, labels, resolution):
    """Modularity with a resolution, written plainly (duplicate pairs add up)."""
    labels = np.asarray(labels, np.int64)
    w = w.astype(np.float64)
    two_m = 2 * w.sum()
    strength = np.bincount(rows, w, n) + np.bincount(cols, w, n)
    inside = 2 * w[labels[rows] == labels[cols]].sum()
    k_c = np.bincount(labels, strength)
    return (inside - resolution * (k_c**2).sum() / two_m) / two_m


def ari(a, b):
    """Adjusted Rand index from the contingency table."""
    _, a = np.unique(a, return_inverse=True)
    _, b = np.unique(b, return_inverse=True)
    table = np.zeros((a.max() + 1, b.max() + 1))
    np.add.at(table, (a, b), 1)
    pairs = lambda x: (x * (x - 1) / 2).sum()  # noqa: E731
    index, ra, rb = pairs(table), pairs(table.sum(1)), pairs(table.sum(0))
    expected = ra * rb / pairs(np.array([len(a)], float))
    return (index - expected) / ((ra + rb) / 2 - expected)


def peer_graph(n, rows, cols, w):
    g = igraph.Graph(n=n, edges=np.column_stack([rows, cols]).tolist())
    g.es["weight"] = w.astype(np.float64).tolist()
    return g


def igraph_labels(g, resolution, seed):
    import random

    random.seed(seed)  # igraph draws from Python's generator
    return g.community_leiden(objective_function="modularity", weights="weight", resolution=resolution,
                              n_iterations=2).membership


def leidenalg_labels(g, resolution, seed):
    la = pytest.importorskip("leidenalg")
    return la.find_partition(g, la.RBConfigurationVertexPartition, weights="weight",
                             resolution_parameter=resolution, n_iterations=2, seed=seed).membership


@pytest.mark.parametrize("peer", [igraph_labels, leidenalg_labels], ids=["igraph", "leidenalg"])
@pytest.mark.parametrize("resolution", [0.5, 1.0, 2.0])
@pytest.mark.parametrize("graph_seed", [0, 1])
def test_quality_and_agreement_match_the_peers(peer, resolution, graph_seed):
    n, rows, cols, w, truth = clustered_knn(graph_seed)
    g = peer_graph(n, rows, cols, w)
    theirs = [peer(g, resolution, s) for s in SEEDS]
    ours = [mirel.leiden(n, rows, cols, w, resolution=resolution, seed=s) for s in SEEDS]
    q_theirs = max(modularity(n, rows, cols, w, m, resolution) for m in theirs)
    q_ours = max(modularity(n, rows, cols, w, m, resolution) for m in ours)
    # Both are heuristics with random node orders: the best of three seeds should land within
    # half a percent of each other.
    assert q_ours >= q_theirs - 0.005 * abs(q_theirs)
    # Agreement with the known clusters: as good as the peer's, up to the spread between seeds.
    ari_theirs = max(ari(m, truth) for m in theirs)
    ari_ours = max(ari(m, truth) for m in ours)
    assert ari_ours >= ari_theirs - 0.05
    # igraph computes the same quality (checks the reference above against the peer's own)
    assert g.modularity(ours[0], weights="weight", resolution=resolution) == pytest.approx(
        modularity(n, rows, cols, w, ours[0], resolution), rel=1e-9, abs=1e-12)

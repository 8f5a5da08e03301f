"""leiden and leiden_sweep: invariants of the partition (local optimality of the quality,
connected communities, first-appearance labels) against numpy and scipy, then small examples,
messages, and thread-count independence."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components

import mirel
from helpers import all_cpus, run_pinned

# ---- references ----------------------------------------------------------------------------------


def adjacency(n, rows, cols, weights):
    """Symmetric float64 adjacency in CSR, self-loops dropped, duplicate edges summed."""
    rows = np.asarray(rows, np.int64)
    cols = np.asarray(cols, np.int64)
    w = np.asarray(weights, np.float64)
    keep = rows != cols
    r, c, w = rows[keep], cols[keep], w[keep]
    return coo_matrix((np.r_[w, w], (np.r_[r, c], np.r_[c, r])), shape=(n, n)).tocsr()


def quality(adj, labels, resolution):
    """Modularity with a resolution (RB configuration), from scratch:
    Q = (1/2m) Σ_ij [A_ij − γ k_i k_j / 2m] δ(c_i, c_j)."""
    labels = np.asarray(labels, np.int64)
    a = adj.tocoo()
    two_m = a.data.sum()
    strength = np.asarray(adj.sum(axis=1)).ravel()
    inside = a.data[labels[a.row] == labels[a.col]].sum()
    k_c = np.bincount(labels, weights=strength)
    return (inside - resolution * (k_c**2).sum() / two_m) / two_m


def check_first_appearance(labels):
    """Labels are 0 … k − 1 numbered in order of first appearance over the nodes."""
    _, first = np.unique(labels, return_index=True)
    assert (np.sort(first) == first).all()
    assert (np.unique(labels) == np.arange(len(first))).all()


def random_graph(rng, n, mean_degree):
    """Sparse random graph with float32 weights in (0.1, 2); duplicates and self-loops occur."""
    m = n * mean_degree // 2
    rows = rng.integers(0, n, m).astype(np.uint32)
    cols = rng.integers(0, n, m).astype(np.uint32)
    weights = rng.uniform(0.1, 2.0, m).astype(np.float32)
    return n, rows, cols, weights


def knn_edges(points, k):
    """Edge list of the kNN graph of the points (each directed edge once, weight 1 / (1 + d))."""
    idx, dist = mirel.knn_graph(np.ascontiguousarray(points, np.float32), k)
    n = len(points)
    rows = np.repeat(np.arange(n, dtype=np.uint32), k)
    return n, rows, idx.ravel().astype(np.uint32), (1.0 / (1.0 + dist.ravel())).astype(np.float32)


def blobs(rng, n, centres, dim=8, spread=1.0):
    c = rng.normal(0, 6.0, (centres, dim))
    truth = rng.integers(0, centres, n)
    return c[truth] + rng.normal(0, spread, (n, dim)), truth


# ---- invariants ----------------------------------------------------------------------------------


def graph_cases():
    rng = np.random.default_rng(7)
    yield "random sparse", random_graph(rng, 150, 3)
    yield "random dense", random_graph(rng, 80, 12)
    pts, _ = blobs(rng, 200, 4)
    yield "kNN", knn_edges(pts, 6)


GRAPHS = dict(graph_cases())


@pytest.mark.parametrize("name", list(GRAPHS))
@pytest.mark.parametrize("resolution", [0.3, 1.0, 2.5])
def test_converged_partition_is_a_local_optimum(name, resolution):
    """Once labels repeat, the moving phase left every node where it was: no single node can
    gain quality by moving to a neighbouring community or to a community of its own. Quality
    is recomputed from scratch for every such move."""
    n, rows, cols, weights = GRAPHS[name]
    adj = adjacency(n, rows, cols, weights)
    labels = mirel.leiden(n, rows, cols, weights, resolution=resolution, n_iterations=1000, seed=3)
    base = quality(adj, labels, resolution)
    fresh = labels.max() + 1
    worst = -np.inf
    for v in range(n):
        nb = adj.indices[adj.indptr[v]:adj.indptr[v + 1]]
        for c in set(labels[nb].tolist()) | {fresh}:
            if c == labels[v]:
                continue
            moved = labels.astype(np.int64)
            moved[v] = c
            worst = max(worst, quality(adj, moved, resolution) - base)
    assert worst <= 1e-9
    # and it beats the trivial partitions
    assert base >= quality(adj, np.arange(n), resolution) - 1e-12
    assert base >= quality(adj, np.zeros(n, np.int64), resolution) - 1e-12


def connectivity_cases():
    rng = np.random.default_rng(11)
    for i in range(3):
        yield f"random {i}", random_graph(rng, 400, 3)
    pts, _ = blobs(rng, 600, 6, spread=2.5)
    yield "kNN k=5", knn_edges(pts, 5)
    yield "kNN k=15", knn_edges(pts, 15)


CONNECTIVITY = dict(connectivity_cases())


@pytest.mark.parametrize("name", list(CONNECTIVITY))
def test_every_community_is_connected_in_the_input_graph(name):
    """Refinement only merges a node into a sub-community it has an edge to, so no community
    falls apart when its bridging node moves away (the flaw of Louvain)."""
    n, rows, cols, weights = CONNECTIVITY[name]
    adj = adjacency(n, rows, cols, weights)
    sweep = mirel.leiden_sweep(n, rows, cols, weights, [0.2, 1.0, 1.0, 4.0], [0, 1, 2, 3], n_iterations=3)
    for labels in sweep:
        check_first_appearance(labels)
        for c in range(labels.max() + 1):
            members = np.flatnonzero(labels == c)
            parts, _ = connected_components(adj[members][:, members], directed=False)
            assert parts == 1, f"community {c} of {len(members)} nodes falls into {parts} parts"


def test_resolution_sets_the_scale():
    """A tiny resolution keeps whole components together; a huge one leaves every node alone."""
    rng = np.random.default_rng(5)
    n, rows, cols, weights = random_graph(rng, 300, 2)
    adj = adjacency(n, rows, cols, weights)
    n_components, comp = connected_components(adj, directed=False)
    coarse = mirel.leiden(n, rows, cols, weights, resolution=1e-6, n_iterations=10)
    assert coarse.max() + 1 == n_components
    # same grouping as the components, whatever the numbering
    assert len(set(zip(coarse.tolist(), comp.tolist()))) == n_components
    fine = mirel.leiden(n, rows, cols, weights, resolution=1e6)
    assert (fine == np.arange(n)).all()


# ---- examples ------------------------------------------------------------------------------------

TRIANGLES = (np.array([1, 3, 5, 0, 2, 4], np.uint32), np.array([3, 5, 1, 2, 4, 0], np.uint32))


def edges(pairs, weights=None):
    pairs = np.asarray(pairs, np.uint32).reshape(-1, 2)
    w = np.ones(len(pairs), np.float32) if weights is None else np.asarray(weights, np.float32)
    return np.ascontiguousarray(pairs[:, 0]), np.ascontiguousarray(pairs[:, 1]), w


@pytest.mark.parametrize(
    "n, pairs, expected",
    [
        (0, [], []),
        (5, [], [0, 1, 2, 3, 4]),
        (3, [(0, 0), (2, 2), (1, 1)], [0, 1, 2]),  # self-loops only: no edges
        # two triangles {1, 3, 5} and {0, 2, 4}: the one holding node 0 is labelled 0
        (6, list(zip(*TRIANGLES)), [0, 1, 0, 1, 0, 1]),
        # the same plus an isolated node, which keeps a label of its own
        (7, list(zip(*TRIANGLES)), [0, 1, 0, 1, 0, 1, 2]),
        (4, [(0, 1), (2, 3)], [0, 0, 1, 1]),
    ],
)
def test_small_graphs(n, pairs, expected):
    rows, cols, w = edges(pairs)
    labels = mirel.leiden(n, rows, cols, w)
    assert labels.dtype == np.uint32 and labels.shape == (n,)
    assert labels.tolist() == expected


def test_duplicate_edges_act_as_double_weight():
    """Node 6 hangs between triangle {0,1,2} (via 0) and triangle {3,4,5} (via 3). Listing the
    edge to 3 twice, or in both directions, is the same graph as that edge with weight 2, and
    pulls node 6 into the second triangle."""
    base = [(0, 1), (1, 2), (0, 2), (3, 4), (4, 5), (3, 5), (6, 0)]
    doubled = mirel.leiden(7, *edges(base + [(6, 3), (6, 3)]))
    both_ways = mirel.leiden(7, *edges(base + [(6, 3), (3, 6)]))
    weighted = mirel.leiden(7, *edges(base + [(6, 3)], [1] * 7 + [2]))
    assert doubled.tolist() == both_ways.tolist() == weighted.tolist() == [0, 0, 0, 1, 1, 1, 1]


def test_ring_of_cliques():
    """Eight 5-cliques joined in a ring by single edges: the best partition is the cliques."""
    pairs = []
    for q in range(8):
        nodes = range(5 * q, 5 * q + 5)
        pairs += [(a, b) for a in nodes for b in nodes if a < b]
        pairs.append((5 * q, (5 * q + 7) % 40))
    for seed in range(3):
        labels = mirel.leiden(40, *edges(pairs), seed=seed)
        assert labels.tolist() == np.repeat(np.arange(8), 5).tolist()


def test_seed_iterations_and_defaults():
    n, rows, cols, weights = CONNECTIVITY["kNN k=5"]
    default = mirel.leiden(n, rows, cols, weights)
    assert (default == mirel.leiden(n, rows, cols, weights, 1.0, 2, 0)).all()
    assert (default == mirel.leiden(n, rows, cols, weights, resolution=1.0, n_iterations=2, seed=0)).all()
    # 0 iterations runs one
    one = mirel.leiden(n, rows, cols, weights, n_iterations=1, seed=4)
    assert (mirel.leiden(n, rows, cols, weights, n_iterations=0, seed=4) == one).all()
    # a converged run stops: more iterations change nothing
    many = mirel.leiden(n, rows, cols, weights, n_iterations=200, seed=4)
    assert (mirel.leiden(n, rows, cols, weights, n_iterations=400, seed=4) == many).all()
    # the edge arrays are read flat, whatever their shape
    assert (mirel.leiden(n, rows.reshape(-1, 5), cols.reshape(-1, 5), weights.reshape(-1, 5)) == default).all()


def test_zero_total_weight_gives_singletons():
    rows, cols, _ = edges([(0, 1), (1, 2), (2, 3)])
    for w in ([0, 0, 0], [1, -1, 0], [-1, -1, -1]):
        assert mirel.leiden(4, rows, cols, np.array(w, np.float32)).tolist() == [0, 1, 2, 3]


# ---- sweep ---------------------------------------------------------------------------------------


def test_sweep_rows_equal_single_runs():
    n, rows, cols, weights = CONNECTIVITY["kNN k=15"]
    resolutions = [0.25, 1.0, 1.0, 2.0, 0.5]
    seeds = [0, 1, 1, 2**64 - 1, 9]
    out = mirel.leiden_sweep(n, rows, cols, weights, resolutions, seeds, n_iterations=3)
    assert out.dtype == np.uint32 and out.shape == (5, n) and out.flags.c_contiguous
    for i, (r, s) in enumerate(zip(resolutions, seeds)):
        assert (out[i] == mirel.leiden(n, rows, cols, weights, r, 3, s)).all()
    assert (out[1] == out[2]).all()
    assert len({len(np.unique(row)) for row in out}) > 1  # the resolution matters
    # sequences of any kind
    same = mirel.leiden_sweep(n, rows, cols, weights, np.array(resolutions), tuple(seeds), 3)
    assert (same == out).all()


def test_sweep_empty_graph():
    e = np.zeros(0, np.uint32)
    out = mirel.leiden_sweep(0, e, e, np.zeros(0, np.float32), [1.0, 2.0, 0.5], [0, 1, 2])
    assert out.shape == (3, 0) and out.dtype == np.uint32
    out = mirel.leiden_sweep(3, e, e, np.zeros(0, np.float32), [1.0], [5])
    assert out.tolist() == [[0, 1, 2]]


# ---- registration and messages ------------------------------------------------------------------------------------

def test_signatures_and_docstrings():
    assert mirel.leiden.__text_signature__ == "(n, rows, cols, weights, resolution=1.0, n_iterations=2, seed=0)"
    assert mirel.leiden.__doc__ == (
        "Leiden community detection (modularity, RB configuration) on an undirected weighted graph.")
    assert mirel.leiden_sweep.__text_signature__ == "(n, rows, cols, weights, resolutions, seeds, n_iterations=2)"
    assert mirel.leiden_sweep.__doc__ == ("Leiden for many (resolution, seed) pairs on one graph, the runs in parallel.\n"
                                          "Returns an (n_runs, n) uint32 array of labels.")
    order = [f for f in ("knn_graph", "connectivities", "leiden", "umap", "materialize", "harmony", "leiden_sweep",
                         "knn_query") if f in mirel.__all__]
    assert [f for f in mirel.__all__ if f in order] == order


R, C, W = edges([(0, 1), (1, 2)])
STRIDED = np.zeros(4, np.uint32)[::2]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(resolution=0.0), ValueError, "resolution must be positive and finite"),
        (dict(resolution=-1.0), ValueError, "resolution must be positive and finite"),
        (dict(resolution=np.inf), ValueError, "resolution must be positive and finite"),
        (dict(resolution=np.nan), ValueError, "resolution must be positive and finite"),
        # the resolution is checked before the arrays
        (dict(resolution=0.0, rows=STRIDED), ValueError, "resolution must be positive and finite"),
        (dict(cols=STRIDED, weights=np.zeros(4, np.float32)[::2]), ValueError, "cols must be C-contiguous"),
        (dict(weights=np.zeros(4, np.float32)[::2]), ValueError, "weights must be C-contiguous"),
        (dict(cols=C[:1]), ValueError, "rows, cols and weights must have equal length"),
        (dict(n=2), ValueError, "edge index out of range"),
        (dict(rows=R.astype(np.int64)), TypeError, "argument 'rows': "),
        (dict(weights=W.astype(np.float64)), TypeError, "argument 'weights': "),
        (dict(n=-1), OverflowError, ""),
        (dict(seed=2**64), OverflowError, ""),
        (dict(n_iterations=2.0), TypeError, "argument 'n_iterations': "),
    ],
)
def test_leiden_messages(kwargs, error, message):
    args = dict(n=3, rows=R, cols=C, weights=W) | kwargs
    with pytest.raises(error) as exc:
        mirel.leiden(**args)
    assert str(exc.value).startswith(message)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(resolutions=[], seeds=[]), "resolutions and seeds must be non-empty and of equal length"),
        (dict(resolutions=[1.0, 1.0], seeds=[0, 1, 2]), "resolutions and seeds must be non-empty and of equal length"),
        # the lengths come before the values
        (dict(resolutions=[0.0], seeds=[]), "resolutions and seeds must be non-empty and of equal length"),
        (dict(resolutions=[1.0, 0.0, 2.0]), "resolutions must be positive and finite"),
        (dict(resolutions=[1.0, np.nan, 2.0]), "resolutions must be positive and finite"),
        (dict(resolutions=[1.0, 0.0, 2.0], rows=STRIDED), "resolutions must be positive and finite"),
        (dict(rows=STRIDED), "rows must be C-contiguous"),
        (dict(weights=W[:1]), "rows, cols and weights must have equal length"),
        (dict(n=1), "edge index out of range"),
    ],
)
def test_sweep_messages(kwargs, message):
    args = dict(n=3, rows=R, cols=C, weights=W, resolutions=[1.0, 0.5, 2.0], seeds=[0, 1, 2]) | kwargs
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(") + "$"):
        mirel.leiden_sweep(**args)


def test_sweep_conversion_errors():
    with pytest.raises(TypeError, match="^argument 'resolutions': "):
        mirel.leiden_sweep(3, R, C, W, "1.0", [0])
    with pytest.raises(TypeError, match="^argument 'seeds': "):
        mirel.leiden_sweep(3, R, C, W, [1.0], [0.5])
    with pytest.raises(OverflowError):
        mirel.leiden_sweep(3, R, C, W, [1.0], [-1])


# ---- threads -------------------------------------------------------------------------------------


def test_labels_do_not_depend_on_the_thread_count():
    code = """
    import numpy as np, mirel
    rng = np.random.default_rng(2)
    centres = rng.normal(0, 5.0, (12, 10))
    pts = (centres[rng.integers(0, 12, 4000)] + rng.normal(0, 1.5, (4000, 10))).astype(np.float32)
    idx, dist = mirel.knn_graph(pts, 10)
    rows = np.repeat(np.arange(4000, dtype=np.uint32), 10)
    cols = idx.ravel()
    w = np.exp(-dist.ravel()).astype(np.float32)
    result = (mirel.leiden(4000, rows, cols, w, 1.5, 3, 7).tobytes(),
              mirel.leiden_sweep(4000, rows, cols, w, [0.5, 1.0, 3.0], [1, 2, 3]).tobytes())
    """
    one = run_pinned(code, {0})
    every = run_pinned(code, all_cpus())
    assert one == every

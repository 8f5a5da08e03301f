"""connectivities and umap: the fuzzy simplicial set against a plain numpy definition, the curve
fit and the spectral start seen through the layout, layout quality, and thread-count rules."""

from __future__ import annotations

import re

import numpy as np
import pytest

import mirel
from helpers import all_cpus, run_pinned

MISSING = 0xFFFFFFFF


# ---- fixtures ---------------------------------------------------------------------------------


def blobs(n: int, d: int = 10, n_clusters: int = 6, seed: int = 0):
    """Well separated Gaussian clusters and their labels."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((n_clusters, d)) * 8.0
    label = rng.integers(0, n_clusters, n)
    return (centres[label] + rng.standard_normal((n, d))).astype(np.float32), label


def graph_of(x: np.ndarray, n_neighbors: int = 15):
    idx, dist = mirel.knn_graph(x, n_neighbors - 1)
    return mirel.connectivities(idx, dist, n_neighbors)


# ---- connectivities: plain numpy definition ---------------------------------------------------


def reference_memberships(indices, distances, n_neighbors):
    """The directed memberships written plainly: per-row rho and a bisection for sigma (sums in
    entry order, as defined), then exponential memberships rounded to float32, n × k."""
    n, k = indices.shape
    d = distances.astype(np.float64)
    target = np.log2(n_neighbors)
    global_mean = d.sum() / (n * (k + 1))
    pos = d > 0
    rho = np.where(pos.any(1), d[np.arange(n), pos.argmax(1)], 0.0)
    diff = d - rho[:, None]

    lo, hi, mid = np.zeros(n), np.full(n, np.inf), np.ones(n)
    done = np.zeros(n, bool)
    for _ in range(64):
        s = np.zeros(n)
        for j in range(k):
            with np.errstate(over="ignore", invalid="ignore"):
                s += np.where(diff[:, j] > 0, np.exp(-diff[:, j] / mid), 1.0)
        done |= np.abs(s - target) < 1e-5
        live = ~done
        above = live & (s > target)
        below = live & ~(s > target)
        hi = np.where(above, mid, hi)
        lo = np.where(below, mid, lo)
        mid = np.where(above | (below & np.isfinite(hi)), (lo + hi) / 2, np.where(below, mid * 2, mid))
    mean = np.where(rho > 0, d.sum(1) / (k + 1), global_mean)
    sigma = np.fmax(mid, 1e-3 * mean)

    with np.errstate(invalid="ignore", over="ignore"):
        w = np.where((diff <= 0) | (sigma[:, None] == 0), 1.0, np.exp(-diff / sigma[:, None]))
    return w.astype(np.float32).astype(np.float64)


def reference_connectivities(indices, distances, n_neighbors):
    """The fuzzy union of the reference memberships, W + Wᵀ - W∘Wᵀ as a dense float64 matrix.
    Returns {(i, j): weight} for i < j."""
    n, k = indices.shape
    w = reference_memberships(indices, distances, n_neighbors)
    dense = np.zeros((n, n))
    for i in range(n):
        for j in range(k):
            b = int(indices[i, j])
            if b != MISSING and b != i:
                dense[i, b] = w[i, j]
    union = dense + dense.T - dense * dense.T
    return {(i, j): union[i, j] for i, j in zip(*np.nonzero(np.triu(union, 1) > 0))}


def handmade():
    """Duplicates (a zero-distance row), a missing entry, a row listing itself, one-sided pairs."""
    idx = np.array([[1, 2, 3], [0, 2, MISSING], [1, 2, 0], [4, 0, 1], [3, 2, 1]], np.uint32)
    dist = np.array([[0, 0, 0], [0, 1.5, np.inf], [1, 1, 2], [0.5, 2, 3], [0.5, 0.7, 4]], np.float32)
    return idx, dist


@pytest.mark.parametrize("case", ["uniform", "clustered", "handmade"])
@pytest.mark.parametrize("n_neighbors", [15, 5])
def test_connectivities_match_definition(case, n_neighbors):
    if case == "handmade":
        idx, dist = handmade()
    else:
        if case == "uniform":
            x = np.random.default_rng(1).standard_normal((300, 8)).astype(np.float32)
        else:
            x, _ = blobs(300, seed=2)
            x[::7] = x[1::7]  # exact duplicates: zero distances, rho from the next neighbour
        idx, dist = mirel.knn_graph(x, n_neighbors - 1)
    assert_match_definition(idx, dist, n_neighbors)


def test_connectivities_long_rows_match_definition():
    # More than 128 neighbours per row: the bisection takes its one-row-at-a-time path.
    x = np.random.default_rng(4).standard_normal((160, 6)).astype(np.float32)
    idx, dist = mirel.knn_graph(x, 131)
    assert_match_definition(idx, dist, 132)


def assert_match_definition(idx, dist, n_neighbors):
    rows, cols, w = mirel.connectivities(idx, dist, n_neighbors)
    assert rows.dtype == cols.dtype == np.uint32 and w.dtype == np.float32
    assert (rows < cols).all()
    key = rows.astype(np.int64) * (1 << 32) + cols
    assert (np.diff(key) > 0).all(), "ascending (row, col), each pair once"
    ref = reference_connectivities(idx, dist, n_neighbors)
    assert set(zip(rows.tolist(), cols.tolist())) == set(ref)
    np.testing.assert_allclose(w, [ref[p] for p in zip(rows.tolist(), cols.tolist())], rtol=0, atol=1e-6)


def test_connectivities_small_facts():
    idx, dist = handmade()
    rows, cols, w = mirel.connectivities(idx, dist, 4)
    got = {(int(r), int(c)): float(v) for r, c, v in zip(rows, cols, w)}
    assert got[(0, 3)] == 1.0 and got[(0, 1)] == 1.0, "a row of zero distances gives weight 1"
    assert got[(3, 4)] == 1.0, "the nearest positive neighbour has weight 1"
    assert (2, 2) not in got and all(c < 5 for _, c in got), "self and missing entries give no edge"


def test_connectivities_repeated_and_unknown_neighbours():
    # Row 0 names 1 twice; row 2 names 9, which is no row: indices are not checked against n,
    # so the pair passes through.
    idx = np.array([[1, 1], [0, 2], [0, 9]], np.uint32)
    dist = np.array([[1.0, 2.0], [1.0, 3.0], [2.0, 4.0]], np.float32)
    m = reference_memberships(idx, dist, 3)
    rows, cols, w = mirel.connectivities(idx, dist, 3)
    got = {(int(r), int(c)): float(v) for r, c, v in zip(rows, cols, w)}
    assert sorted(got) == [(0, 1), (0, 2), (1, 2), (2, 9)]
    # Three memberships of (0, 1) joined by fuzzy union in some order: float32 rounding only.
    assert got[(0, 1)] == pytest.approx(1 - (1 - m[0, 0]) * (1 - m[0, 1]) * (1 - m[1, 0]), abs=1e-6)
    assert got[(0, 2)] == np.float32(m[2, 0]) and got[(1, 2)] == np.float32(m[1, 1])
    assert got[(2, 9)] == np.float32(m[2, 1])


@pytest.mark.parametrize("shape", [(0, 4), (5, 0)])
def test_connectivities_empty(shape):
    out = mirel.connectivities(np.zeros(shape, np.uint32), np.zeros(shape, np.float32), 5)
    assert [a.size for a in out] == [0, 0, 0]


@pytest.mark.parametrize("idx, dist, message", [
    (np.zeros(6, np.uint32), np.zeros(6, np.float32), "indices and distances must be (n, k) arrays of equal shape"),
    (np.zeros((3, 2), np.uint32), np.zeros((2, 3), np.float32),
     "indices and distances must be (n, k) arrays of equal shape"),
    (np.zeros((4, 3), np.uint32)[::2], np.zeros((2, 3), np.float32), "indices must be C-contiguous"),
    (np.zeros((2, 3), np.uint32), np.zeros((3, 2), np.float32).T, "distances must be C-contiguous"),
])
def test_connectivities_errors(idx, dist, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        mirel.connectivities(idx, dist, 4)


# ---- umap: checks ------------------------------------------------------------------------------


E = np.array([0, 1], np.uint32), np.array([1, 2], np.uint32), np.array([1, 1], np.float32)


@pytest.mark.parametrize("args, kwargs, message", [
    ((3, *E), dict(n_components=0), "invalid UMAP parameters"),
    ((3, *E), dict(spread=0.0), "invalid UMAP parameters"),
    ((3, *E), dict(spread=float("nan")), "invalid UMAP parameters"),
    ((3, *E), dict(min_dist=-0.1), "invalid UMAP parameters"),
    ((3, E[0], E[1][:1], E[2]), dict(min_dist=float("nan")), "invalid UMAP parameters"),
    ((3, E[0], E[1][:1], E[2]), {}, "rows, cols and weights must have equal length"),
    ((2, *E), {}, "edge index out of range"),
    ((3, np.zeros(4, np.uint32)[::2], E[1], E[2]), {}, "rows must be C-contiguous"),
])
def test_umap_errors(args, kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        mirel.umap(*args, **kwargs)


# ---- the initial layout (n_epochs = 0) ---------------------------------------------------------


def cliques(sizes, offset=0):
    rows, cols, start = [], [], offset
    for s in sizes:
        for i in range(s):
            for j in range(i + 1, s):
                rows.append(start + i)
                cols.append(start + j)
        start += s
    return np.array(rows, np.uint32), np.array(cols, np.uint32), np.ones(len(rows), np.float32)


def test_initial_layout_separates_disconnected_cliques():
    r, c, w = cliques([9, 12])
    y = mirel.umap(21, r, c, w, n_epochs=0, seed=3)
    first, second = y[:9, 0], y[9:, 0]
    assert np.ptp(first) < 1e-2 and np.ptp(second) < 1e-2, "component 0 is constant on each clique"
    assert abs(first.mean() - second.mean()) > 9.9, "and the cliques sit at the two ends of [0, 10]"


@pytest.mark.parametrize("n, n_components, edges", [
    (21, 2, cliques([9, 12])),  # spectral path
    (300, 3, None),             # the kNN graph of blobs
    (4, 2, cliques([4])),       # random fallback: n <= n_components + 2
    (50, 2, cliques([])),       # no edges: random fallback
])
def test_initial_layout_columns_span_0_to_10(n, n_components, edges):
    if edges is None:
        edges = graph_of(blobs(n)[0])
    y = mirel.umap(n, *edges, n_components=n_components, n_epochs=0)
    assert y.shape == (n, n_components) and y.dtype == np.float32
    assert (y.min(0) == 0).all() and (y.max(0) == 10).all()


def test_small_graph_fallback_ignores_edges():
    a = mirel.umap(4, *cliques([4]), n_epochs=0, seed=1)
    b = mirel.umap(4, *cliques([2, 2]), n_epochs=0, seed=1)
    assert a.tobytes() == b.tobytes(), "n <= n_components + 2: random start whatever the edges"
    c = mirel.umap(5, *cliques([5]), n_epochs=0, seed=1)
    d = mirel.umap(5, *cliques([2, 3]), n_epochs=0, seed=1)
    assert c.tobytes() != d.tobytes(), "n = 5 takes the spectral path"


def test_initial_layout_rules():
    r, c, w = graph_of(blobs(200)[0])
    base = mirel.umap(200, r, c, w, n_epochs=0, spectral_n_iter=1)
    assert mirel.umap(200, r, c, w, n_epochs=0, spectral_n_iter=0).tobytes() == base.tobytes()
    assert mirel.umap(200, r, c, w, n_epochs=1, spectral_n_iter=1).tobytes() == base.tobytes(), \
        "no edge is due at epoch 0"
    assert mirel.umap(200, r, c, w, n_epochs=None, spectral_n_iter=1).tobytes() == \
        mirel.umap(200, r, c, w, spectral_n_iter=1).tobytes()


# ---- the curve fit and the edge step, through a two-node layout ---------------------------------


def curve_fit_ab(spread, min_dist):
    optimize = pytest.importorskip("scipy.optimize")
    x = np.linspace(0, 3 * spread, 300)
    y = np.where(x < min_dist, 1.0, np.exp(-(x - min_dist) / spread))
    (a, b), _ = optimize.curve_fit(lambda x, a, b: 1.0 / (1.0 + a * x ** (2 * b)), x, y)
    return a, b


def negative_samples(t, seed, e, m, n):
    """The counter-based SplitMix64 sequence keyed by (seed, epoch, edge)."""
    mask = (1 << 64) - 1
    s = ((t * 0x2545F4914F6CDD1D) ^ seed ^ (e << 21)) & mask
    for _ in range(m):
        s = (s + 0x9E3779B97F4A7C15) & mask
        z = s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        yield (z ^ (z >> 31)) % n


def sequential_sgd(y, edges, n_epochs, a, b, seed):
    """Plain float32 SGD over (head, tail, weight) edges already sorted by (head, tail)."""
    f = np.float32
    y = y.astype(f).copy()
    a, b = f(a), f(b)
    w = np.array([e[2] for e in edges], f)
    interval = w.max() / w
    neg = interval / f(5)
    nxt, nxt_neg = interval.copy(), neg.copy()
    for t in range(n_epochs):
        alpha = f(1) - f(t) / f(n_epochs)
        for e, (h, j, _) in enumerate(edges):
            if not nxt[e] <= t:
                continue
            while nxt[e] <= t:
                diff = y[h] - y[j]
                d2 = f((diff * diff).sum())
                if d2 > 0:
                    p = f(d2 ** b)
                    c = (p / d2) * (f(-2) * a * b) / (a * p + f(1))
                    g = np.clip(diff * c, -4, 4).astype(f) * alpha
                    y[h] += g
                    y[j] -= g
                nxt[e] += interval[e]
            m = max(int((f(t) - nxt_neg[e]) / neg[e]), 0)
            for k in negative_samples(t, seed, e, m, len(y)):
                if k == h:
                    continue
                diff = y[h] - y[k]
                d2 = f((diff * diff).sum())
                if d2 > 0:
                    c = f(2) * b / ((a * f(d2 ** b) + f(1)) * (f(0.001) + d2))
                    y[h] += np.clip(diff * c, -4, 4).astype(f) * alpha
            nxt_neg[e] += neg[e] * f(m)
    return y


@pytest.mark.parametrize("spread, min_dist, expected", [
    (1.0, 0.5, (0.583, 1.334)),
    (1.0, 0.1, (1.577, 0.895)),
    (1.5, 0.0, None),
])
def test_curve_fit_through_two_node_layout(spread, min_dist, expected):
    a, b = curve_fit_ab(spread, min_dist)
    if expected is not None:
        np.testing.assert_allclose((a, b), expected, atol=1e-3)
    one_edge = (np.array([1], np.uint32), np.array([0], np.uint32), np.array([1], np.float32))
    kw = dict(n_components=1, spread=spread, min_dist=min_dist, seed=11)
    start = mirel.umap(2, *one_edge, n_epochs=0, **kw)
    got = mirel.umap(2, *one_edge, n_epochs=30, **kw)
    want = sequential_sgd(start, [(0, 1, 1.0), (1, 0, 1.0)], 30, a, b, 11)
    # After 30 epochs the two nodes near their balance of attraction and repulsion, which moves
    # by more than this when a or b is off by 1e-3; exp/log against pow rounding stays far below.
    np.testing.assert_allclose(got - start, want - start, rtol=1e-4)


# ---- the optimised layout ----------------------------------------------------------------------


def same_cluster_share(y, label, k=15):
    d = ((y[:, None, :] - y[None, :, :]) ** 2).sum(-1)
    np.fill_diagonal(d, np.inf)
    near = np.argsort(d, axis=1)[:, :k]
    return float((label[near] == label[:, None]).mean())


LAYOUT_CODE = """
import numpy as np, mirel
rng = np.random.default_rng(5)
centres = rng.standard_normal((6, 10)) * 8.0
label = rng.integers(0, 6, 1200)
x = (centres[label] + rng.standard_normal((1200, 10))).astype(np.float32)
idx, dist = mirel.knn_graph(x, 14)
r, c, w = mirel.connectivities(idx, dist, 15)
result = (x, label, mirel.umap(1200, r, c, w, n_epochs=100, seed=7))
"""


def test_layout_quality_sequential_and_parallel():
    # 1200 nodes: one core runs the sequential variant, two or more the parallel one.
    runs = {"sequential": run_pinned(LAYOUT_CODE, {0})}
    if len(all_cpus()) >= 2:
        runs["parallel"] = run_pinned(LAYOUT_CODE, all_cpus())
    trust = {}
    for mode, (x, label, y) in runs.items():
        assert np.isfinite(y).all()
        assert same_cluster_share(y, label) >= 0.9, mode
        try:
            from sklearn.manifold import trustworthiness
        except ImportError:
            continue
        trust[mode] = trustworthiness(x, y, n_neighbors=15)
    if len(trust) == 2:
        assert trust["parallel"] >= trust["sequential"] - 0.01


CLIQUES_CODE = """
import numpy as np, mirel
# 75 cliques of 16 nodes, ids in clique order, joined in a ring by one light edge each: the
# parallel variant's neighbouring heads then share most of their tails, so moves of the same
# sub-step keep aiming at the same points.
size, count = 16, 75
pairs = [(c * size + i, c * size + j, 1.0) for c in range(count) for i in range(size) for j in range(i + 1, size)]
pairs += [(c * size, ((c + 1) % count) * size + 1, 0.05) for c in range(count)]
r, c, w = (np.array(v, t) for v, t in zip(zip(*pairs), (np.uint32, np.uint32, np.float32)))
result = mirel.umap(size * count, r, c, w, n_epochs=100, seed=3), np.repeat(np.arange(count), size)
"""


def test_parallel_layout_of_dense_cliques():
    if len(all_cpus()) < 2:
        pytest.skip("the parallel variant needs two cores")
    y, label = run_pinned(CLIQUES_CODE, all_cpus())
    assert np.isfinite(y).all()
    assert same_cluster_share(y, label) >= 0.9


MIXING_CODE = """
import numpy as np, mirel
from scipy.spatial import cKDTree
# 50000 points around 40 centres of uneven size, spread falling off along the columns like
# principal-component scores, each cluster stretched along three directions of its own.
rng = np.random.default_rng(0)
n, d = 50000, 50
scale = 1.0 / np.sqrt(1.0 + np.arange(d))
centres = rng.standard_normal((40, d)) * scale * 4.0
label = rng.choice(40, n, p=rng.dirichlet(np.full(40, 2.0)))
axes = rng.standard_normal((40, 3, d)) * scale
t = rng.standard_normal((n, 3)) * 1.5
x = (centres[label] + np.einsum("nk,nkd->nd", t, axes[label]) + rng.standard_normal((n, d)) * scale)
idx, dist = mirel.knn_graph(x.astype(np.float32), 14)
r, c, w = mirel.connectivities(idx, dist, 15)
y = mirel.umap(n, r, c, w, seed=2)
near = cKDTree(y).query(y, 16)[1][:, 1:]
result = float(((label[near] != label[:, None]).mean(axis=1) > 0.5).mean())
"""


def test_parallel_layout_keeps_clusters_apart_at_large_n():
    # Moving every edge's head alone, twice as often, let parts of some clusters settle inside
    # others at this size: up to 2.5% of the points had most of their layout neighbours in
    # another cluster (a third of one cluster), where the sequential variant has 0.03%.
    if len(all_cpus()) < 2:
        pytest.skip("the parallel variant needs two cores")
    assert run_pinned(MIXING_CODE, all_cpus()) <= 0.002


def test_thread_count_independence():
    code = """
import numpy as np, mirel
rng = np.random.default_rng(9)
x = (rng.standard_normal((1500, 6)) + rng.integers(0, 4, 1500)[:, None] * 6).astype(np.float32)
idx, dist = mirel.knn_graph(x, 14)
r, c, w = mirel.connectivities(idx, dist, 15)
start = mirel.umap(1500, r, c, w, n_epochs=0, seed=4)
keep = (r < 999) & (c < 999)
small = mirel.umap(999, r[keep], c[keep], w[keep], n_epochs=30, seed=4)
twice = [mirel.umap(1500, r, c, w, n_epochs=10, seed=4).tobytes() for _ in range(2)]
result = [a.tobytes() for a in (r, c, w, start, small)], twice[0] == twice[1]
"""
    # Connectivities, the spectral start and the sequential layout (< 1000 nodes) do not depend
    # on the thread count; any layout repeats for the same seed and thread count.
    one, one_repeats = run_pinned(code, {0})
    many, many_repeats = run_pinned(code, all_cpus())
    assert one == many
    assert one_repeats and many_repeats

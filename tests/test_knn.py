"""knn_graph and knn_query: exact and inverted-file search against a plain numpy brute force."""

from __future__ import annotations

import numpy as np
import pytest

import mirel
from helpers import all_cpus, run_pinned

MISSING = np.uint32(0xFFFFFFFF)


# ---- references --------------------------------------------------------------------------------


def true_distances(query: np.ndarray, ref: np.ndarray) -> np.ndarray:
    """All Euclidean distances in float64, written plainly."""
    q = query.astype(np.float64)
    r = ref.astype(np.float64)
    d2 = (q * q).sum(1)[:, None] + (r * r).sum(1)[None, :] - 2.0 * q @ r.T
    return np.sqrt(np.maximum(d2, 0.0))


def assert_knn(idx, dist, query, ref, k, exclude_self):
    """The rows hold the k nearest reference rows: the returned distances are the k smallest
    true ones (up to float32 rounding), each index sits at its distance, no row repeats an index
    or lists itself, and every row is in ascending distance with ties by index."""
    assert idx.dtype == np.uint32 and dist.dtype == np.float32
    assert idx.shape == dist.shape == (len(query), k)
    full = true_distances(query, ref)
    if exclude_self:
        np.fill_diagonal(full, np.inf)
    tol = dict(rtol=2e-5, atol=2e-5 * max(1.0, float(np.abs(ref).max())))
    np.testing.assert_allclose(dist, np.sort(full, axis=1)[:, :k], **tol)
    np.testing.assert_allclose(np.take_along_axis(full, idx.astype(np.int64), 1), dist, **tol)
    for row in idx:
        assert len(set(row.tolist())) == k
    step = np.diff(dist, axis=1)
    assert ((step > 0) | ((step == 0) & (np.diff(idx.astype(np.int64), axis=1) > 0))).all()


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    hits = sum(len(np.intersect1d(a, b)) for a, b in zip(found, truth))
    return hits / truth.size


def clustered(n: int, d: int, n_clusters: int = 30, seed: int = 0) -> np.ndarray:
    """Gaussian blobs of uneven size whose spread falls off along the columns (like PCA scores)."""
    rng = np.random.default_rng(seed)
    scale = 1.0 / np.sqrt(1.0 + np.arange(d))
    centres = rng.standard_normal((n_clusters, d)) * scale * 4.0
    label = rng.choice(n_clusters, n, p=rng.dirichlet(np.full(n_clusters, 2.0)))
    return (centres[label] + rng.standard_normal((n, d)) * scale).astype(np.float32)


def uniform(n: int, d: int, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal((n, d)).astype(np.float32)


# ---- knn_graph: exact search --------------------------------------------------------------------


@pytest.mark.parametrize("data,k", [
    (uniform(1500, 12, seed=1), 10),
    (clustered(1500, 20, seed=2), 15),
    (uniform(700, 3, seed=3), 1),         # d below one SIMD group, tails everywhere
    (clustered(1100, 33, seed=4), 40),    # d not a multiple of 8, several tiles, k > 20 (stable sort)
])
def test_exact_matches_brute_force(data, k):
    idx, dist = mirel.knn_graph(data, k, exact=True)
    assert_knn(idx, dist, data, data, k, exclude_self=True)


def test_four_point_example():
    data = np.array([[0, 0], [1, 0], [0, 1], [-1, 0]], np.float32)
    idx, dist = mirel.knn_graph(data, 2)
    r2 = np.float32(np.sqrt(2))
    np.testing.assert_array_equal(idx, [[1, 2], [0, 2], [0, 1], [0, 2]])
    np.testing.assert_array_equal(dist, np.array([[1, 1], [1, r2], [1, r2], [1, r2]], np.float32))


@pytest.mark.parametrize("n,shape", [(0, (0, 0)), (1, (1, 0))])
def test_too_few_rows_give_no_columns(n, shape):
    for exact in (None, True, False):
        idx, dist = mirel.knn_graph(np.zeros((n, 3), np.float32), 5, exact=exact)
        assert idx.shape == dist.shape == shape
        assert idx.dtype == np.uint32 and dist.dtype == np.float32


@pytest.mark.parametrize("exact", [True, False])
@pytest.mark.parametrize("k,expect", [(0, 1), (5, 5), (6, 5), (1000, 5)])
def test_effective_k(exact, k, expect):
    data = uniform(6, 4, seed=5)
    idx, dist = mirel.knn_graph(data, k, exact=exact)
    assert idx.shape == (6, expect)
    if expect == 5:  # every other row exactly once
        for i, row in enumerate(idx):
            assert sorted(row.tolist()) == [j for j in range(6) if j != i]
    assert_knn(idx, dist, data, data, expect, exclude_self=True)


@pytest.mark.parametrize("exact", [True, False])
def test_duplicate_rows_are_each_others_nearest(exact):
    data = uniform(300, 8, seed=6)
    data[200] = data[17]
    idx, dist = mirel.knn_graph(data, 4, exact=exact)
    assert (idx[17, 0], dist[17, 0]) == (200, 0.0)
    assert (idx[200, 0], dist[200, 0]) == (17, 0.0)
    assert (idx != np.arange(300)[:, None]).all()  # never its own neighbour


def test_cancelling_product_formula_returns_direct_distances():
    # Large norms and tiny differences: (|a|² + |b|²) − 2·a·b cancels to rounding noise that can
    # be negative. The search clamps it; the returned distances are computed directly.
    rng = np.random.default_rng(7)
    data = (1000.0 + rng.standard_normal((200, 16)) * 1e-3).astype(np.float32)
    idx, dist = mirel.knn_graph(data, 5, exact=True)
    a = data[:, None, :].astype(np.float32)
    b = data[idx.astype(np.int64)]
    direct = np.sqrt(((a - b) ** 2).sum(-1, dtype=np.float32))
    assert np.isfinite(dist).all() and (dist >= 0).all()
    np.testing.assert_allclose(dist, direct, rtol=1e-5)
    assert (np.diff(dist, axis=1) >= 0).all()


@pytest.mark.parametrize("nan", [np.nan, -np.nan])
def test_nan_row_never_displaces_a_real_neighbour(nan):
    # A row holding a NaN (either sign bit) ranks after every finite distance: no other row takes
    # it while it has finite candidates left; its own row is its first k other rows by index,
    # at NaN distances.
    data = uniform(8, 3, seed=8)
    data[2, 1] = np.float32(nan)
    idx, dist = mirel.knn_graph(data, 3, exact=True)
    np.testing.assert_array_equal(idx[2], [0, 1, 3])
    assert np.isnan(dist[2]).all()
    others = [r for r in range(8) if r != 2]
    assert (idx[others] != 2).all()
    clean = np.delete(data, 2, axis=0)
    full = true_distances(clean, clean)
    np.fill_diagonal(full, np.inf)
    np.testing.assert_allclose(dist[others], np.sort(full, axis=1)[:, :3], rtol=1e-5)


def test_nan_row_fills_last_when_nothing_else_is_left():
    # With k = n - 1 every row needs every other: the NaN row comes last, at a NaN distance.
    data = uniform(6, 3, seed=8)
    data[4, 0] = -np.float32(np.nan)
    idx, dist = mirel.knn_graph(data, 5, exact=True)
    others = [r for r in range(6) if r != 4]
    assert (idx[others, -1] == 4).all() and np.isnan(dist[others, -1]).all()
    assert np.isfinite(dist[others, :-1]).all()


# ---- knn_graph: inverted file -------------------------------------------------------------------


@pytest.mark.parametrize("n", [5, 100, 3000])
def test_inverted_file_probing_every_list_is_exact(n):
    # Up to 4607 rows there are at most 8 lists and all of them are probed.
    data = clustered(n, 10, seed=9)
    idx, dist = mirel.knn_graph(data, 4, exact=False, seed=3)
    assert_knn(idx, dist, data, data, 4, exclude_self=True)


def test_inverted_file_recall_on_clustered_data():
    data = clustered(30000, 50, n_clusters=40, seed=10)
    truth, _ = mirel.knn_graph(data, 15, exact=True)
    idx, dist = mirel.knn_graph(data, 15, exact=False)
    assert recall(idx, truth) >= 0.95
    # whatever it found, the distances are the true ones of those pairs, in order
    rows = np.arange(0, 30000, 97)
    d = np.sqrt(((data[rows, None, :].astype(np.float64) - data[idx[rows].astype(np.int64)]) ** 2).sum(-1))
    np.testing.assert_allclose(dist[rows], d, rtol=1e-5, atol=1e-5)
    assert (np.diff(dist, axis=1) >= 0).all()


def test_seed_determines_the_inverted_file_and_not_the_exact_search():
    data = uniform(21000, 20, seed=11)
    a = mirel.knn_graph(data, 10, exact=False, seed=5)
    b = mirel.knn_graph(data, 10, exact=False, seed=5)
    assert all(x.tobytes() == y.tobytes() for x, y in zip(a, b))
    small = data[:2000]
    e1 = mirel.knn_graph(small, 10, exact=True, seed=0)
    e2 = mirel.knn_graph(small, 10, exact=True, seed=2**64 - 1)
    assert all(x.tobytes() == y.tobytes() for x, y in zip(e1, e2))


@pytest.mark.parametrize("n,uses_exact", [(20000, True), (20001, False)])
def test_automatic_switch_at_20000_rows(n, uses_exact):
    # A NaN row shows which search ran: the exact one offers it every row in index order, so it
    # keeps rows 0..k-1; the inverted file offers it only its own list's rows.
    data = uniform(n, 2, seed=12)
    data[n - 1] = np.nan
    auto = mirel.knn_graph(data, 5)
    forced = mirel.knn_graph(data, 5, exact=uses_exact)
    assert all(x.tobytes() == y.tobytes() for x, y in zip(auto, forced))
    assert (auto[0][n - 1].tolist() == [0, 1, 2, 3, 4]) == uses_exact


# ---- knn_query ------------------------------------------------------------------------------------


@pytest.mark.parametrize("exact", [True, False])
@pytest.mark.parametrize("k", [1, 7, 25])
def test_query_matches_brute_force(exact, k):
    ref = clustered(2500, 16, seed=13)
    query = clustered(400, 16, seed=14)
    idx, dist = mirel.knn_query(ref, query, k, exact=exact)
    assert_knn(idx, dist, query, ref, k, exclude_self=False)


def test_query_rows_identical_to_reference_rows():
    ref = uniform(3000, 12, seed=15)
    rows = np.array([0, 5, 2999, 1234])
    for exact in (True, False):
        idx, dist = mirel.knn_query(ref, ref[rows], 3, exact=exact)
        np.testing.assert_array_equal(idx[:, 0], rows)
        assert (dist[:, 0] == 0).all()


def test_query_inverted_file_recall():
    ref = clustered(30000, 50, n_clusters=40, seed=16)
    query = clustered(2000, 50, n_clusters=40, seed=16)[::-1] + np.float32(0.01)
    truth, _ = mirel.knn_query(ref, query, 15, exact=True)
    idx, _ = mirel.knn_query(ref, query, 15, exact=False)
    assert recall(idx, truth) >= 0.95


@pytest.mark.parametrize("n_ref,n_q,k,shape", [
    (10, 4, 0, (4, 0)),
    (0, 4, 3, (4, 0)),
    (10, 0, 3, (0, 0)),
    (5, 3, 9, (3, 5)),
])
def test_query_shapes(n_ref, n_q, k, shape):
    ref, query = uniform(n_ref, 4, seed=17), uniform(n_q, 4, seed=18)
    for exact in (None, True, False):
        idx, dist = mirel.knn_query(ref, query, k, exact=exact)
        assert idx.shape == dist.shape == shape
        if shape == (3, 5):  # every reference row exactly once per query
            assert (np.sort(idx, axis=1) == np.arange(5)).all()
            assert_knn(idx, dist, query, ref, 5, exclude_self=False)


@pytest.mark.parametrize("n_q,uses_exact", [(10000, True), (10001, False)])
def test_query_automatic_switch_at_2e8_pairs(n_q, uses_exact):
    ref = uniform(20000, 2, seed=19)
    query = uniform(n_q, 2, seed=20)
    query[0] = np.nan  # as in the knn_graph switch test: exact mode gives it rows 0..k-1
    auto = mirel.knn_query(ref, query, 4)
    forced = mirel.knn_query(ref, query, 4, exact=uses_exact)
    assert all(x.tobytes() == y.tobytes() for x, y in zip(auto, forced))
    assert (auto[0][0].tolist() == [0, 1, 2, 3]) == uses_exact


# ---- thread-count independence ----------------------------------------------------------------------

THREADS_CODE = """
import numpy as np, mirel
rng = np.random.default_rng(21)
centres = rng.standard_normal((25, 20)).astype(np.float32) * 3
x = centres[rng.integers(0, 25, 24000)] + rng.standard_normal((24000, 20)).astype(np.float32)
q = x[:3000] + np.float32(0.05)
out = [mirel.knn_graph(x[:3000], 12, exact=True), mirel.knn_graph(x, 12, exact=False, seed=4),
       mirel.knn_query(x, q[:600], 9, exact=True), mirel.knn_query(x, q, 9, exact=False, seed=4)]
result = [a.tobytes() for pair in out for a in pair]
"""


def test_same_bytes_on_one_and_all_cores():
    if len(all_cpus()) < 2:
        pytest.skip("needs two cores")
    assert run_pinned(THREADS_CODE, {min(all_cpus())}) == run_pinned(THREADS_CODE, None)


# ---- arguments and messages ---------------------------------------------------------------------------


def test_registration_and_docstrings():
    assert mirel.__all__[0] == "knn_graph" and mirel.__all__[-1] == "knn_query"
    assert mirel.knn_graph.__text_signature__ == "(data, k, exact=None, seed=0)"
    assert mirel.knn_graph.__doc__ == (
        "k nearest neighbours of each row of a float32 (n, d) array, self excluded.\n"
        "Returns (indices uint32 (n, k), distances float32 (n, k)).")
    assert mirel.knn_query.__text_signature__ == "(reference, query, k, exact=None, seed=0)"
    assert mirel.knn_query.__doc__ == (
        "k nearest rows of `reference` for each row of `query` (float32, same width).\n"
        "Returns (indices uint32 (n_query, k), distances float32 (n_query, k)).")


X = np.zeros((4, 3), np.float32)


@pytest.mark.parametrize("call,exc,message", [
    (lambda: mirel.knn_graph(np.zeros(4, np.float32), 2), TypeError, "argument 'data': "),
    (lambda: mirel.knn_graph(np.zeros((2, 2, 2), np.float32), 2), TypeError, "argument 'data': "),
    (lambda: mirel.knn_graph(X.astype(np.float64), 2), TypeError, "argument 'data': "),
    (lambda: mirel.knn_graph(X.tolist(), 2), TypeError, "argument 'data': "),
    (lambda: mirel.knn_graph(X, 2.0), TypeError, "argument 'k': "),
    (lambda: mirel.knn_graph(X, -1), OverflowError, None),
    (lambda: mirel.knn_graph(X, 2**32), OverflowError, None),
    (lambda: mirel.knn_graph(X, 2, exact=1), TypeError, "argument 'exact': "),
    (lambda: mirel.knn_graph(X, 2, exact="yes"), TypeError, "argument 'exact': "),
    (lambda: mirel.knn_graph(X, 2, seed=-1), OverflowError, None),
    (lambda: mirel.knn_graph(X, 2, seed=2**64), OverflowError, None),
    (lambda: mirel.knn_graph(X, 2, None, 0, 1), TypeError,
     "knn_graph() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: mirel.knn_graph(X[::2], 2), ValueError, "data must be C-contiguous"),
    (lambda: mirel.knn_graph(np.asfortranarray(X), 2), ValueError, "data must be C-contiguous"),
    (lambda: mirel.knn_query(X, np.zeros(3, np.float32), 2), TypeError, "argument 'query': "),
    (lambda: mirel.knn_query(np.zeros((100, 8), np.float32), np.zeros((10, 7), np.float32), 2), ValueError,
     "reference and query must have the same number of columns"),
    # the width check comes before the contiguity checks
    (lambda: mirel.knn_query(np.zeros((8, 100), np.float32).T, np.zeros((10, 7), np.float32), 2), ValueError,
     "reference and query must have the same number of columns"),
    (lambda: mirel.knn_query(X[::2], X[::2], 2), ValueError, "reference must be C-contiguous"),
    (lambda: mirel.knn_query(X, X[::2], 2), ValueError, "query must be C-contiguous"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("exact", [None, True, False, np.True_, np.False_])
def test_accepted_exact_and_integer_kinds(exact):
    data = uniform(30, 3, seed=22)
    idx, _ = mirel.knn_graph(data, np.uint32(4), exact=exact, seed=2**64 - 1)
    assert idx.shape == (30, 4)
    idx, _ = mirel.knn_query(data, data[:3], np.int64(2), exact=exact, seed=np.uint64(7))
    assert idx.shape == (3, 2)

"""Streamed PCA: `gram_accumulate`, `pca_from_gram` and `project` against dense numpy."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

import mirel
from chunk_data import Chunk, kept
from helpers import all_cpus, run_pinned

U32, I64, I32, F32 = np.uint32, np.int64, np.int32, np.float32


# ---- a random chunk and its dense twin ---------------------------------------------------------

def random_chunk(rng, n_cells, n_genes, density, d, shared_columns=False, in_order=False):
    """A CSR chunk of counts, maps that drop cells and genes (and send two cells to one row), and
    a sub_map that permutes the kept vars into d columns (or keeps their order), sharing columns
    when asked."""
    m = sp.random(n_cells, n_genes, density=density, random_state=rng, format="csr",
                  data_rvs=lambda k: rng.integers(1, 30, k).astype(float))
    m.sort_indices()
    cell_map = np.arange(n_cells + 3, dtype=I64)
    cell_map[rng.random(n_cells + 3) < 0.1] = -1
    cell_map[1] = cell_map[0] = 0  # two cells, one row: rows add up, the Gram sees two cells
    gene_map = np.arange(n_genes - 2, dtype=I32)  # the last two genes fall beyond the map
    gene_map[rng.random(n_genes - 2) < 0.1] = -1
    n_vars = int(gene_map.max()) + 1
    sub_map = np.full(n_vars, -1, I32)
    chosen = rng.permutation(n_vars)[:d if not shared_columns else d + d // 4]
    if in_order:
        chosen.sort()
    sub_map[chosen] = np.arange(chosen.size) % d  # permuted: rows need sorting; % d shares columns
    return m, cell_map, gene_map, sub_map


def call_args(m, cell_map, gene_map, sub_map, target_sum=0.0, log1p=False, lo=0, hi=None):
    """The chunk arguments for cells [lo, hi) of m, in CSR form, then sub_map."""
    return Chunk.from_csr(m, cell_map, gene_map, lo, hi).args("csr", target_sum, log1p) + (sub_map,)


def scaled_entries(m, cell_map, gene_map, sub_map, d, *, target_sum=0.0, log1p=False, scale=None):
    """Per kept cell with submatrix entries, (row, columns, values) of those entries, written plainly."""
    k = kept(Chunk.from_csr(m, cell_map, gene_map), target_sum, log1p)
    column = sub_map[k.var]
    sub = column >= 0
    cells, columns, values = k.cell[sub], column[sub], k.value[sub].astype(np.float64)
    starts = np.flatnonzero(np.diff(cells, prepend=-1))  # the entries of a cell are consecutive
    out = []
    for lo, hi in zip(starts, np.append(starts[1:], cells.size)):
        c, x = columns[lo:hi], values[lo:hi]
        if scale is not None:
            mean, std, max_value = scale
            z, z0 = (x - mean[c]) / std[c], (0 - mean[c]) / std[c]
            if max_value > 0:
                z, z0 = np.clip(z, -max_value, max_value), np.clip(z0, -max_value, max_value)
            x = z - z0
        out.append((int(cell_map[cells[lo]]), c, x))
    return out


def reference_gram(entries, d):
    """G = Σ over cells of s sᵀ (upper triangle), s the cell's column sums: entries sharing a
    column add up before they are multiplied, on the diagonal as off it."""
    gram = np.zeros((d, d))
    colsum = np.zeros(d)
    for _, c, x in entries:
        s = np.bincount(c, weights=x, minlength=d)
        gram += np.outer(s, s)
        colsum += s
    return np.triu(gram), colsum


def scale_settings(rng, d, max_value):
    mean = rng.uniform(0.0, 3.0, d)
    std = rng.uniform(0.5, 2.0, d)
    return mean, std, max_value


# ---- gram_accumulate ---------------------------------------------------------------------

GRAM_CASES = {
    # density 0.02 keeps every tile on the entry-by-entry path, 0.15–0.3 sends them to the
    # panel kernel, 0.6 to BLAS; d = 150 spans five column strips of the tile grid, the last one
    # partial.
    "sparse": dict(density=0.02, d=60, scale=False, max_value=0.0),
    "dense": dict(density=0.6, d=60, scale=False, max_value=0.0),
    "dense scaled": dict(density=0.6, d=150, scale=True, max_value=0.0),
    "mixed scaled clipped": dict(density=0.25, d=150, scale=True, max_value=1.5),
    "shared columns": dict(density=0.6, d=40, scale=True, max_value=0.0, shared_columns=True),
    "sparse shared columns": dict(density=0.05, d=40, scale=False, max_value=0.0, shared_columns=True),
    # d = 75 cuts the gram into column strips of 32, 32 and 11: the edge tiles are partial; the
    # second chunk's rows make two batches of 512 and a partial third. d = 20 is a single tile
    # narrower than a strip.
    "dense partial edge tiles": dict(density=0.6, d=75, scale=True, max_value=2.0, cells=1500),
    "dense single partial tile": dict(density=0.7, d=20, scale=False, max_value=0.0),
    # Six strips of 48 and a last one of 12: the dense tiles right of a diagonal go to BLAS in
    # runs of at most four, so the first strips' rows split into two runs, the second ending on
    # the partial strip.
    "dense split runs": dict(density=0.6, d=300, scale=True, max_value=0.0, genes=400),
    # Strips of 32 and a last one of 11 columns, which is not a whole number of vector lanes;
    # 1500 cells end in a partial batch whose last block of rows is partial too.
    "panel odd widths": dict(density=0.15, d=203, scale=True, max_value=3.0, cells=1500),
    # Strips of 80 columns, which the panel kernel takes as a group of 64 and one of 16, and a
    # last strip of 40.
    "panel wide strips": dict(density=0.15, d=600, scale=True, max_value=3.0, genes=800),
    "normalised log1p": dict(density=0.3, d=80, scale=False, max_value=0.0, target_sum=1e4, log1p=True),
}


@pytest.mark.parametrize("case", GRAM_CASES.values(), ids=GRAM_CASES.keys())
def test_gram_and_colsum_match_dense(case):
    rng = np.random.default_rng(len(str(case)))
    d = case["d"]
    n_cells = case.get("cells", 700)
    m, cell_map, gene_map, sub_map = random_chunk(rng, n_cells, case.get("genes", 240), case["density"], d,
                                                  case.get("shared_columns", False))
    ts, lg = case.get("target_sum", 0.0), case.get("log1p", False)
    settings = scale_settings(rng, d, case["max_value"]) if case["scale"] else None
    mean, std = (settings[0], settings[1]) if settings else (None, None)

    gram = np.zeros((d, d))
    gram[np.tril_indices(d, -1)] = 7.0  # the lower triangle is never written
    colsum = np.zeros(d)
    # Two chunks accumulate into the same arrays.
    for lo, hi in ((0, 300), (300, n_cells)):
        mirel.gram_accumulate(*call_args(m, cell_map, gene_map, sub_map, ts, lg, lo, hi), gram, colsum,
                              case["scale"], mean, std, case["max_value"])

    want_gram, want_colsum = reference_gram(
        scaled_entries(m, cell_map, gene_map, sub_map, d, target_sum=ts, log1p=lg, scale=settings), d)
    upper = np.triu_indices(d)
    tol = 1e-6 if lg else 1e-11  # float32 log1p of numpy and of libm may differ in the last bit
    np.testing.assert_allclose(gram[upper], want_gram[upper], rtol=tol, atol=tol * np.abs(want_gram).max())
    np.testing.assert_array_equal(gram[np.tril_indices(d, -1)], 7.0)
    np.testing.assert_allclose(colsum, want_colsum, rtol=tol, atol=tol * np.abs(want_colsum).max())


INFINITE_CASES = {
    "panel": dict(density=0.25, cells=600, d=40),
    "BLAS": dict(density=0.7, cells=600, d=40),
    # Column 7 stored only in cells 600–650: the one batch of rows holding them takes pairs,
    # the batches before and after it the panel, in the same call.
    "pairs between panel batches": dict(density=0.2, cells=2000, d=60, window=(600, 650)),
}


@pytest.mark.parametrize("case", INFINITE_CASES.values(), ids=INFINITE_CASES.keys())
def test_infinite_value_reaches_only_its_own_pairs(case):
    # A zero σ makes column 7's stored values +∞. Its elements with the columns a cell stores
    # beside it are +∞, and the others stay as they are: nothing multiplies ∞ by an unstored
    # zero (which would give NaN), as the panel kernel and BLAS would on rows laid out with
    # their zeros.
    rng = np.random.default_rng(9)
    d = case["d"]
    m, cell_map, gene_map, sub_map = random_chunk(rng, case["cells"], 120, case["density"], d)
    if "window" in case:
        lo, hi = case["window"]
        genes_7 = [g for g, var in enumerate(gene_map) if var >= 0 and sub_map[var] == 7]
        m = m.tolil()
        for g in genes_7:
            m[np.r_[0:lo, hi:case["cells"]], g] = 0
        m = m.tocsr()
        m.eliminate_zeros()
    mean, std = rng.uniform(0.0, 1.0, d), rng.uniform(0.5, 2.0, d)
    std[7] = 0.0
    gram, colsum = np.zeros((d, d)), np.zeros(d)
    mirel.gram_accumulate(*call_args(m, cell_map, gene_map, sub_map), gram, colsum, True, mean, std, 0.0)

    want = np.zeros((d, d))
    with np.errstate(divide="ignore", invalid="ignore"):
        for _, c, x in scaled_entries(m, cell_map, gene_map, sub_map, d, scale=(mean, std, 0.0)):
            stored = np.unique(c)
            s = np.bincount(c, weights=x, minlength=d)[stored]
            want[np.ix_(stored, stored)] += np.outer(s, s)  # stored pairs only
    upper = np.triu_indices(d)
    assert np.isposinf(want[7, 7]) and not np.isnan(want).any()
    np.testing.assert_allclose(gram[upper], want[upper], rtol=1e-11, atol=1e-11 * np.abs(want[np.isfinite(want)]).max())


@pytest.mark.parametrize("scale, mean, std, max_value, want", [
    (False, None, None, 0.0, 5.0),
    (True, [1.0], [2.0], 0.0, 2.5),  # (5 − 1)/2 − (−1/2)
    (True, [1.0], [2.0], 1.0, 1.5),  # clip(2) − clip(−0.5)
    (True, [1.0], [2.0], -1.0, 2.5),  # max_value ≤ 0: no clipping
    (True, [1.0], [0.0], 0.0, np.inf),  # zero σ: ∞ − (−∞)
    (True, [1.0], [0.0], 1.0, 2.0),  # ... clipped to 1 − (−1)
    (True, [5.0], [0.0], 1.0, np.nan),  # 0/0: the clip lets NaN through
    (False, None, [2.0], 0.0, 5.0),  # scale off: std alone is accepted and unused
])
def test_scaled_entry_value(scale, mean, std, max_value, want):
    gram, colsum = np.zeros(1), np.zeros(1)
    mirel.gram_accumulate(np.array([0], U32), np.array([5], F32), np.zeros(1, I64), np.zeros(1, I32), 0.0, False,
                          np.array([0], U32), None, 0, np.zeros(1, I32), gram, colsum, scale,
                          None if mean is None else np.array(mean), None if std is None else np.array(std), max_value)
    np.testing.assert_equal(colsum, [want])
    np.testing.assert_equal(gram, [want * want])


def test_two_values_fill_the_upper_triangle_only():
    gram, colsum = np.zeros((2, 2)), np.zeros(2)
    mirel.gram_accumulate(np.array([0, 1], U32), np.array([2, 3], F32), np.zeros(1, I64), np.arange(2, dtype=I32),
                          0.0, False, None, np.array([0, 2], I64), 0, np.arange(2, dtype=I32), gram, colsum, False,
                          None, None, 0.0)
    np.testing.assert_array_equal(gram, [[4, 6], [0, 9]])
    np.testing.assert_array_equal(colsum, [2, 3])


@pytest.mark.parametrize("sub_map, want_gram, want_colsum", [
    # Vars 0 and 1 (values 2 and 3) share column 0: the cell's value there is 5, and the diagonal
    # receives 5² = 25 as the off-diagonal receives 5·4, consistent with colsum.
    ([0, 0, 1], [[25, 20], [0, 16]], [5, 4]),
    ([1, 0, 0], [[49, 14], [0, 4]], [7, 2]),  # shared, after a reordering sub_map
    ([0, 0, 0], [[81]], [9]),
])
def test_vars_sharing_a_column_add_up_before_the_products(sub_map, want_gram, want_colsum):
    d = len(want_colsum)
    gram, colsum = np.zeros((d, d)), np.zeros(d)
    mirel.gram_accumulate(np.array([0, 1, 2], U32), np.array([2, 3, 4], F32), np.zeros(1, I64),
                          np.arange(3, dtype=I32), 0.0, False, None, np.array([0, 3], I64), 0,
                          np.array(sub_map, I32), gram, colsum, False, None, None, 0.0)
    np.testing.assert_array_equal(gram, want_gram)
    np.testing.assert_array_equal(colsum, want_colsum)


def test_sub_map_all_negative_adds_nothing_and_flat_gram_is_accepted():
    rng = np.random.default_rng(3)
    m, cell_map, gene_map, sub_map = random_chunk(rng, 50, 30, 0.3, 4)
    sub_map[:] = -1
    gram, colsum = np.zeros(16), np.zeros(4)  # a flat (d²,) gram is read as (d, d)
    mirel.gram_accumulate(*call_args(m, cell_map, gene_map, sub_map), gram, colsum, False, None, None, 0.0)
    assert not gram.any() and not colsum.any()


# ---- pca_from_gram ----------------------------------------------------------------------

def gram_of(x):
    return x.T @ x, x.sum(axis=0)


def check_against_eigh(x, k, variance, loadings, total):
    cov = np.cov(x, rowvar=False)
    w, u = np.linalg.eigh(cov)
    w, u = w[::-1], u[:, ::-1]
    kk = min(k, x.shape[1])
    assert variance.shape == (kk,) and loadings.shape == (x.shape[1], kk)
    np.testing.assert_allclose(variance, np.maximum(w[:kk], 0), rtol=1e-10, atol=1e-12 * w[0])
    assert total == pytest.approx(np.trace(cov), rel=1e-12)
    # The same subspace, and orthonormal vectors.
    np.testing.assert_allclose(loadings @ loadings.T, u[:, :kk] @ u[:, :kk].T, atol=1e-8)
    np.testing.assert_allclose(loadings.T @ loadings, np.eye(kk), atol=1e-10)
    # The sign rule: the first largest-magnitude component of every vector is positive.
    top = np.argmax(np.abs(loadings), axis=0)
    assert np.all(loadings[top, np.arange(kk)] > 0)


@pytest.mark.parametrize("n, d, k", [(400, 30, 5), (400, 30, 30), (300, 12, 40), (50, 80, 10)])
def test_pca_matches_eigh(n, d, k):
    # Columns of distinct spread give a spectrum without ties; n < d leaves zero eigenvalues.
    rng = np.random.default_rng(d + k)
    x = rng.standard_normal((n, d)) * np.linspace(3, 0.5, d) + rng.uniform(-5, 5, d)
    x[:, :3] += 2.0 * x[:, 3:4]  # correlated columns: loadings are not the coordinate axes
    gram, colsum = gram_of(x)
    gram[np.tril_indices(d, -1)] = np.nan  # only the upper triangle is read
    variance, loadings, total = mirel.pca_from_gram(gram, colsum, n, k)
    assert type(total) is float
    check_against_eigh(x, k, variance, loadings, total)
    # Each vector agrees with numpy's up to the sign rule, since the eigenvalues are distinct.
    u = np.linalg.eigh(np.cov(x, rowvar=False))[1][:, ::-1][:, :min(k, d)]
    np.testing.assert_allclose(np.abs(np.sum(u * loadings, axis=0)), 1.0, atol=1e-8)


def test_pca_repeated_eigenvalues_give_the_right_subspace():
    rng = np.random.default_rng(5)
    q, _ = np.linalg.qr(rng.standard_normal((6, 6)))
    x = rng.standard_normal((2000, 6))
    x = (x - x.mean(0)) @ np.linalg.inv(np.linalg.cholesky(np.cov(x, rowvar=False))).T  # covariance I
    x = (x * [3, 3, 3, 1, 1, 1]) @ q.T  # eigenvalues 9, 9, 9, 1, 1, 1 in a rotated basis
    variance, loadings, total = mirel.pca_from_gram(*gram_of(x), 2000, 3)
    np.testing.assert_allclose(variance, [9, 9, 9], rtol=1e-10)
    np.testing.assert_allclose(loadings @ loadings.T, q[:, :3] @ q[:, :3].T, atol=1e-8)
    assert total == pytest.approx(30.0)


def test_pca_examples():
    variance, loadings, total = mirel.pca_from_gram(np.array([[10.0]]), np.array([4.0]), 4, 1)
    np.testing.assert_array_equal(variance, [2.0])
    np.testing.assert_array_equal(loadings, [[1.0]])
    assert total == 2.0
    # An eigenvector whose largest component comes out negative is returned negated.
    gram = np.diag([1.0, 5.0])
    variance, loadings, total = mirel.pca_from_gram(gram, np.zeros(2), 2, 2)
    np.testing.assert_array_equal(variance, [5.0, 1.0])
    np.testing.assert_array_equal(np.abs(loadings), [[0, 1], [1, 0]])
    assert np.all(loadings.max(axis=0) == 1.0)
    # k = 0: nothing but the trace.
    variance, loadings, total = mirel.pca_from_gram(gram, np.zeros(2), 2, 0)
    assert variance.shape == (0,) and loadings.shape == (2, 0) and total == 6.0
    # A negative eigenvalue (an inconsistent gram) is reported as zero variance.
    variance, _, _ = mirel.pca_from_gram(np.diag([1.0, -1.0]), np.zeros(2), 2, 2)
    np.testing.assert_array_equal(variance, [1.0, 0.0])


@pytest.mark.parametrize("gram, colsum, n, exc, message", [
    (np.eye(2), np.zeros(2), 1, RuntimeError, "need at least 2 cells and 1 gene"),
    (np.eye(2), np.zeros(2), 0, RuntimeError, "need at least 2 cells and 1 gene"),
    (np.zeros(0), np.zeros(0), 10, RuntimeError, "need at least 2 cells and 1 gene"),
    (np.eye(2)[:, :1], np.zeros(2), 10, ValueError, "gram must be C-contiguous"),
    (np.eye(2), np.zeros(4)[::2], 10, ValueError, "colsum must be C-contiguous"),
    (np.zeros(5), np.zeros(2), 10, ValueError, "gram must be (d, d)"),
])
def test_pca_errors(gram, colsum, n, exc, message):
    with pytest.raises(exc) as err:
        mirel.pca_from_gram(gram, colsum, n, 2)
    assert str(err.value) == message


def test_pca_non_finite_covariance_fails_as_runtime_error():
    with pytest.raises(RuntimeError, match="^eigendecomposition failed"):
        mirel.pca_from_gram(np.array([[np.inf, 0], [0, 1]]), np.zeros(2), 5, 1)


# ---- project --------------------------------------------------------------------------

# k: fewer than eight components, whole vectors of eight, and more than one block of 64 with
# and without a remainder.
@pytest.mark.parametrize("k", [1, 6, 16, 60, 67, 128])
@pytest.mark.parametrize("scale, max_value", [(False, 0.0), (True, 0.0), (True, 1.0)])
def test_project_matches_dense(scale, max_value, k):
    rng = np.random.default_rng(7)
    d = 50
    m, cell_map, gene_map, sub_map = random_chunk(rng, 600, 160, 0.3, d)
    settings = scale_settings(rng, d, max_value) if scale else None
    mean, std = (settings[0], settings[1]) if settings else (None, None)
    loadings = rng.standard_normal((d, k))
    n_rows = int(cell_map.max()) + 1
    out = np.zeros((n_rows + 2, k), F32)  # longer than n_rows × k is accepted
    out[-1] = 3.0
    mirel.project(*call_args(m, cell_map, gene_map, sub_map, 1e4, True), loadings, out, scale, mean, std,
                  max_value)

    want = np.zeros((n_rows + 2, k))
    for row, c, x in scaled_entries(m, cell_map, gene_map, sub_map, d, target_sum=1e4, log1p=True,
                                    scale=settings):
        want[row] += x @ loadings[c]
    want[-1] = 3.0
    np.testing.assert_allclose(out, want, rtol=2e-5, atol=2e-5 * np.abs(want).max())


# Vars in column order, as selected genes usually are, but for one late var that shares column
# 0: rows holding it are out of order and the rest in order, in one chunk. d of several blocks
# of 64 columns; k of one and of two groups of 64 sums; rows of ~600 entries fill a batch by
# entries before rows.
@pytest.mark.parametrize("d, n_genes, density, k", [(300, 420, 0.3, 50), (1200, 1600, 0.5, 67)])
def test_project_rows_in_order_and_out_of_order(d, n_genes, density, k):
    rng = np.random.default_rng(11)
    m, cell_map, gene_map, sub_map = random_chunk(rng, 1500, n_genes, density, d, in_order=True)
    sub_map[np.flatnonzero(sub_map < 0)[-1]] = 0
    settings = scale_settings(rng, d, 1.0)
    loadings = rng.standard_normal((d, k))
    n_rows = int(cell_map.max()) + 1
    out = np.zeros((n_rows, k), F32)
    mirel.project(*call_args(m, cell_map, gene_map, sub_map, 1e4, True), loadings, out, True, settings[0],
                  settings[1], 1.0)

    want = np.zeros((n_rows, k))
    wrapped = 0
    for row, c, x in scaled_entries(m, cell_map, gene_map, sub_map, d, target_sum=1e4, log1p=True,
                                    scale=settings):
        want[row] += x @ loadings[c]
        wrapped += bool(np.any(np.diff(c) < 0))
    assert 0.1 * n_rows < wrapped < 0.9 * n_rows  # both kinds of row are there
    np.testing.assert_allclose(out, want, rtol=2e-5, atol=2e-5 * np.abs(want).max())


# A row's sums add its products in entry order, whatever blocks of columns the work is cut
# into: with loadings 1, 2⁶⁰ and −2⁶⁰ in columns 3, 70 and 71 (two blocks of 64 columns),
# 1 + 2⁶⁰ rounds to 2⁶⁰, so the order decides between 0 and 1. Rows in column order and out of
# it; k of one vector, of whole vectors, and of one and two groups of 64 with a partial vector.
@pytest.mark.parametrize("k", [1, 8, 60, 67])
def test_project_adds_in_entry_order(k):
    cols = np.array([[3, 70, 71], [70, 3, 71], [70, 71, 3]])
    n_rows, d = len(cols), 80
    sub_map = cols.ravel().astype(I32)  # var r·3 + p is entry p of row r
    loadings = np.zeros((d, k))
    loadings[3], loadings[70], loadings[71] = 1.0, 2.0 ** 60, -(2.0 ** 60)
    out = np.zeros((n_rows, k), F32)
    mirel.project(np.arange(sub_map.size, dtype=U32), np.ones(sub_map.size, F32), np.arange(n_rows, dtype=I64),
                  np.arange(sub_map.size, dtype=I32), 0.0, False, np.repeat(np.arange(n_rows), 3).astype(U32),
                  None, 0, sub_map, loadings, out, False, None, None, 0.0)
    want = np.array([np.add.accumulate(loadings[c], axis=0)[-1] for c in cols])
    np.testing.assert_array_equal(want[:, 0], [0.0, 0.0, 1.0])
    np.testing.assert_array_equal(out, want.astype(F32))

def test_project_adds_each_cell_in_float32():
    # Three cells into one row, each adding 2⁻²⁵ (a quarter ulp of 1) to 1.0 in float32: each
    # addition rounds back to 1. Summed first, the three would have made 1 + 2⁻²³.
    out = np.full((1, 1), 1.0, F32)
    mirel.project(np.zeros(3, U32), np.ones(3, F32), np.zeros(3, I64), np.zeros(1, I32), 0.0, False,
                  np.arange(3, dtype=U32), None, 0, np.zeros(1, I32), np.array([[2.0 ** -25]]), out, False,
                  None, None, 0.0)
    assert out[0, 0] == np.float32(1.0)


def test_pca_route_equals_dense_pca():
    """gram_accumulate → pca_from_gram → project gives the scores of a dense PCA of the scaled,
    clipped matrix: the sparse shift of each column does not change the centred scores."""
    rng = np.random.default_rng(9)
    d, k = 40, 5
    m, cell_map, gene_map, sub_map = random_chunk(rng, 500, 120, 0.3, d)
    cell_map = np.where(cell_map >= 0, np.arange(cell_map.size), -1).astype(I64)  # one cell per row
    mean, std, max_value = scale_settings(rng, d, 2.0)
    args = call_args(m, cell_map, gene_map, sub_map, 1e4, True)
    gram, colsum = np.zeros((d, d)), np.zeros(d)
    mirel.gram_accumulate(*args, gram, colsum, True, mean, std, max_value)
    kept = np.flatnonzero(cell_map[:m.shape[0]] >= 0)
    variance, loadings, total = mirel.pca_from_gram(gram, colsum, kept.size, k)
    out = np.zeros((cell_map.max() + 1, k), F32)
    mirel.project(*args, loadings, out, True, mean, std, max_value)

    # The dense route: the transformed matrix, scaled and clipped as a whole (zeros included).
    dense = np.zeros((m.shape[0], d))
    for row, c, x in scaled_entries(m, cell_map, gene_map, sub_map, d, target_sum=1e4, log1p=True):
        np.add.at(dense[row], c, x)
    z = np.clip((dense[kept] - mean) / std, -max_value, max_value)
    zc = z - z.mean(axis=0)
    w, u = np.linalg.eigh(np.cov(z, rowvar=False))
    np.testing.assert_allclose(variance, w[::-1][:k], rtol=1e-6)
    assert total == pytest.approx(w.sum(), rel=1e-6)
    scores = out[kept].astype(np.float64)
    np.testing.assert_allclose(scores - scores.mean(axis=0), zc @ loadings, rtol=1e-4, atol=1e-4)
    u = u[:, ::-1][:, :k]
    np.testing.assert_allclose(loadings @ loadings.T, u @ u.T, atol=1e-5)


# ---- argument checks -------------------------------------------------------------------

def valid_gram_args(d=2):
    return dict(genes=np.array([0, 1], U32), values=np.array([1, 2], F32), cell_map=np.zeros(1, I64),
                gene_map=np.arange(2, dtype=I32), target_sum=0.0, log1p=False, cells=None,
                indptr=np.array([0, 2], I64), first_cell=0, sub_map=np.arange(2, dtype=I32),
                gram=np.zeros((d, d)), colsum=np.zeros(d), scale=True, mean=np.zeros(d), std=np.ones(d),
                max_value=0.0)


def valid_project_args(d=2, k=3):
    args = valid_gram_args(d)
    del args["gram"], args["colsum"]
    return dict(args, loadings=np.ones((d, k)), out=np.zeros((1, k), F32))


GRAM_ERRORS = [
    ({"indptr": np.array([0, 3], I64), "gram": np.zeros(3)}, "indptr must be non-decreasing and span the chunk"),
    ({"sub_map": np.zeros(4, I32)[::2], "gram": np.zeros(3)}, "sub_map must be C-contiguous"),
    ({"colsum": np.zeros(4)[::2], "gram": np.zeros((2, 2)).T}, "colsum must be C-contiguous"),
    ({"gram": np.zeros((4, 4))[::2, ::2]}, "gram must be C-contiguous"),
    ({"gram": np.zeros(5), "sub_map": np.zeros(3, I32)}, "gram must be (d, d)"),
    ({"sub_map": np.array([0, 2], I32), "mean": None}, "sub_map must have length n_vars and values < d"),
    ({"sub_map": np.zeros(3, I32)}, "sub_map must have length n_vars and values < d"),
    ({"mean": np.zeros(4)[::2], "std": np.ones(3)}, "mean must be C-contiguous"),
    ({"scale": False, "std": np.ones(4)[::2]}, "std must be C-contiguous"),
    ({"mean": np.zeros(3)}, "mean/std must have length d"),
    ({"std": np.ones(1)}, "mean/std must have length d"),
    ({"std": None}, "scale=True needs mean and std"),
]


@pytest.mark.parametrize("change, message", GRAM_ERRORS)
def test_gram_errors_in_order(change, message):
    args = {**valid_gram_args(), **change}
    with pytest.raises(ValueError) as err:
        mirel.gram_accumulate(**args)
    assert str(err.value) == message
    assert not args["gram"].any() and not args["colsum"].any()


PROJECT_ERRORS = [
    ({"indptr": np.array([0, 3], I64), "loadings": np.ones(2)}, "indptr must be non-decreasing and span the chunk"),
    ({"loadings": np.ones(6), "sub_map": np.zeros(4, I32)[::2]}, "loadings must be (d, k)"),
    ({"sub_map": np.zeros(4, I32)[::2], "loadings": np.ones((3, 2)).T}, "sub_map must be C-contiguous"),
    ({"loadings": np.ones((3, 2)).T, "sub_map": np.zeros(3, I32)}, "loadings must be C-contiguous"),
    ({"sub_map": np.array([0, 2], I32), "out": np.zeros(1, F32)}, "sub_map must have length n_vars and values < d"),
    ({"out": np.zeros((2, 3), F32)[:, ::2], "std": None}, "out must be C-contiguous"),
    ({"out": np.zeros(2, F32), "std": None}, "out must be (n_rows, k)"),
    ({"mean": np.zeros(3)}, "mean/std must have length d"),
    ({"mean": None}, "scale=True needs mean and std"),
]


@pytest.mark.parametrize("change, message", PROJECT_ERRORS)
def test_project_errors_in_order(change, message):
    args = {**valid_project_args(), **change}
    with pytest.raises(ValueError) as err:
        mirel.project(**args)
    assert str(err.value) == message
    assert not args["out"].any()


def test_scale_off_accepts_missing_mean():
    args = {**valid_project_args(), "scale": False, "mean": None}
    mirel.project(**args)
    np.testing.assert_array_equal(args["out"], [[3, 3, 3]])


# ---- thread-count independence ----------------------------------------------------------

# sub_map permuted, or in gene order (the gram's dense tiles and the scores' column blocks then
# meet the columns in order, the genes' density falling along them).
@pytest.mark.parametrize("chosen", ["rng.permutation(n_genes)[:d]", "np.sort(rng.permutation(n_genes)[:d])"])
def test_gram_and_scores_same_bytes_on_one_and_all_cpus(chosen):
    # 160000 entries: the chunk's parts and the gram's column blocks follow the thread count;
    # density varies along the columns so both the pair-by-pair and the dense path run.
    code = f"""
import numpy as np, mirel
rng = np.random.default_rng(4)
n_cells, n_genes, d = 1000, 400, 300
p = np.linspace(0.9, 0.05, n_genes)
mask = rng.random((n_cells, n_genes)) < p
indptr = np.concatenate([[0], np.cumsum(mask.sum(1))]).astype(np.int64)
genes = np.nonzero(mask)[1].astype(np.uint32)
values = rng.gamma(1.0, 3.0, genes.size).astype(np.float32)
sub_map = np.full(n_genes, -1, np.int32)
sub_map[{chosen}] = np.arange(d)
args = (genes, values, np.arange(n_cells, dtype=np.int64), np.arange(n_genes, dtype=np.int32), 1e4, True,
        None, indptr, 0, sub_map)
mean, std = rng.uniform(0, 1, d), rng.uniform(0.5, 1.5, d)
gram, colsum = np.zeros((d, d)), np.zeros(d)
mirel.gram_accumulate(*args, gram, colsum, True, mean, std, 10.0)
loadings = rng.standard_normal((d, 20))
out = np.zeros((n_cells, 20), np.float32)
mirel.project(*args, loadings, out, True, mean, std, 10.0)
result = [gram.tobytes(), colsum.tobytes(), out.tobytes(), int(genes.size)]
"""
    one = run_pinned(code, {min(all_cpus())})
    many = run_pinned(code, None)
    assert one[3] > 8192 * 4 * 2
    assert one[:3] == many[:3]

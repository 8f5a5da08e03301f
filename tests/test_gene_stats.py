"""gene_stats and materialize against numpy/scipy readings of the same chunk."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given, settings
from hypothesis import strategies as st

import mirel
from chunk_data import assert_values_match, entries, extent, kept_entries, make_chunk, small_chunks
from helpers import all_cpus, run_pinned

FORMS = ["coo", "csr"]
TRANSFORMS = [(0.0, False), (1e4, False), (1e4, True), (0.0, True)]


@pytest.fixture(scope="module")
def chunk():
    # About 6 000 entries: one part. The large chunk below spans several parts.
    return make_chunk(np.random.default_rng(1))


@pytest.fixture(scope="module")
def big_chunk():
    return make_chunk(np.random.default_rng(2), n_cells=2500, n_genes=400, per_cell=20, nan=True)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("target_sum, log1p", TRANSFORMS)
@pytest.mark.parametrize("which", ["chunk", "big_chunk"])
def test_materialize_is_the_kept_transformed_entries(request, which, form, target_sum, log1p):
    c = request.getfixturevalue(which)
    row, var, value = mirel.materialize(*c.args(form, target_sum, log1p))
    r_row, r_var, r_value = kept_entries(c, target_sum, log1p)
    assert (row.dtype, var.dtype, value.dtype) == (np.uint32, np.uint32, np.float32)
    np.testing.assert_array_equal(row, r_row)
    np.testing.assert_array_equal(var, r_var)
    assert_values_match(value, r_value, log1p)


def stats_reference(c, form, target_sum, log1p):
    """The (n_vars, 5) table from the kept entries: one scipy column sum per statistic."""
    row, var, x = entries(c, form, target_sum, log1p)
    x = x.astype(np.float64)
    n_vars = extent(c.gene_map)
    cols = []
    with np.errstate(over="ignore"):  # scaled counts without log1p overflow expm1, as they should
        e = np.expm1(x)
        # One sparse row per entry, so that duplicate (cell, var) pairs stay separate entries.
        for w in (x, x * x, e, e * e, np.ones_like(x)):
            m = sp.csr_matrix((w, (np.arange(x.size), var)), shape=(x.size, n_vars))
            cols.append(np.asarray(m.sum(axis=0)).ravel())
    return np.stack(cols, axis=1)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("target_sum, log1p", TRANSFORMS)
def test_gene_stats_accumulates_over_chunks(big_chunk, form, target_sum, log1p):
    c = big_chunk
    out = np.zeros((extent(c.gene_map), 5))
    for _ in range(2):  # adds into out: two calls give twice the sums
        mirel.gene_stats(*c.args(form, target_sum, log1p), out)
    ref = 2 * stats_reference(c, form, target_sum, log1p)
    # Column 4 counts entries exactly; the sums differ from numpy's only in summation order.
    np.testing.assert_array_equal(out[:, 4], ref[:, 4])
    np.testing.assert_allclose(out, ref, rtol=1e-12, equal_nan=True)
    assert np.isnan(out[:, 0]).any()  # a NaN value poisons its var's sums


@settings(max_examples=50, deadline=None)
@given(c=small_chunks(), transform=st.sampled_from(TRANSFORMS), form=st.sampled_from(FORMS))
def test_any_valid_chunk(c, transform, form):
    """Small chunks of every shape: materialize gives the kept entries, gene_stats their sums."""
    target_sum, log1p = transform
    row, var, value = mirel.materialize(*c.args(form, target_sum, log1p))
    r_row, r_var, r_value = kept_entries(c, target_sum, log1p)
    np.testing.assert_array_equal(row, r_row)
    np.testing.assert_array_equal(var, r_var)
    assert_values_match(value, r_value, log1p)
    out = np.zeros((extent(c.gene_map), 5))
    mirel.gene_stats(*c.args(form, target_sum, log1p), out)
    np.testing.assert_allclose(out, stats_reference(c, form, target_sum, log1p), rtol=1e-12)


def long_cells(kind: str):
    """Cells of about 300 entries, long enough that a cell's small counts are transformed once
    and looked up, and that its total is summed as integers while the values are counts."""
    c = make_chunk(np.random.default_rng(11), n_cells=40, n_genes=900, per_cell=300)
    v = c.values
    pick = np.random.default_rng(12).random(v.size) < 0.05
    if kind == "large counts":  # beyond the lookup table and beyond exact float32 integers
        v[pick] = np.resize(np.float32([63, 64, 65, 1000, 2**24, 2**24 + 2, 3e9, 3e38]), pick.sum())
    elif kind == "fractions":  # a few cells hold non-integer values
        v[pick & (c.cells % 3 == 0)] += np.float32(0.5)
    elif kind == "negative":
        v[pick] = -v[pick] - 1
    elif kind == "nan":
        v[pick & (c.cells % 4 == 0)] = np.nan
    elif kind == "negative zero":
        v[v == 0] = -0.0
    elif kind == "identity map":  # every gene its own var; genes beyond the map still dropped
        c.gene_map[:] = np.arange(c.gene_map.size)
    return c


LONG_KINDS = ["counts", "large counts", "fractions", "negative", "nan", "negative zero", "identity map"]


@pytest.mark.parametrize("kind", LONG_KINDS)
@pytest.mark.parametrize("target_sum, log1p", TRANSFORMS)
def test_long_cells(kind, target_sum, log1p):
    c = long_cells(kind)
    for form in FORMS:
        row, var, value = mirel.materialize(*c.args(form, target_sum, log1p))
        with np.errstate(all="ignore"):  # log1p of negative values, expm1 of large ones
            r_row, r_var, r_value = kept_entries(c, target_sum, log1p)
            ref = stats_reference(c, form, target_sum, log1p)
        np.testing.assert_array_equal(var, r_var)
        assert_values_match(value, r_value, log1p)
        out = np.zeros((extent(c.gene_map), 5))
        mirel.gene_stats(*c.args(form, target_sum, log1p), out)
        np.testing.assert_array_equal(out[:, 4], ref[:, 4])
        np.testing.assert_allclose(out, ref, rtol=1e-12, equal_nan=True)


FEW_LARGE = np.arange(600, dtype=np.float32) % 50
FEW_LARGE[::37] += 1000  # a few values in each block of entries beyond the lookup
FEW_LARGE[FEW_LARGE == 0] = -0.0  # equal to the count 0, but log1p keeps its sign


@pytest.mark.parametrize("values", [np.tile(np.arange(0, 200, dtype=np.float32), 2), FEW_LARGE],
                         ids=["many large", "few large"])
def test_looked_up_counts_equal_computed_ones(values):
    """The transform of a count is the same bits whether the cell is long enough for the
    per-cell lookup or not: every value once as a long cell, then each value as its own cell."""
    n = values.size
    genes = np.arange(n, dtype=np.uint32)
    gene_map = np.arange(n, dtype=np.int32)
    for log1p in (False, True):
        long = mirel.materialize(genes, values, np.zeros(1, np.int64), gene_map, 0.0, log1p,
                                 np.zeros(n, np.uint32), None, 0)[2]
        single = mirel.materialize(genes, values, np.zeros(n, np.int64), gene_map, 0.0, log1p,
                                   np.arange(n, dtype=np.uint32), None, 0)[2]
        np.testing.assert_array_equal(long.view(np.uint32), single.view(np.uint32))
        long_stats, single_stats = np.zeros((n, 5)), np.zeros((n, 5))
        mirel.gene_stats(genes, values, np.zeros(1, np.int64), gene_map, 0.0, log1p,
                         np.zeros(n, np.uint32), None, 0, long_stats)
        mirel.gene_stats(genes, values, np.zeros(n, np.int64), gene_map, 0.0, log1p,
                         np.arange(n, dtype=np.uint32), None, 0, single_stats)
        np.testing.assert_array_equal(long_stats, single_stats)


@pytest.mark.parametrize("per_cell", [3, 200], ids=["short cells", "long cells"])
def test_entry_counts_beyond_small_counters(per_cell):
    """A var stored in every one of 3000 cells of one part counts every entry."""
    n_cells = 3000 if per_cell == 3 else 300
    genes = np.tile(np.arange(per_cell, dtype=np.uint32), n_cells)
    cells = np.repeat(np.arange(n_cells, dtype=np.uint32), per_cell)
    gene_map = np.zeros(per_cell, np.int32)  # every gene to var 0
    out = np.zeros((1, 5))
    mirel.gene_stats(genes, np.ones(genes.size, np.float32), np.arange(n_cells, dtype=np.int64), gene_map, 0.0,
                     True, cells, None, 0, out)
    x = np.float64(np.log1p(np.float32(1)))
    np.testing.assert_array_equal(out[0, 4], genes.size)
    np.testing.assert_allclose(out[0, :4], genes.size * np.array([x, x * x, np.expm1(x), np.expm1(x) ** 2]),
                               rtol=1e-12)


def test_gene_stats_scipy_mean_and_variance():
    """Means and variances over all cells (unstored entries are zeros) from the five sums."""
    rng = np.random.default_rng(3)
    n_cells, n_genes = 400, 50
    x = sp.random(n_cells, n_genes, density=0.2, format="csr", random_state=4, dtype=np.float32,
                  data_rvs=lambda k: rng.integers(1, 20, k).astype(np.float32))
    x.sort_indices()
    cell_map = np.arange(n_cells, dtype=np.int64)
    gene_map = np.arange(n_genes, dtype=np.int32)
    out = np.zeros((n_genes, 5))
    for lo in range(0, n_cells, 150):  # streamed in chunks
        hi = min(lo + 150, n_cells)
        mirel.gene_stats(x.indices[x.indptr[lo]:x.indptr[hi]].astype(np.uint32),
                         x.data[x.indptr[lo]:x.indptr[hi]], cell_map, gene_map, 1e4, True, None,
                         x.indptr[lo:hi + 1].astype(np.int64), lo, out)
    norm = sp.diags(1e4 / np.asarray(x.sum(axis=1), np.float64).ravel()) @ x.astype(np.float64)
    logn = norm.astype(np.float32).log1p().astype(np.float64)
    mean = np.asarray(logn.mean(axis=0)).ravel()
    var = np.asarray(logn.multiply(logn).mean(axis=0)).ravel() - mean**2
    np.testing.assert_allclose(out[:, 0] / n_cells, mean, rtol=1e-6)
    np.testing.assert_allclose(out[:, 1] / n_cells - (out[:, 0] / n_cells) ** 2, var, rtol=1e-5)
    np.testing.assert_array_equal(out[:, 4], np.diff(x.tocsc().indptr))


def test_gene_stats_small_cases():
    gene_map = np.array([0, -1, 1], np.int32)  # gene 1 dropped
    cell_map = np.array([0, 1], np.int64)
    out = np.zeros((2, 5))
    # Cell 0: stored zero of var 0 and value 3 of var 1 (log1p, no scaling); cell 1 dropped gene.
    mirel.gene_stats(np.array([0, 2, 1], np.uint32), np.array([0, 3, 5], np.float32), cell_map, gene_map,
                     0.0, True, np.array([0, 0, 1], np.uint32), None, 0, out)
    x = np.float64(np.log1p(np.float32(3)))
    np.testing.assert_array_equal(out[0], [0, 0, 0, 0, 1])
    np.testing.assert_array_equal(out[1], [x, x * x, np.expm1(x), np.expm1(x) ** 2, 1])
    assert out[1, 2] != 3.0  # expm1 of the float32 x, not the stored 3


def test_all_entries_dropped():
    c = make_chunk(np.random.default_rng(5))
    c.gene_map[:] = -1
    c.gene_map[0] = 4  # n_vars = 5, but the one kept gene has no entries
    c.genes[c.genes == 0] = 1
    for form in FORMS:
        out = np.zeros((5, 5))
        mirel.gene_stats(*c.args(form, 1e4, True), out)
        assert not out.any()
        res = mirel.materialize(*c.args(form))
        assert [a.size for a in res] == [0, 0, 0]
        assert [a.dtype for a in res] == [np.uint32, np.uint32, np.float32]


def test_materialize_result_owns_its_buffer(chunk):
    row, var, value = mirel.materialize(*chunk.args("coo"))
    for a in (row, var, value):
        assert a.base is not None and not isinstance(a.base, np.ndarray)  # adopted, not copied
        assert a.flags.c_contiguous and a.flags.writeable


@pytest.mark.parametrize("shape, ok", [((30, 5), True), ((150,), True), ((5, 30), True), ((151,), False),
                                       ((30, 4), False), ((0,), False)])
def test_gene_stats_out_size(chunk, shape, ok):
    assert extent(chunk.gene_map) == 30
    out = np.zeros(shape)
    if ok:
        mirel.gene_stats(*chunk.args("coo"), out)
        assert out.reshape(30, 5)[:, 4].sum() == kept_entries(chunk)[0].size
    else:
        with pytest.raises(ValueError, match=r"^out must be \(n_vars, 5\)$"):
            mirel.gene_stats(*chunk.args("coo"), out)
        assert not out.any()


def test_gene_stats_check_order(chunk):
    # Chunk checks come before the out checks; contiguity of out before its size.
    args = list(chunk.args("coo"))
    args[6] = args[6][::-1].copy()
    with pytest.raises(ValueError, match="^chunk must be sorted by cell$"):
        mirel.gene_stats(*args, np.zeros(3))
    with pytest.raises(ValueError, match="^out must be C-contiguous$"):
        mirel.gene_stats(*chunk.args("coo"), np.zeros(302)[::2])
    with pytest.raises(TypeError, match="^argument 'out': "):
        mirel.gene_stats(*chunk.args("coo"), np.zeros((30, 5), np.float32))


def test_thread_count_independence():
    """materialize is the same on one core and on all; gene_stats's entry counts too."""
    code = """
        import numpy as np, mirel
        from chunk_data import extent, make_chunk
        c = make_chunk(np.random.default_rng(7), n_cells=5000, n_genes=500, per_cell=25)
        out = np.zeros((extent(c.gene_map), 5))
        mirel.gene_stats(*c.args("csr", 1e4, True), out)
        result = [a.tobytes() for a in mirel.materialize(*c.args("csr", 1e4, True))] + [out[:, 4].tobytes()]
    """
    one = run_pinned(code, {min(all_cpus())})
    every = run_pinned(code, None)
    assert one == every


SPECIAL = np.array([0.0, -0.0, 1e-30, -1e-30, 1e-8, 0.5, 3.0, 1e4, 3e38, np.inf, -0.5, -1.0, -2.0, -np.inf, np.nan,
                    700.0, 709.78, 709.8, 800.0, -30.0, -50.0], np.float32)


@pytest.mark.parametrize("log1p", [False, True])
def test_transform_special_values(log1p):
    """The vectorised log1p (float32) and expm1 (float64) against numpy on values across their
    range, special values included: log1p within 1 ulp of the float64 value rounded, expm1 to
    a few ulp, infinities and NaN where numpy has them."""
    n = SPECIAL.size
    genes = np.arange(n, dtype=np.uint32)
    args = (genes, SPECIAL, np.zeros(1, np.int64), np.arange(n, dtype=np.int32), 0.0, log1p,
            np.zeros(n, np.uint32), None, 0)
    _, _, x = mirel.materialize(*args)
    with np.errstate(all="ignore"):
        ref = np.log1p(SPECIAL.astype(np.float64)).astype(np.float32) if log1p else SPECIAL
        finite = np.isfinite(ref)
        np.testing.assert_array_equal(x[~finite], ref[~finite])
        np.testing.assert_array_max_ulp(x[finite], ref[finite], maxulp=1)
        out = np.zeros((n, 5))
        mirel.gene_stats(*args, out)
        e = np.expm1(x.astype(np.float64))
    finite = np.isfinite(e)
    np.testing.assert_array_equal(out[~finite, 2], e[~finite])
    np.testing.assert_allclose(out[finite, 2], e[finite], rtol=1e-15, atol=0)

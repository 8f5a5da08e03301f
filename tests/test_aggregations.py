"""Group sums, pseudobulk totals, weighted row sums and gene blocks against scipy/numpy."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

import mirel
from chunk_data import NO_GROUP, entries, extent, group_totals, make_chunk
from helpers import all_cpus, run_pinned

N_GROUPS = 4
FORMS = ["coo", "csr"]
TRANSFORMS = [(0.0, False), (1e4, True)]


def groups_for(c, rng):
    """Group ids for every row, some rows in no group, and extra valid ids beyond n_rows."""
    n_rows = extent(c.cell_map)
    g = rng.integers(0, N_GROUPS, n_rows + 5).astype(np.uint32)
    g[rng.random(g.size) < 0.2] = NO_GROUP
    return g


@pytest.fixture(scope="module", params=["unordered", "ordered"])
def chunk(request):
    # About 50 000 entries over several parts, with NaN values and stored zeros; in "ordered"
    # every cell's vars ascend, as from a sorted CSR matrix.
    return make_chunk(np.random.default_rng(11), n_cells=2500, n_genes=300, per_cell=20, nan=True,
                      ordered=request.param == "ordered")


@pytest.fixture(scope="module")
def group_of_row(chunk):
    return groups_for(chunk, np.random.default_rng(12))


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("target_sum, log1p", TRANSFORMS)
def test_group_gene_totals_is_an_indicator_product(chunk, group_of_row, form, target_sum, log1p):
    n_rows, n_vars = extent(chunk.cell_map), extent(chunk.gene_map)
    total = np.zeros((N_GROUPS, n_vars))
    mirel.group_gene_totals(*chunk.args(form, target_sum, log1p), group_of_row, total)
    row, var, x = entries(chunk, form, target_sum, log1p)
    # A stored NaN reaches only the (group, var) cells it is multiplied into, as in the kernel.
    ref = group_totals(group_of_row, N_GROUPS, row, var, x, n_rows, n_vars)
    assert np.isnan(ref).any()
    np.testing.assert_allclose(total, ref, rtol=1e-12, atol=1e-9, equal_nan=True)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("target_sum, log1p", TRANSFORMS)
@pytest.mark.parametrize("with_clip", [False, True])
def test_group_gene_sums(chunk, group_of_row, form, target_sum, log1p, with_clip):
    n_vars = extent(chunk.gene_map)
    rng = np.random.default_rng(13)
    clip = None
    if with_clip:
        clip = rng.uniform(0.5, 4.0, (N_GROUPS, n_vars))
        clip[rng.random(clip.shape) < 0.2] = np.nan  # NaN clip: no clipping
    out = [np.zeros((N_GROUPS, n_vars)) for _ in range(3)]
    for _ in range(2):  # adds into the tables
        mirel.group_gene_sums(*chunk.args(form, target_sum, log1p), group_of_row, *out, clip)

    row, var, x = entries(chunk, form, target_sum, log1p)
    g = group_of_row[row]
    keep = g != NO_GROUP
    g, var, x = g[keep], var[keep], x[keep].astype(np.float64)
    if with_clip:
        x = np.fmin(x, clip[g, var])  # a NaN value takes the clip; a NaN clip keeps the value
    # One dense (group, var) table per statistic; duplicates add up.
    ref = [sp.coo_matrix((w, (g, var)), shape=(N_GROUPS, n_vars)).toarray() for w in (x, x * x, np.ones_like(x))]
    np.testing.assert_array_equal(out[2], 2 * ref[2])  # stored zeros and NaNs counted
    for got, want in zip(out, ref):
        np.testing.assert_allclose(got, 2 * want, rtol=1e-12, equal_nan=True)
    assert np.isnan(ref[0]).any() and not np.isnan(ref[0]).all()  # the data exercises NaN values


def test_clip_and_no_group_rows():
    # Var 0 of group 0: values 1, 5 (clip 2) in row 0; row 1 is in no group; var 1 has a NaN
    # clip and var 2 a NaN value with clip 2.
    genes = np.array([0, 0, 1, 2, 0], np.uint32)
    values = np.array([1, 5, 7, np.nan, 9], np.float32)
    cells = np.array([0, 0, 0, 0, 1], np.uint32)
    cell_map = np.array([0, 1], np.int64)
    gene_map = np.array([0, 1, 2], np.int32)
    group_of_row = np.array([0, NO_GROUP], np.uint32)
    clip = np.array([[2.0, np.nan, 2.0]])
    s, q, n = (np.zeros((1, 3)) for _ in range(3))
    mirel.group_gene_sums(genes, values, cell_map, gene_map, 0.0, False, cells, None, 0, group_of_row, s, q, n,
                          clip)
    np.testing.assert_array_equal(s, [[3, 7, 2]])
    np.testing.assert_array_equal(q, [[5, 49, 4]])
    np.testing.assert_array_equal(n, [[2, 1, 1]])


def test_one_heavy_var_and_empty_vars():
    """Var blocks balanced by entry count: one var holding most entries, vars without any."""
    rng = np.random.default_rng(14)
    c = make_chunk(rng, n_cells=3000, n_genes=200, per_cell=15)
    c.genes[rng.random(c.genes.size) < 0.7] = 3
    c.gene_map[3] = 50
    c.gene_map[c.gene_map == 49] = -1
    groups = groups_for(c, rng)
    n_rows, n_vars = extent(c.cell_map), extent(c.gene_map)
    total = np.zeros((N_GROUPS, n_vars))
    mirel.group_gene_totals(*c.args("csr"), groups, total)
    row, var, x = entries(c, "csr")
    ref = group_totals(groups, N_GROUPS, row, var, x, n_rows, n_vars)
    np.testing.assert_allclose(total, ref, rtol=1e-12)
    assert not total[:, 49].any() and total[:, 50].sum() > total.sum() / 2


@pytest.mark.parametrize("target_sum, log1p", [(0.0, False), (1e4, True)])
def test_unsorted_cells_under_an_ascending_map(target_sum, log1p):
    """A gene map that keeps the genes' order, but some cells store their genes out of order:
    those cells' entries of a var range are not one run of positions."""
    rng = np.random.default_rng(15)
    c = make_chunk(rng, n_cells=3000, n_genes=400, per_cell=20, ordered=True)
    starts = np.flatnonzero(np.diff(c.cells.astype(np.int64), prepend=-1))
    for a, b in zip(starts[::7], np.append(starts, c.cells.size)[1::7]):  # every 7th cell reversed
        c.genes[a:b] = c.genes[a:b][::-1].copy()
        c.values[a:b] = c.values[a:b][::-1].copy()
    groups = groups_for(c, rng)
    n_rows, n_vars = extent(c.cell_map), extent(c.gene_map)
    total = np.zeros((N_GROUPS, n_vars))
    mirel.group_gene_totals(*c.args("csr", target_sum, log1p), groups, total)
    row, var, x = entries(c, "csr", target_sum, log1p)
    ref = group_totals(groups, N_GROUPS, row, var, x, n_rows, n_vars)
    np.testing.assert_allclose(total, ref, rtol=1e-12)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("target_sum, log1p", TRANSFORMS)
def test_weighted_row_sums(chunk, form, target_sum, log1p):
    n_rows, n_vars = extent(chunk.cell_map), extent(chunk.gene_map)
    w = np.random.default_rng(15).normal(size=n_vars)
    out = np.full(n_rows + 3, 0.5)  # longer than n_rows: the extra rows stay as they are
    mirel.weighted_row_sums(*chunk.args(form, target_sum, log1p), w, out)
    row, var, x = entries(chunk, form, target_sum, log1p)
    ref = sp.csr_matrix((x.astype(np.float64), (row, var)), shape=(n_rows, n_vars)) @ w
    # scipy sums duplicate (row, var) pairs before weighting; NaN rows must agree as NaN
    np.testing.assert_allclose(out[:n_rows], 0.5 + ref, rtol=1e-10, atol=1e-9, equal_nan=True)
    np.testing.assert_array_equal(out[n_rows:], 0.5)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("lo, hi", [(0, 1000), (3, 40), (17, 18), (40, 3), (5, 5)])
def test_collect_gene_block(chunk, group_of_row, form, lo, hi):
    var_lo, value, group = mirel.collect_gene_block(*chunk.args(form, 1e4, True), group_of_row, lo, hi)
    row, var, x = entries(chunk, form, 1e4, True)
    g = group_of_row[row]
    # value != 0 keeps NaN; the entries stay in chunk order.
    keep = (g != NO_GROUP) & (var >= lo) & (var < hi) & (x != 0)
    assert (var_lo.dtype, value.dtype, group.dtype) == (np.uint32, np.float32, np.uint32)
    np.testing.assert_array_equal(var_lo, var[keep] - lo)
    np.testing.assert_array_equal(value, x[keep])
    np.testing.assert_array_equal(group, g[keep])
    if lo >= hi:
        assert value.size == 0


def test_collect_gene_block_small():
    # var 3 value 7 in a cell of group 1 -> (1, 7.0, 1); a stored zero and a var outside dropped.
    genes = np.array([3, 4, 1], np.uint32)
    values = np.array([7, 0, 2], np.float32)
    res = mirel.collect_gene_block(genes, values, np.array([0], np.int64), np.arange(5, dtype=np.int32), 0.0,
                                   False, np.zeros(3, np.uint32), None, 0, np.array([1, 99], np.uint32), 2, 5)
    assert [a.tolist() for a in res] == [[1], [7.0], [1]]


# ---- checks and their order ----------------------------------------------------------------

def small():
    """A valid chunk: 3 rows, 4 vars, outputs for 2 groups."""
    genes = np.array([0, 1, 2, 3, 1], np.uint32)
    values = np.ones(5, np.float32)
    cells = np.array([0, 0, 1, 2, 2], np.uint32)
    chunk = [genes, values, np.arange(3, dtype=np.int64), np.arange(4, dtype=np.int32), 0.0, False, cells, None, 0]
    return chunk, np.array([0, 1, NO_GROUP], np.uint32)


def noncontig(shape):
    return np.zeros(shape[:-1] + (2 * shape[-1],))[..., ::2]


SHAPE = "sum, sumsq, nnz must be (n_groups, n_vars); group_of_row (n_rows,)"
SUMS_CASES = [
    ("sum one-dimensional", dict(sum=np.zeros(8)), SHAPE),
    ("sum wrong n_vars", dict(sum=np.zeros((2, 5)), sumsq=np.zeros((2, 5)), nnz=np.zeros((2, 5))), SHAPE),
    ("sumsq other shape", dict(sumsq=np.zeros((3, 4))), SHAPE),
    ("nnz flat", dict(nnz=np.zeros(8)), SHAPE),
    ("group_of_row short", dict(group_of_row=np.zeros(2, np.uint32)), SHAPE),
    ("group id beyond n_rows", dict(group_of_row=np.array([0, 1, 0, 2], np.uint32)), "group id out of range"),
    ("clip size", dict(clip=np.zeros(9)), "clip must be (n_groups, n_vars)"),
    ("clip strided", dict(clip=noncontig((2, 4))), "clip must be C-contiguous"),
    ("group_of_row strided", dict(group_of_row=np.zeros(6, np.uint32)[::2]), "group_of_row must be C-contiguous"),
    ("sum strided", dict(sum=noncontig((2, 4))), "sum must be C-contiguous"),
    ("nnz strided", dict(nnz=noncontig((2, 4))), "nnz must be C-contiguous"),
    # order: contiguity of group_of_row, shapes, group ids, clip, output contiguity
    ("strided before shape", dict(group_of_row=np.zeros(4, np.uint32)[::2], sum=np.zeros(8)),
     "group_of_row must be C-contiguous"),
    ("shape before ids", dict(group_of_row=np.array([5, 0, 0], np.uint32), nnz=np.zeros(8)), SHAPE),
    ("ids before clip", dict(group_of_row=np.array([5, 0, 0], np.uint32), clip=np.zeros(3)),
     "group id out of range"),
    ("clip before outputs", dict(clip=np.zeros(3), sumsq=noncontig((2, 4))), "clip must be (n_groups, n_vars)"),
    ("chunk before all", dict(cells=np.array([0, 0, 2, 1, 2], np.uint32), sum=np.zeros(8)),
     "chunk must be sorted by cell"),
]


@pytest.mark.parametrize("case, change, message", SUMS_CASES, ids=[c[0] for c in SUMS_CASES])
def test_group_gene_sums_checks(case, change, message):
    chunk, group_of_row = small()
    if "cells" in change:
        chunk[6] = change["cells"]
    args = dict(group_of_row=group_of_row, sum=np.zeros((2, 4)), sumsq=np.zeros((2, 4)), nnz=np.zeros((2, 4)),
                clip=None)
    args.update({k: v for k, v in change.items() if k != "cells"})
    with pytest.raises(ValueError) as e:
        mirel.group_gene_sums(*chunk, **args)
    assert str(e.value) == message
    assert not any(np.any(args[k]) for k in ("sum", "sumsq", "nnz"))


TOTAL_SHAPE = "sum must be (n_groups, n_vars); group_of_row (n_rows,)"
TOTALS_CASES = [
    ("sum one-dimensional", dict(sum=np.zeros(8)), TOTAL_SHAPE),
    ("sum wrong n_vars", dict(sum=np.zeros((2, 3))), TOTAL_SHAPE),
    ("group_of_row short", dict(group_of_row=np.zeros(2, np.uint32)), TOTAL_SHAPE),
    ("group id", dict(group_of_row=np.array([0, 2, 0], np.uint32)), "group id out of range"),
    ("sum strided", dict(sum=noncontig((2, 4))), "sum must be C-contiguous"),
    ("group_of_row strided", dict(group_of_row=np.zeros(6, np.uint32)[::2]), "group_of_row must be C-contiguous"),
    ("shape before ids", dict(group_of_row=np.array([7, 0, 0], np.uint32), sum=np.zeros((2, 3))), TOTAL_SHAPE),
    ("ids before contiguity", dict(group_of_row=np.array([7, 0, 0], np.uint32), sum=noncontig((2, 4))),
     "group id out of range"),
]


@pytest.mark.parametrize("case, change, message", TOTALS_CASES, ids=[c[0] for c in TOTALS_CASES])
def test_group_gene_totals_checks(case, change, message):
    chunk, group_of_row = small()
    args = dict(group_of_row=group_of_row, sum=np.zeros((2, 4)))
    args.update(change)
    with pytest.raises(ValueError) as e:
        mirel.group_gene_totals(*chunk, **args)
    assert str(e.value) == message
    assert not np.any(args["sum"])


WEIGHTED = "w must be (n_vars,), out (n_rows,)"
WEIGHTED_CASES = [
    ("w too long", dict(w=np.ones(5)), WEIGHTED),
    ("out too short", dict(out=np.zeros(2)), WEIGHTED),
    ("w strided", dict(w=np.ones(8)[::2]), "w must be C-contiguous"),
    ("out strided", dict(out=np.zeros(6)[::2]), "out must be C-contiguous"),
    ("w before out", dict(w=np.ones(8)[::2], out=np.zeros(6)[::2]), "w must be C-contiguous"),
    ("contiguity before sizes", dict(w=np.ones(5), out=np.zeros(6)[::2]), "out must be C-contiguous"),
]


@pytest.mark.parametrize("case, change, message", WEIGHTED_CASES, ids=[c[0] for c in WEIGHTED_CASES])
def test_weighted_row_sums_checks(case, change, message):
    chunk, _ = small()
    args = dict(w=np.ones(4), out=np.zeros(3))
    args.update(change)
    with pytest.raises(ValueError) as e:
        mirel.weighted_row_sums(*chunk, **args)
    assert str(e.value) == message
    assert not np.any(args["out"])


def test_collect_gene_block_checks():
    chunk, _ = small()
    with pytest.raises(ValueError, match="^group_of_row too short$"):
        mirel.collect_gene_block(*chunk, np.zeros(2, np.uint32), 0, 4)
    with pytest.raises(ValueError, match="^group_of_row must be C-contiguous$"):
        mirel.collect_gene_block(*chunk, np.zeros(8, np.uint32)[::2], 0, 4)
    # Group ids are not tested: any id other than the no-group value is passed through.
    _, _, group = mirel.collect_gene_block(*chunk, np.array([7, 0, 9, 123456], np.uint32), 0, 4)
    assert group.tolist() == [7, 7, 0, 9, 9]


@pytest.mark.parametrize("ordered", [False, True])
def test_thread_count_independence(ordered):
    """Bytes of the results on one core and on all, on a chunk whose parts and var blocks both
    depend on the thread count."""
    code = """
        import numpy as np, mirel
        from chunk_data import extent, make_chunk
        rng = np.random.default_rng(21)
        c = make_chunk(rng, n_cells=6000, n_genes=600, per_cell=25, nan=True, ordered={ordered})
        n_rows, n_vars = extent(c.cell_map), extent(c.gene_map)
        g = rng.integers(0, 5, n_rows).astype(np.uint32)
        g[rng.random(n_rows) < 0.1] = 0xFFFFFFFF
        args = c.args("csr", 1e4, True)
        clip = rng.uniform(0, 3, (5, n_vars))
        sums = [np.zeros((5, n_vars)) for _ in range(3)]
        mirel.group_gene_sums(*args, g, *sums, clip)
        total = np.zeros((5, n_vars))
        mirel.group_gene_totals(*c.args("coo"), g, total)
        out = np.zeros(n_rows)
        mirel.weighted_row_sums(*args, rng.normal(size=n_vars), out)
        block = mirel.collect_gene_block(*args, g, 10, 200)
        result = [a.tobytes() for a in [*sums, total, out, *block]]
    """.format(ordered=ordered)
    assert run_pinned(code, {min(all_cpus())}) == run_pinned(code, None)

"""The chunk of the count matrix (validation, layouts, per-cell transform) and `qc`."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import mirel
from chunk_data import extent, kept_entries, make_chunk, small_chunks
from helpers import all_cpus, run_pinned

U32, I64, I32, F32 = np.uint32, np.int64, np.int32, np.float32


def outputs(n_rows, n_vars):
    return dict(
        cell_total=np.zeros(n_rows),
        cell_ngenes=np.zeros(n_rows, U32),
        cell_flag=np.zeros(n_rows),
        gene_ncells=np.zeros(n_vars, U32),
        gene_total=np.zeros(n_vars),
    )


def run_qc(genes, values, cell_map, gene_map, *, cells=None, indptr=None, first_cell=0, flag=None,
           target_sum=0.0, log1p=False):
    n_rows, n_vars = extent(cell_map), extent(gene_map)
    out = outputs(n_rows, n_vars)
    flag = np.zeros(n_vars, bool) if flag is None else flag
    mirel.qc(np.asarray(genes, U32), np.asarray(values, F32), cell_map, gene_map, target_sum, log1p,
             None if cells is None else np.asarray(cells, U32), None if indptr is None else np.asarray(indptr, I64),
             first_cell, flag, **out)
    return out


def reference(c, flag, target_sum=0.0, log1p=False):
    """qc's totals written plainly with numpy / scipy.sparse over the chunk's kept entries."""
    row, var, x = kept_entries(c, target_sum, log1p)
    nz = x != 0
    n_rows, n_vars = extent(c.cell_map), extent(c.gene_map)
    by_row = sp.csr_matrix((x[nz].astype(float), (row[nz], var[nz])), shape=(n_rows, n_vars))
    ones = sp.csr_matrix((np.ones(nz.sum()), (row[nz], var[nz])), shape=(n_rows, n_vars))
    return dict(
        cell_total=np.asarray(by_row.sum(axis=1)).ravel(),
        cell_ngenes=np.asarray(ones.sum(axis=1)).ravel(),
        cell_flag=np.asarray(by_row[:, flag].sum(axis=1)).ravel(),
        gene_ncells=np.asarray(ones.sum(axis=0)).ravel(),
        gene_total=np.asarray(by_row.sum(axis=0)).ravel(),
    )


def assert_matches(got, want, rtol=1e-10):
    for key in want:
        np.testing.assert_allclose(got[key], want[key], rtol=rtol, atol=1e-9, err_msg=key)


class TestQcAgainstScipy:
    @pytest.mark.parametrize("layout", ["csr", "coo"])
    @pytest.mark.parametrize("target_sum, log1p", [(0.0, False), (1e4, False), (1e4, True), (0.0, True)])
    def test_random_chunks(self, layout, target_sum, log1p):
        rng = np.random.default_rng(7)
        # Cells from 3 on, some dropped or sharing a row; genes merged, dropped or beyond the map.
        c = make_chunk(rng, n_cells=300, n_genes=200, per_cell=20, first_cell=3)
        flag = rng.random(extent(c.gene_map)) < 0.3
        # In CSR the row pointers are a slice of a larger matrix's: only differences count.
        out = outputs(extent(c.cell_map), flag.size)
        mirel.qc(*c.args(layout, target_sum, log1p), flag, **out)
        # numpy's float32 log1p may differ from the C library's in the last bit.
        rtol = 1e-6 if log1p else 1e-10
        assert_matches(out, reference(c, flag, target_sum, log1p), rtol)

    def test_streaming_chunks_add_up_to_the_whole(self):
        rng = np.random.default_rng(3)
        c = make_chunk(rng, n_cells=400, n_genes=200, per_cell=20, first_cell=0)
        flag = np.zeros(extent(c.gene_map), bool)
        flag[::4] = True
        out = outputs(extent(c.cell_map), flag.size)
        for lo in range(0, 400, 70):
            mirel.qc(*c.part(lo, min(lo + 70, 400)).args("csr"), flag, **out)
        assert_matches(out, reference(c, flag))


class TestTransform:
    def test_target_sum_scales_each_cell_and_log1p_is_float32(self):
        # A cell with kept values [1, 3] and a third entry on a dropped gene.
        kw = dict(cells=[0, 0, 0], target_sum=1e4)
        gene_map = np.array([0, 1, -1], I32)
        out = run_qc([0, 1, 2], [1, 3, 6], np.zeros(1, I64), gene_map, **kw)
        np.testing.assert_array_equal(out["gene_total"], [2500, 7500])
        out = run_qc([0, 1, 2], [1, 3, 6], np.zeros(1, I64), gene_map, log1p=True, **kw)
        np.testing.assert_array_equal(out["gene_total"], [np.log1p(F32(2500)), np.log1p(F32(7500))])

    def test_all_zero_cell_is_not_divided(self):
        out = run_qc([0, 1], [0, 0], np.zeros(1, I64), np.arange(2, dtype=I32), cells=[0, 0], target_sum=1e4)
        assert not np.isnan(out["cell_total"]).any()
        np.testing.assert_array_equal(out["cell_ngenes"], [0])

    def test_stored_zero_does_not_count_but_nan_does(self):
        out = run_qc([0, 1, 2], [0, np.nan, 2], np.zeros(1, I64), np.arange(3, dtype=I32), cells=[0, 0, 0],
                     flag=np.array([False, False, True]))
        np.testing.assert_array_equal(out["cell_ngenes"], [2])
        np.testing.assert_array_equal(out["gene_ncells"], [0, 1, 1])
        assert np.isnan(out["cell_total"][0]) and out["cell_flag"][0] == 2
        np.testing.assert_array_equal(out["gene_total"][[0, 2]], [0, 2])


class TestLayouts:
    def test_indptr_slice_with_empty_cell_and_first_cell(self):
        cell_map = np.array([-1] * 10 + [0, 1, 2], I64)
        out = run_qc([0, 1, 1, 1], [1, 2, 4, 8], cell_map, np.arange(2, dtype=I32), indptr=[5, 7, 7, 9],
                     first_cell=10)
        np.testing.assert_array_equal(out["cell_total"], [3, 0, 12])

    @pytest.mark.parametrize("chunk", [dict(indptr=[4]), dict(cells=[])])
    def test_empty_chunks_add_nothing(self, chunk):
        out = run_qc([], [], np.arange(2, dtype=I64), np.arange(2, dtype=I32), **chunk)
        assert all(not v.any() for v in out.values())

    def test_first_cell_is_ignored_in_coo(self):
        a = run_qc([0, 1], [1, 2], np.arange(2, dtype=I64), np.arange(2, dtype=I32), cells=[0, 1], first_cell=0)
        b = run_qc([0, 1], [1, 2], np.arange(2, dtype=I64), np.arange(2, dtype=I32), cells=[0, 1], first_cell=7)
        np.testing.assert_array_equal(a["cell_total"], b["cell_total"])

    def test_ids_at_the_map_ends_are_dropped(self):
        # Cell 2 and gene 2 are one past their maps.
        out = run_qc([0, 2, 1], [1, 5, 2], np.arange(2, dtype=I64), np.arange(2, dtype=I32), cells=[0, 0, 2])
        np.testing.assert_array_equal(out["cell_total"], [1, 0])
        np.testing.assert_array_equal(out["gene_total"], [1, 0])

    def test_cells_sharing_a_row_add_up(self):
        out = run_qc([0, 0, 0], [1, 2, 4], np.array([0, 0, 1], I64), np.zeros(1, I32), cells=[0, 1, 2])
        np.testing.assert_array_equal(out["cell_total"], [3, 4])
        np.testing.assert_array_equal(out["cell_ngenes"], [2, 1])

    def test_csr_near_the_top_of_the_id_range_does_not_wrap(self):
        # first_cell + i passes 2**32 - 1; those cells are beyond any map and must not alias cell 0.
        out = run_qc([0, 0], [1, 2], np.zeros(1, I64), np.zeros(1, I32), indptr=[0, 1, 2], first_cell=2**32 - 1)
        np.testing.assert_array_equal(out["cell_total"], [0])


def valid():
    return dict(genes=np.array([0, 1], U32), values=np.array([1, 2], F32), cell_map=np.arange(2, dtype=I64),
                gene_map=np.arange(2, dtype=I32), target_sum=0.0, log1p=False, cells=np.array([0, 1], U32),
                indptr=None, first_cell=0, flag=np.zeros(2, bool), **outputs(2, 2))


def strided(a):
    return np.repeat(a, 2)[::2]


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(genes=strided(np.array([0, 1], U32))), "genes must be C-contiguous"),
        (dict(values=strided(np.array([1, 2], F32))), "values must be C-contiguous"),
        (dict(values=np.array([1], F32)), "genes, values must have equal length"),
        # Length is checked before the maps' contiguity.
        (dict(values=np.array([1], F32), cell_map=strided(np.arange(2, dtype=I64))),
         "genes, values must have equal length"),
        (dict(cell_map=strided(np.arange(2, dtype=I64))), "cell_map must be C-contiguous"),
        (dict(gene_map=strided(np.arange(2, dtype=I32))), "gene_map must be C-contiguous"),
        (dict(cells=None), "pass exactly one of cells / indptr"),
        (dict(indptr=np.array([0, 1, 2], I64)), "pass exactly one of cells / indptr"),
        (dict(cells=strided(np.array([0, 1], U32))), "cells must be C-contiguous"),
        (dict(cells=np.array([0], U32)), "cells, genes must have equal length"),
        (dict(cells=np.array([1, 0], U32)), "chunk must be sorted by cell"),
        (dict(genes=np.array([0, 1, 0, 1], U32), values=np.ones(4, F32), cells=np.array([0, 0, 2, 1], U32)),
         "chunk must be sorted by cell"),
        (dict(cells=None, indptr=strided(np.array([0, 2], I64))), "indptr must be C-contiguous"),
        (dict(cells=None, indptr=np.array([], I64)), "indptr must be non-decreasing and span the chunk"),
        (dict(cells=None, indptr=np.array([0, 2, 1], I64)), "indptr must be non-decreasing and span the chunk"),
        (dict(cells=None, indptr=np.array([0, 3], I64)), "indptr must be non-decreasing and span the chunk"),
        (dict(cells=None, indptr=np.array([-2**63, 2**63 - 1], I64)),
         "indptr must be non-decreasing and span the chunk"),
        (dict(flag=strided(np.zeros(2, bool))), "flag must be C-contiguous"),
        (dict(cell_total=strided(np.zeros(2))), "cell_total must be C-contiguous"),
        (dict(cell_ngenes=strided(np.zeros(2, U32))), "cell_ngenes must be C-contiguous"),
        (dict(cell_flag=strided(np.zeros(2))), "cell_flag must be C-contiguous"),
        (dict(gene_ncells=strided(np.zeros(2, U32))), "gene_ncells must be C-contiguous"),
        (dict(gene_total=np.zeros((2, 2)).T[0]), "gene_total must be C-contiguous"),
        (dict(flag=np.zeros(3, bool)), "output sizes do not match the maps"),
        (dict(cell_total=np.zeros(1)), "output sizes do not match the maps"),
        (dict(cell_ngenes=np.zeros(1, U32)), "output sizes do not match the maps"),
        (dict(cell_flag=np.zeros(1)), "output sizes do not match the maps"),
        (dict(gene_ncells=np.zeros(3, U32)), "output sizes do not match the maps"),
        (dict(gene_total=np.zeros(3)), "output sizes do not match the maps"),
    ],
)
def test_validation_messages_and_untouched_outputs(change, message):
    args = {**valid(), **change}
    outs = [args[k] for k in ("cell_total", "cell_ngenes", "cell_flag", "gene_ncells", "gene_total")]
    before = [o.copy() for o in outs]
    with pytest.raises(ValueError) as err:
        mirel.qc(**args)
    assert str(err.value) == message
    for o, b in zip(outs, before):
        np.testing.assert_array_equal(o, b)


def test_longer_per_cell_outputs_are_accepted():
    args = {**valid(), **outputs(2, 2), "cell_total": np.zeros(4)}
    mirel.qc(**args)
    np.testing.assert_array_equal(args["cell_total"], [1, 2, 0, 0])


def test_same_results_on_one_and_all_cpus():
    # 20000 entries: three parts on any thread count, so every output is bitwise stable;
    # 300000 entries: the partition follows the thread count, per-cell outputs do not.
    code = """
import numpy as np, mirel
rng = np.random.default_rng(11)
result = []
for nnz, n_cells in ((20000, 200), (300000, 3000)):
    per = nnz // n_cells
    genes = rng.integers(0, 1000, nnz).astype(np.uint32)
    values = rng.gamma(1.0, 3.0, nnz).astype(np.float32)
    indptr = np.arange(0, nnz + 1, per, dtype=np.int64)
    out = [np.zeros(n_cells), np.zeros(n_cells, np.uint32), np.zeros(n_cells),
           np.zeros(1000, np.uint32), np.zeros(1000)]
    mirel.qc(genes, values, np.arange(n_cells, dtype=np.int64), np.arange(1000, dtype=np.int32), 1e4, True,
             None, indptr, 0, rng.random(1000) < 0.5, *out)
    result.append([o.tobytes() for o in out])
"""
    one = run_pinned(code, {min(all_cpus())})
    many = run_pinned(code, None)
    assert one[0] == many[0]
    assert one[1][:4] == many[1][:4]
    np.testing.assert_allclose(np.frombuffer(one[1][4]), np.frombuffer(many[1][4]), rtol=1e-12)


# ---- the chunk arguments, property-based ------------------------------------------------------

PROPERTIES = settings(max_examples=50, deadline=None)


@PROPERTIES
@given(c=small_chunks(), transform=st.sampled_from([(0.0, False), (1e4, False), (1e4, True)]),
       form=st.sampled_from(["coo", "csr"]))
def test_any_valid_chunk_agrees_with_numpy(c, transform, form):
    target_sum, log1p = transform
    flag = np.arange(extent(c.gene_map)) % 2 == 0
    out = outputs(extent(c.cell_map), flag.size)
    mirel.qc(*c.args(form, target_sum, log1p), flag, **out)
    rtol = 1e-6 if log1p else 1e-10  # float32 log1p of numpy and of the C library: 1 ulp apart
    assert_matches(out, reference(c, flag, target_sum, log1p), rtol)


def assert_refused(c, chunk_args, message):
    """qc and gene_stats, which read the chunk through the same checks, raise `message` and
    leave their outputs as they were."""
    n_rows, n_vars = extent(c.cell_map), extent(c.gene_map)
    out = outputs(n_rows, n_vars)
    for v in out.values():
        v[...] = 7
    with pytest.raises(ValueError) as err:
        mirel.qc(*chunk_args, np.zeros(n_vars, bool), **out)
    assert str(err.value) == message
    assert all((v == 7).all() for v in out.values())
    stats = np.full((n_vars, 5), 7.0)
    with pytest.raises(ValueError) as err:
        mirel.gene_stats(*chunk_args, stats)
    assert str(err.value) == message
    assert (stats == 7).all()


@PROPERTIES
@given(c=small_chunks(), data=st.data())
def test_cells_out_of_order_are_refused(c, data):
    assume(np.unique(c.cells).size >= 2)
    cells = c.cells[data.draw(st.permutations(range(c.cells.size)))]
    if (np.diff(cells.astype(np.int64)) >= 0).all():
        cells = cells[::-1].copy()  # descending: out of order, as there are two distinct cells
    args = list(c.args("coo"))
    args[6] = cells
    assert_refused(c, args, "chunk must be sorted by cell")


@PROPERTIES
@given(c=small_chunks(),
       indptr=st.lists(st.one_of(st.integers(-3, 30), st.integers(-2**63, 2**63 - 1)), max_size=8))
def test_indptr_that_does_not_span_the_chunk_is_refused(c, indptr):
    steps = np.diff(np.array(indptr, object))
    assume(not (indptr and (steps >= 0).all() and indptr[-1] - indptr[0] == c.genes.size))
    args = list(c.args("csr"))
    args[7] = np.array(indptr, I64)
    assert_refused(c, args, "indptr must be non-decreasing and span the chunk")

"""Inputs a hostile or careless caller passes: sizes that would wrap, unaligned views, tiny
inputs that declare huge extents, memory shared through two owners. Each must raise its
documented exception or return the right answer, never corrupt memory or do unbounded work."""

from __future__ import annotations

import numpy as np
import pytest

import mirel
from helpers import internal_failure

U32, U64, I64, I32, F32, F64 = np.uint32, np.uint64, np.int64, np.int32, np.float32, np.float64
InternalFailure = internal_failure()


def chunk(cell_map, gene_map=(0,)):
    """A COO chunk of one entry (cell 0, gene 0, value 1) with the given maps."""
    return [np.zeros(1, U32), np.ones(1, F32), np.asarray(cell_map, I64), np.asarray(gene_map, I32), 0.0, False,
            np.zeros(1, U32), None, 0]


def unaligned(a: np.ndarray) -> np.ndarray:
    """A C-contiguous copy of `a` whose data starts one byte past an aligned address."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    view = raw[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned and view.flags.c_contiguous
    return view


class TestSizeProducts:
    def test_project_rows_times_k_does_not_wrap(self):
        # n_rows = 2^63 and k = 2: the product wraps to 0 in 64 bits, which a size-0 `out` passed.
        out = np.zeros(0, F32)
        with pytest.raises(ValueError, match=r"^out must be \(n_rows, k\)$"):
            mirel.project(*chunk([2**63 - 1]), np.zeros(1, I32), np.zeros((1, 2)), out, False, None, None, 0.0)

    @pytest.mark.parametrize("shape", [(2**33, 0), (2**32, 0)])
    def test_knn_graph_more_rows_than_uint32_ids(self, shape):
        with pytest.raises(MemoryError):
            mirel.knn_graph(np.empty(shape, F32), 3)


class TestUnaligned:
    def test_input_refused_by_name(self):
        t = unaligned(np.array([1.0, -2.0]))
        with pytest.raises(ValueError, match="^t must be aligned$"):
            mirel.t_pvalues(t, np.array([3.0, 3.0]))

    def test_output_refused_by_name(self):
        args = chunk([0])
        out = unaligned(np.zeros(5))
        with pytest.raises(ValueError, match="^out must be aligned$"):
            mirel.gene_stats(*args, out)
        np.testing.assert_array_equal(out, 0)

    def test_chunk_arrays_refused(self):
        args = chunk([0])
        args[1] = unaligned(args[1])
        with pytest.raises(ValueError, match="^values must be aligned$"):
            mirel.gene_stats(*args, np.zeros(5))


class TestTinyInputsHugeExtents:
    def test_knn_graph_zero_width(self):
        # Every distance is 0: the lowest other indices, without comparing every pair.
        idx, dist = mirel.knn_graph(np.empty((262144, 0), F32), 3)
        assert idx.shape == (262144, 3)
        np.testing.assert_array_equal(idx[:3], [[1, 2, 3], [0, 2, 3], [0, 1, 3]])
        np.testing.assert_array_equal(idx[-1], [0, 1, 2])
        assert not dist.any()

    def test_knn_query_zero_width(self):
        idx, dist = mirel.knn_query(np.empty((5, 0), F32), np.empty((4, 0), F32), 2)
        np.testing.assert_array_equal(idx, np.tile([0, 1], (4, 1)))
        assert not dist.any()

    def test_zero_width_agrees_with_the_search_on_constant_rows(self):
        # Rows of one constant value are all at distance 0 too: same answer by the general path.
        idx0, _ = mirel.knn_graph(np.empty((50, 0), F32), 4)
        idx1, _ = mirel.knn_graph(np.ones((50, 3), F32), 4, exact=True)
        np.testing.assert_array_equal(idx0, idx1)

    @pytest.mark.parametrize("fn", ["group_gene_totals", "group_gene_sums"])
    def test_group_sums_with_an_empty_table_of_many_groups(self, fn):
        # (2^28, 0) tables hold nothing: no work (or memory) per declared group.
        sums = [np.zeros((2**28, 0)) for _ in range(1 if fn == "group_gene_totals" else 3)]
        extra = [] if fn == "group_gene_totals" else [None]
        getattr(mirel, fn)(*chunk([0], [-1]), np.zeros(1, U32), *sums, *extra)


class TestAliasing:
    def test_outputs_over_one_buffer_with_two_owners(self):
        # Two arrays over one buffer made separately have different base objects; they still
        # may not both be written by one call.
        buf = bytearray(8)
        a = np.asarray(memoryview(buf)).view(F64)
        b = np.asarray(memoryview(buf)).view(F64)
        assert a.base is not b.base
        args = chunk([0])
        with pytest.raises(InternalFailure, match="overlaps"):
            mirel.qc(*args, np.zeros(1, bool), a, np.zeros(1, U32), b, np.zeros(1, U32), np.zeros(1))
        assert buf == bytearray(8)

    def test_disjoint_views_of_one_buffer_are_allowed(self):
        buf = np.zeros(4)
        args = chunk([0])
        mirel.qc(*args, np.zeros(1, bool), buf[0:1], np.zeros(1, U32), buf[1:2], np.zeros(1, U32), np.zeros(1))
        np.testing.assert_array_equal(buf, [1, 0, 0, 0])

"""The call frame: module object, argument binding and conversion, borrows, the lock."""

from __future__ import annotations

import importlib
import sys
import threading

import numpy as np
import pytest

import mirel
from helpers import internal_failure

U32, I64, I32, F32, F64 = np.uint32, np.int64, np.int32, np.float32, np.float64
InternalFailure = internal_failure()


def qc_args(n_cells=2, n_genes=3, **over):
    """Valid arguments of a small COO `qc` call, by name."""
    args = dict(
        genes=np.array([0, 1, 2, 1], U32),
        values=np.array([1, 3, 6, 2], F32),
        cell_map=np.arange(n_cells, dtype=I64),
        gene_map=np.arange(n_genes, dtype=I32),
        target_sum=0.0,
        log1p=False,
        cells=np.array([0, 0, 0, 1], U32),
        indptr=None,
        first_cell=0,
        flag=np.zeros(n_genes, bool),
        cell_total=np.zeros(n_cells),
        cell_ngenes=np.zeros(n_cells, U32),
        cell_flag=np.zeros(n_cells),
        gene_ncells=np.zeros(n_genes, U32),
        gene_total=np.zeros(n_genes),
    )
    args.update(over)
    return args


QC_PARAMS = list(qc_args())


def positional(args):
    return [args[p] for p in QC_PARAMS]


# Every function of the module in its registration order; the module may not have them all yet.
REGISTRATION_ORDER = [
    "knn_graph", "connectivities", "leiden", "umap", "materialize", "gene_stats", "qc", "collect_gene_block",
    "gram_accumulate", "pca_from_gram", "project", "group_gene_sums", "wilcoxon_rank_sums", "weighted_row_sums",
    "t_pvalues", "normal_pvalues", "group_gene_totals", "deseq2_fit", "lowess", "harmony", "leiden_sweep",
    "knn_query",
]


class TestModule:
    def test_all_lists_the_functions_in_order(self):
        assert set(mirel.__all__) <= set(REGISTRATION_ORDER)
        assert mirel.__all__ == [name for name in REGISTRATION_ORDER if hasattr(mirel, name)]
        assert len(set(mirel.__all__)) == len(mirel.__all__)
        public = {k for k in vars(mirel) if not k.startswith("__")}
        assert public == set(mirel.__all__)
        for name in mirel.__all__:
            fn = getattr(mirel, name)
            assert callable(fn) and fn.__module__ == "mirel" and fn.__name__ == name

    def test_qc_signature_and_docstring(self):
        assert mirel.qc.__text_signature__ == "(" + ", ".join(QC_PARAMS) + ")"
        assert mirel.qc.__doc__ == "QC accumulation on raw counts (pass target_sum=0, log1p=False)."
        assert mirel.__doc__ == ""

    def test_second_import_returns_the_same_module(self):
        first = sys.modules.pop("mirel")
        try:
            again = importlib.import_module("mirel")
            assert again is first
        finally:
            sys.modules["mirel"] = first

    def test_internal_failure_derives_directly_from_base_exception(self):
        assert InternalFailure.__bases__ == (BaseException,)
        assert not issubclass(InternalFailure, Exception)


class TestBinding:
    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda a: mirel.qc(*positional(a)[:14]), "qc() missing 1 required positional argument: 'gene_total'"),
            (lambda a: mirel.qc(*positional(a)[:13]),
             "qc() missing 2 required positional arguments: 'gene_ncells' and 'gene_total'"),
            (lambda a: mirel.qc(*positional(a)[:12]),
             "qc() missing 3 required positional arguments: 'cell_flag', 'gene_ncells', and 'gene_total'"),
            (lambda a: mirel.qc(*positional(a), 1), "qc() takes 15 positional arguments but 16 were given"),
            (lambda a: mirel.qc(*positional(a), flags=1), "qc() got an unexpected keyword argument 'flags'"),
            (lambda a: mirel.qc(*positional(a)[:14], genes=a["genes"]),
             "qc() got multiple values for argument 'genes'"),
            (lambda a: mirel.qc(**{**a, 1: 2}), "keywords must be strings"),
        ],
        ids=["missing-1", "missing-2", "missing-3", "too-many", "unexpected", "twice", "non-str-key"],
    )
    def test_binding_errors(self, call, message):
        with pytest.raises(TypeError) as err:
            call(qc_args())
        assert str(err.value) == message

    def test_binding_is_checked_before_conversion(self):
        args = positional(qc_args())
        args[0] = "not an array"
        with pytest.raises(TypeError, match=r"^qc\(\) missing 1 required"):
            mirel.qc(*args[:14])

    def test_keywords_and_positionals_mix(self):
        a = qc_args()
        mirel.qc(*positional(a)[:5], **{p: a[p] for p in QC_PARAMS[5:]})
        np.testing.assert_array_equal(a["cell_total"], [10, 2])


class TestConversion:
    @pytest.mark.parametrize(
        "param, value, exc, prefix",
        [
            ("genes", [0, 1, 2, 1], TypeError, "argument 'genes': "),
            ("genes", np.array([0, 1, 2, 1], I64), TypeError, "argument 'genes': "),
            ("genes", np.array([0, 1, 2, 1], ">u4"), TypeError, "argument 'genes': "),
            ("values", 1.0, TypeError, "argument 'values': "),
            ("log1p", 1, TypeError, "argument 'log1p': "),
            ("log1p", None, TypeError, "argument 'log1p': "),
            ("first_cell", 5.0, TypeError, "argument 'first_cell': "),
            ("first_cell", "5", TypeError, "argument 'first_cell': "),
            ("first_cell", -1, OverflowError, ""),
            ("first_cell", 2**32, OverflowError, ""),
            ("target_sum", "1e4", TypeError, "argument 'target_sum': "),
            ("target_sum", None, TypeError, "argument 'target_sum': "),
            ("cells", [0, 0, 0, 1], TypeError, "argument 'cells': "),
            ("cell_total", np.zeros(2, F32), TypeError, "argument 'cell_total': "),
        ],
    )
    def test_refused(self, param, value, exc, prefix):
        a = qc_args(**{param: value})
        with pytest.raises(exc) as err:
            mirel.qc(**a)
        assert type(err.value) is exc
        assert str(err.value).startswith(prefix)
        if exc is TypeError:
            assert type(value).__name__ in str(err.value) or "int64" in str(err.value) or ">u4" in str(err.value)

    @pytest.mark.parametrize(
        "param, value",
        [
            ("first_cell", np.uint32(3)),
            ("first_cell", np.int64(2**32 - 1)),
            ("first_cell", True),
            ("log1p", np.bool_(False)),
            ("target_sum", 0),
            ("target_sum", np.float32(0)),
            ("target_sum", np.int8(0)),
        ],
    )
    def test_accepted(self, param, value):
        a = qc_args(**{param: value})
        mirel.qc(**a)
        np.testing.assert_array_equal(a["cell_total"], [10, 2])

    def test_float_accepts_objects_defining_float(self):
        class Half:
            def __float__(self):
                return 0.0

        a = qc_args(target_sum=Half())
        mirel.qc(**a)
        np.testing.assert_array_equal(a["cell_total"], [10, 2])

    def test_conversion_error_keeps_its_cause(self):
        class Bad:
            def __float__(self):
                try:
                    raise KeyError("inner")
                except KeyError as e:
                    raise TypeError("bad float") from e

        with pytest.raises(TypeError) as err:
            mirel.qc(**qc_args(target_sum=Bad()))
        assert str(err.value) == "argument 'target_sum': bad float"
        assert isinstance(err.value.__cause__, KeyError)

    def test_first_failing_parameter_is_reported(self):
        with pytest.raises(TypeError, match="^argument 'values': "):
            mirel.qc(**qc_args(values=[1.0], log1p=1))

    def test_array_subclass_and_any_dimensionality_are_accepted(self):
        class Sub(np.ndarray):
            pass

        a = qc_args(values=np.array([[1, 3], [6, 2]], F32).view(Sub))
        mirel.qc(**a)
        np.testing.assert_array_equal(a["cell_total"], [10, 2])


class TestBorrows:
    def test_read_only_output(self):
        out = np.zeros(2)
        out.flags.writeable = False
        with pytest.raises(InternalFailure):
            mirel.qc(**qc_args(cell_total=out))

    @pytest.mark.parametrize("second", ["cell_flag", "gene_total"])
    def test_one_array_as_two_outputs(self, second):
        a = qc_args(n_genes=2, gene_map=np.array([0, 1, -1], I32), flag=np.zeros(2, bool))
        a[second] = a["cell_total"]
        with pytest.raises(InternalFailure):
            mirel.qc(**a)
        assert not a["cell_total"].any()

    def test_overlapping_views_as_outputs(self):
        buf = np.zeros(6)
        with pytest.raises(InternalFailure):
            mirel.qc(**qc_args(cell_total=buf[0:4], cell_flag=buf[3:5]))

    def test_disjoint_views_of_one_buffer_are_fine(self):
        buf = np.zeros(4)
        a = qc_args(cell_total=buf[0:2], cell_flag=buf[2:4], flag=np.array([True, False, False]))
        mirel.qc(**a)
        np.testing.assert_array_equal(buf, [10, 2, 1, 0])

    def test_input_read_while_written(self):
        genes = np.array([0, 1, 0, 1], U32)
        a = qc_args(n_genes=2, genes=genes, cell_ngenes=genes[:2], flag=np.zeros(2, bool))
        with pytest.raises(InternalFailure):
            mirel.qc(**a)

    def test_two_inputs_may_share_memory(self):
        ids = np.array([0, 0, 1, 1], U32)
        a = qc_args(genes=ids, cells=ids)
        mirel.qc(**a)
        np.testing.assert_array_equal(a["cell_total"], [4, 8])

    def test_borrows_are_released_after_failures(self):
        a = qc_args()
        with pytest.raises(ValueError):
            mirel.qc(**{**a, "indptr": np.array([0, 4], I64)})
        mirel.qc(**a)  # the same outputs again: nothing left borrowed
        np.testing.assert_array_equal(a["cell_total"], [10, 2])

    def test_conflict_with_a_call_in_flight_on_another_thread(self):
        # target_sum is converted after the call has borrowed genes … gene_map, so its
        # __float__ runs inside the call: there another thread asks to write into `genes`,
        # and the call waits for that thread before it goes on.
        genes = np.array([0, 1, 2, 1], U32)
        seen = []

        def conflicting_call():
            small = qc_args(n_genes=genes.size, gene_map=np.arange(genes.size, dtype=I32),
                            flag=np.zeros(genes.size, bool), gene_ncells=genes, gene_total=np.zeros(genes.size))
            try:
                mirel.qc(**small)
            except InternalFailure as exc:
                seen.append(str(exc))

        class InFlight:
            def __float__(self):
                t = threading.Thread(target=conflicting_call)
                t.start()
                t.join()
                return 0.0

        a = qc_args(genes=genes, target_sum=InFlight())
        mirel.qc(**a)
        assert seen, "a write borrow overlapping a call in flight was not refused"
        assert "borrowed by another call in flight" in seen[0]
        np.testing.assert_array_equal(a["cell_total"], [10, 2])  # the call in flight is unharmed
        np.testing.assert_array_equal(genes, [0, 1, 2, 1])


@pytest.fixture
def big_chunk():
    def make(n_cells=20000, per_cell=1000, n_genes=5000, seed=0):
        rng = np.random.default_rng(seed)
        nnz = n_cells * per_cell
        return qc_args(
            n_cells=n_cells,
            n_genes=n_genes,
            genes=rng.integers(0, n_genes, nnz).astype(U32),
            values=np.ones(nnz, F32),
            cells=None,
            indptr=np.arange(0, nnz + 1, per_cell, dtype=I64),
        )

    return make


class TestLock:
    def test_two_threads_at_once_both_correct(self, big_chunk):
        calls = [big_chunk(seed=s, n_cells=5000) for s in (1, 2)]
        errors = []

        def run(a):
            try:
                mirel.qc(**a)
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=run, args=(a,)) for a in calls]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors
        for a in calls:
            np.testing.assert_array_equal(a["cell_total"], 1000)
            np.testing.assert_array_equal(a["gene_ncells"], np.bincount(a["genes"], minlength=a["gene_total"].size))

    def test_other_python_threads_run_during_a_call(self, big_chunk):
        # With a switch interval far longer than the test, this thread keeps the interpreter
        # lock except where it blocks: the other thread, woken before the call, can set its
        # event only while a call has released the lock. Several calls leave a loaded machine
        # ample time to schedule it; the point is where it ran, not how soon.
        a = big_chunk(n_cells=5000)
        gate, ran = threading.Event(), threading.Event()

        def other():
            gate.wait()
            ran.set()

        t = threading.Thread(target=other)
        t.start()
        switch = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        try:
            gate.set()
            for _ in range(20):
                mirel.qc(**a)
                if ran.is_set():
                    break
            set_during_a_call = ran.is_set()
        finally:
            sys.setswitchinterval(switch)
            gate.set()
            t.join()
        assert set_during_a_call

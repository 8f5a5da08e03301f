"""The fuzz loop, run in a child process by test_fuzz.py so that a crash is reported, not fatal.

Hypothesis draws a function, valid arguments for it (fuzz_cases.py) and zero to three mutations
of the kinds a hostile caller uses: wrong dtypes and dimensions, strided, Fortran, reversed,
byte-swapped, unaligned or read-only views, empty arrays, ids at 2^32 - 1 and 2^63 - 1, NaN and
infinities, out-of-range and mistyped scalars, None, lists, one array passed twice. Each call
must raise only a documented exception class, leave its outputs untouched when it raises, never
modify an input, and, when every mutation is one that cannot change the answer (a read-only or
reshaped input), give what the unmutated call gives.

Usage: python fuzz_driver.py EXAMPLES SEED CASE_FILE. Before each call the case is written to
CASE_FILE, so that a crash can be reported with the call that caused it.
"""

from __future__ import annotations

import os
import sys

import numpy as np
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mirel  # noqa: E402
from fuzz_cases import BUILDERS  # noqa: E402
from helpers import internal_failure  # noqa: E402

InternalFailure = internal_failure()
FRAME_ERRORS = (TypeError, ValueError, OverflowError, MemoryError, InternalFailure)

ARRAY_KINDS = ["dtype", "ndim", "strided", "fortran", "reversed", "byteswap", "unaligned", "readonly", "empty",
               "ids", "nan", "none", "list", "alias", "reshape"]
SCALAR_VALUES = [-1, 2**32 - 1, 2**32, 2**63 - 1, 2**64, 1.5, "x", None, True, np.nan, np.inf, 0, np.uint32(3)]
NEUTRAL = {"readonly_input", "reshape"}
OTHER_DTYPES = [np.int32, np.uint32, np.int64, np.uint64, np.float32, np.float64, np.bool_, np.uint8]


def unaligned(a):
    raw = np.zeros(a.nbytes + 1, np.uint8)
    v = raw[1:].view(a.dtype).reshape(a.shape)
    v[...] = a
    return v


def mutate(case, kind, target, variant, rng):
    """Applies one mutation to case.args in place; returns its label (or None if it did not apply)."""
    args = case.args
    names = list(args)
    arrays = [n for n in names if isinstance(args[n], np.ndarray)]
    scalars = [n for n in names if not isinstance(args[n], np.ndarray)]
    if kind == "scalar":
        if not scalars:
            return None
        n = scalars[target % len(scalars)]
        value = SCALAR_VALUES[variant % len(SCALAR_VALUES)]
        if n in case.work and isinstance(value, (int, np.integer)) and not isinstance(value, bool) and value > 64:
            return None
        args[n] = value
        return f"scalar {n}={args[n]!r}"
    if not arrays:
        return None
    n = arrays[target % len(arrays)]
    a = args[n]
    if kind == "dtype":
        args[n] = a.astype(OTHER_DTYPES[variant % len(OTHER_DTYPES)])
    elif kind == "ndim":
        args[n] = a.reshape((1,) + a.shape) if variant % 2 else (a.reshape(-1) if a.ndim > 1 else a.reshape(-1, 1))
    elif kind == "reshape":
        # The same values in the same order under another shape: flat parameters read them alike.
        if a.ndim != 1:
            return None
        args[n] = a.reshape(1, -1)
        return "reshape" if n not in ("data", "reference", "query") else f"ndim {n}"
    elif kind == "strided":
        if a.size < 2:
            return None
        args[n] = np.repeat(a, 2, axis=0)[::2]
    elif kind == "fortran":
        if a.ndim != 2 or min(a.shape) < 2:
            return None
        args[n] = np.asfortranarray(a)
    elif kind == "reversed":
        if a.size < 2:
            return None
        args[n] = a[::-1]
    elif kind == "byteswap":
        if a.dtype.itemsize == 1:
            return None
        args[n] = a.byteswap().view(a.dtype.newbyteorder())
    elif kind == "unaligned":
        if a.dtype.itemsize == 1 or a.size == 0:
            return None
        args[n] = unaligned(a)
    elif kind == "readonly":
        b = a.copy()
        b.flags.writeable = False
        args[n] = b
        return "readonly_input" if n not in case.outputs else f"readonly_output {n}"
    elif kind == "empty":
        args[n] = a[:0]
    elif kind == "ids":
        if n not in case.id_arrays or a.size == 0 or a.dtype.kind not in "iu":
            return None
        b = a.copy()
        top = int(np.iinfo(a.dtype).max)
        b.flat[variant % a.size] = top if variant % 2 else min(top, 2**32 - 1)
        args[n] = b
    elif kind == "nan":
        if a.dtype.kind != "f" or a.size == 0:
            return None
        b = a.copy()
        b.flat[variant % a.size] = [np.nan, -np.nan, np.inf, -np.inf, 3e38][variant % 5]
        args[n] = b
    elif kind == "none":
        args[n] = None
    elif kind == "list":
        args[n] = a.tolist()
    elif kind == "alias":
        others = [m for m in arrays if m != n and isinstance(args[m], np.ndarray) and args[m].dtype == a.dtype]
        if not others:
            return None
        args[others[variant % len(others)]] = a
    return f"{kind} {n}"


def snapshot(values):
    return {k: (v.tobytes(), v.dtype, v.shape) for k, v in values.items() if isinstance(v, np.ndarray)}


CALLS = 0


def call(fn, args):
    global CALLS
    CALLS += 1
    try:
        return fn(**args), None
    except BaseException as exc:  # noqa: BLE001 - the class is what is checked
        return None, exc


def same_result(a, b):
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same_result(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_result(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return a == b or (a != a and b != b)


def main(examples: int, run_seed: int, case_file: str) -> None:
    names = sorted(BUILDERS)
    missing = sorted(set(mirel.__all__) - set(names))
    assert not missing, f"functions without a fuzz case: {missing}"
    kinds = ARRAY_KINDS + ["scalar"]
    mutation = st.tuples(st.sampled_from(kinds), st.integers(0, 40), st.integers(0, 40))

    @seed(run_seed)
    @settings(max_examples=examples, deadline=None, database=None, derandomize=False,
              suppress_health_check=list(HealthCheck))
    @given(st.sampled_from(names), st.integers(0, 2**32 - 1), st.lists(mutation, max_size=3))
    def fuzz(name, case_seed, mutations):
        rng = np.random.default_rng(case_seed)
        clean = BUILDERS[name](rng)
        case = BUILDERS[name](np.random.default_rng(case_seed))
        labels = [mutate(case, k, t, v, rng) for k, t, v in mutations]
        labels = [x for x in labels if x]
        fn = getattr(mirel, name)
        with open(case_file, "w") as f:
            f.write(f"{name} seed={case_seed} mutations={labels}\n")
        inputs_before = snapshot({k: v for k, v in case.args.items() if k not in case.outputs})
        outputs_before = snapshot({k: case.args[k] for k in case.outputs})
        result, exc = call(fn, case.args)
        allowed = FRAME_ERRORS + clean.extra_errors
        if exc is not None and not isinstance(exc, allowed):
            raise AssertionError(f"{name} {labels}: unexpected {type(exc).__name__}: {exc}")
        inputs_after = snapshot({k: v for k, v in case.args.items() if k not in case.outputs})
        for k, before in inputs_before.items():
            if k in inputs_after and inputs_after[k] != before and not any(k in x for x in labels if "alias" in x):
                raise AssertionError(f"{name} {labels}: input {k} was modified")
        if exc is not None:
            after = snapshot({k: case.args[k] for k in case.outputs})
            for k, before in outputs_before.items():
                if k in after and after[k] != before:
                    raise AssertionError(f"{name} {labels}: output {k} touched by a call that raised {exc!r}")
            return
        if labels and all(x in NEUTRAL for x in labels):
            want, want_exc = call(fn, clean.args)
            assert want_exc is None, f"{name}: the clean call raised {want_exc!r}"
            assert same_result(result, want), f"{name} {labels}: result differs from the unmutated call"
            for k in clean.outputs:
                assert same_result(np.asarray(case.args[k]).reshape(-1), clean.args[k].reshape(-1)), \
                    f"{name} {labels}: output {k} differs from the unmutated call"

    fuzz()
    print(f"{CALLS} calls")


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3])

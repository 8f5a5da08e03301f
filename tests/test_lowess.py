"""lowess: small inputs, exact lines, ties, delta, span limits, NaN, argument errors.

Fitted values are checked against a plain numpy LOWESS (nearest points by sorting, weighted
least squares by lstsq, np.median); parity with R itself is in tests/parity.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import mirel


def plain_lowess(x, y, f, iters):
    """Every point fitted (no interpolation), each from the ns points nearest to it."""
    n = x.size
    ns = max(2, min(n, int(f * n + 1e-7)))
    rw = np.ones(n)
    for k in range(iters + 1):
        ys = np.empty(n)
        for i in range(n):
            d = np.abs(x - x[i])
            h = np.sort(d)[ns - 1]
            w = np.where(d <= 0.001 * h, 1.0, (1 - (d / h) ** 3) ** 3)
            w = np.where(d <= 0.999 * h, w, 0.0) * rw
            if w.sum() <= 0:
                ys[i] = y[i]
                continue
            p = w / w.sum()
            if np.sqrt(p @ (x - p @ x) ** 2) <= 0.001 * (x[-1] - x[0]):
                ys[i] = p @ y  # x barely spread in the window: its weighted mean, not a line
                continue
            sw = np.sqrt(w)
            design = np.column_stack([np.ones(n), x - x[i]])
            ys[i] = np.linalg.lstsq(design * sw[:, None], y * sw, rcond=None)[0][0]
        if k == iters:
            break
        r = np.abs(y - ys)
        cmad = 6 * np.median(r)
        if cmad < 1e-7 * r.mean():
            break
        rw = np.where(r <= 0.001 * cmad, 1.0, np.where(r <= 0.999 * cmad, (1 - (r / cmad) ** 2) ** 2, 0.0))
    return ys


@pytest.fixture
def noisy():
    rng = np.random.default_rng(5)
    x = np.sort(rng.uniform(0, 10, 40))
    y = np.cos(x) + rng.normal(0, 0.2, x.size)
    y[17] += 4.0
    return x, y


@pytest.mark.parametrize("f, iters", [(2 / 3, 0), (0.3, 0), (0.3, 3), (2 / 3, 3), (0.12, 2)])
def test_matches_plain_reference(noisy, f, iters):
    x, y = noisy
    got = mirel.lowess(x, y, f, iters, 0.0)
    np.testing.assert_allclose(got, plain_lowess(x, y, f, iters), rtol=0, atol=1e-10)


@pytest.mark.parametrize("y", [[], [2.5]], ids=["n=0", "n=1"])
def test_fewer_than_two_points_return_y(y):
    got = mirel.lowess(np.arange(len(y), dtype=float), np.array(y))
    assert got.dtype == np.float64 and got.shape == (len(y),)
    assert got.tolist() == y


def test_two_points_are_their_own_fit():
    # Each end's window holds the other end at weight 0 (distance = the radius).
    assert mirel.lowess(np.array([1.0, 4.0]), np.array([2.0, -1.0])).tolist() == [2.0, -1.0]


# Windows wide enough for a line: with a few points only, two close ones can be all the window
# weighs (their mean is taken, not their line), and robustness weights drawn from residuals of
# rounding size can leave a single x (or run of tied x) weighted in a narrow window.
@pytest.mark.parametrize("f, iters, delta", [(2 / 3, 3, None), (0.3, 0, 0.0), (0.3, 0, None), (1.0, 5, 2.0)])
@pytest.mark.parametrize("tied", [False, True])
def test_straight_line_is_reproduced(f, iters, delta, tied):
    rng = np.random.default_rng(1)
    x = np.sort(rng.uniform(-5, 20, 60))
    if tied:
        x = np.round(x)
    y = 1.5 - 0.75 * x
    np.testing.assert_allclose(mirel.lowess(x, y, f, iters, delta), y, rtol=0, atol=1e-12 * np.abs(y).max())


@pytest.mark.parametrize("delta", [None, 0.0])
def test_tied_points_take_the_fit_of_the_first(delta):
    rng = np.random.default_rng(2)
    x = np.sort(rng.integers(0, 12, 50)).astype(float)
    y = np.sqrt(x) + rng.normal(0, 0.3, x.size)
    got = mirel.lowess(x, y, 0.3, 3, delta)
    for v in np.unique(x):
        tied = got[x == v]
        assert (tied == tied[0]).all()


def test_delta_beyond_range_fits_only_the_ends(noisy):
    x, y = noisy
    # iter = 0: the end fits are the same local fits as without interpolation.
    ends = mirel.lowess(x, y, 0.5, 0, 0.0)[[0, -1]]
    got = mirel.lowess(x, y, 0.5, 0, 2 * (x[-1] - x[0]))
    np.testing.assert_array_equal(got[[0, -1]], ends)
    np.testing.assert_allclose(got, np.interp(x, x[[0, -1]], ends), rtol=0, atol=1e-13)


def test_defaults(noisy):
    x, y = noisy
    want = mirel.lowess(x, y, 2 / 3, 3, 0.01 * (x[-1] - x[0]))
    for got in (mirel.lowess(x, y), mirel.lowess(x, y, delta=None), mirel.lowess(x=x, y=y, f=2 / 3, iter=3)):
        np.testing.assert_array_equal(got, want)
    # The default delta interpolates: fewer fits than points, so it differs from delta = 0.
    assert not np.array_equal(want, mirel.lowess(x, y, delta=0.0))


@pytest.mark.parametrize("f, same_as", [(1e-9, 2 / 40), (0.0, 2 / 40), (-3.0, 2 / 40), (math.nan, 2 / 40),
                                        (7.0, 1.0), (math.inf, 1.0)])
def test_span_is_clamped_to_two_and_n(noisy, f, same_as):
    x, y = noisy
    np.testing.assert_array_equal(mirel.lowess(x, y, f), mirel.lowess(x, y, same_as))


def test_outlier_is_down_weighted_by_robustness_passes():
    x = np.linspace(0, 1, 50)
    y = 2 * x + 1 + np.random.default_rng(3).normal(0, 0.05, x.size)
    y[20] += 10
    err = [abs(mirel.lowess(x, y, 2 / 3, it)[20] - (2 * x[20] + 1)) for it in range(4)]
    assert err[0] > 0.5
    assert err[3] < 0.05
    assert err == sorted(err, reverse=True)


def test_nan_in_y_spreads_only_to_windows_that_hold_it():
    rng = np.random.default_rng(4)
    x = np.sort(rng.uniform(0, 1, 100))
    y = np.sin(6 * x) + rng.normal(0, 0.1, x.size)
    bad = y.copy()
    bad[50] = math.nan
    # iter = 0, no interpolation: fits whose window misses point 50 are untouched.
    clean, got = mirel.lowess(x, y, 0.1, 0, 0.0), mirel.lowess(x, bad, 0.1, 0, 0.0)
    hit = np.isnan(got)
    assert hit[50] and 2 <= hit.sum() <= 20
    np.testing.assert_array_equal(got[~hit], clean[~hit])
    # Robustness passes: the NaN residual sorts last in the median and gets weight 0.
    robust = mirel.lowess(x, bad, 0.1, 3)
    assert np.isnan(robust[50]) and np.isfinite(robust[:30]).all() and np.isfinite(robust[70:]).all()


def test_nan_in_x_is_its_own_fit():
    # A NaN passes the order check; its point gets no weighted neighbours and keeps its y.
    x = np.array([0.0, 1, 2, math.nan, 4, 5, 6, 7, 8, 9])
    y = np.array([0.0, 1, 4, 9, 16, 25, 36, 49, 64, 81])
    got = mirel.lowess(x, y, 0.5, 3, 0.1)
    assert got[3] == y[3]
    assert np.isfinite(got).all()


def test_multidimensional_arrays_are_read_flat(noisy):
    x, y = noisy
    got = mirel.lowess(x.reshape(4, 10), y.reshape(4, 10))
    assert got.shape == (40,)
    np.testing.assert_array_equal(got, mirel.lowess(x, y))


X = np.arange(6.0)


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((X[::2], X[:3]), {}, ValueError, "x must be C-contiguous"),
    ((X[:3], X[::2]), {}, ValueError, "y must be C-contiguous"),
    ((X, X[:5]), {}, ValueError, "x, y must have equal length"),
    ((X[::-1].copy(), X), {}, ValueError, "x must be sorted"),
    ((np.array([0.0, 2.0, 1.0]), np.zeros(3)), {}, ValueError, "x must be sorted"),
    ((X, X), {"f": None}, TypeError, "argument 'f': "),
    ((X, X), {"iter": 1.0}, TypeError, "argument 'iter': "),
    ((X, X), {"delta": "0.1"}, TypeError, "argument 'delta': "),
    ((X.astype(np.float32), X), {}, TypeError, "argument 'x': "),
    ((X, list(X)), {}, TypeError, "argument 'y': "),
    ((X, X), {"iter": -1}, OverflowError, ""),
    ((X, X), {"iter": 2**32}, OverflowError, ""),
    ((X,), {}, TypeError, "lowess() missing 1 required positional argument: 'y'"),
])
def test_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        mirel.lowess(*args, **kwargs)
    assert str(info.value).startswith(message)


def test_signature_and_doc():
    assert mirel.lowess.__text_signature__ == "(x, y, f=..., iter=3, delta=None)"
    assert mirel.lowess.__doc__ == "R's `lowess(x, y, f, iter, delta)`; `x` sorted ascending."
    # Registered between the DESeq2 fit's predecessors and Harmony, whichever of them exist.
    order = ["group_gene_totals", "deseq2_fit", "lowess", "harmony", "leiden_sweep", "knn_query"]
    present = [name for name in mirel.__all__ if name in order]
    assert present == [name for name in order if name in present]

"""t_pvalues and normal_pvalues against scipy's survival functions, with the NaN rules."""

from __future__ import annotations

import numpy as np
import pytest
from scipy import special, stats

import mirel


def test_t_pvalues_match_scipy_over_a_wide_grid():
    # |t| from 1e-4 (p near 1) to where the tail underflows; df from far below 1 to infinity.
    # Below |t| = 1e-5 at exactly df = 1 scipy's own value drifts (2e-11 at 1e-6), so the grid
    # starts above that; t = 50 with df = 3 is a tail where 1 − cdf would keep 5 digits.
    t = np.concatenate([np.logspace(-4, 3, 120), [50.0, 1e5, 1e12]])
    df = np.concatenate([np.logspace(-3, 12, 60), [1.0, 2.0, 3.0, 1e300, np.inf]])
    tt, dd = (a.ravel() for a in np.meshgrid(np.concatenate([t, -t]), df))
    p = mirel.t_pvalues(tt, dd)
    np.testing.assert_allclose(p, 2 * stats.t.sf(np.abs(tt), dd), rtol=1e-12, atol=1e-300)
    assert mirel.t_pvalues(np.array([50.0]), np.array([3.0]))[0] == pytest.approx(1.761715204127197e-05, rel=1e-12)


def test_normal_pvalues_match_scipy_into_the_far_tail():
    z = np.concatenate([np.linspace(-37.5, 37.5, 3001), [1e-300, 5e-324]])
    np.testing.assert_allclose(mirel.normal_pvalues(z), 2 * stats.norm.sf(np.abs(z)), rtol=1e-12)


def test_normal_pvalue_below_the_smallest_normal_double():
    # At z = 38 the p-value (5.8e-316) is subnormal: scipy's norm.sf flushes it to 0, so the
    # reference comes from log space. Subnormals are spaced 4.9e-324 apart, which bounds the match.
    p = mirel.normal_pvalues(np.array([38.0, -38.0]))
    ref = 2 * np.exp(special.log_ndtr(-38.0))
    assert ref > 0
    np.testing.assert_allclose(p, ref, rtol=1e-12, atol=2e-323)


@pytest.mark.parametrize(
    "t, df, want",
    [
        (0.0, 10.0, 1.0),
        (-0.0, 0.5, 1.0),
        (np.inf, 3.0, np.nan),
        (-np.inf, 3.0, np.nan),
        (np.nan, 3.0, np.nan),
        (1.0, 0.0, np.nan),
        (1.0, -2.0, np.nan),
        (1.0, np.nan, np.nan),
        (1e-300, 1e-300, 1.0),  # the tail is exactly 1/2 in double precision: capped at 1, never above
    ],
)
def test_t_pvalue_rules(t, df, want):
    p = mirel.t_pvalues(np.array([t]), np.array([df]))[0]
    np.testing.assert_equal(p, want)


@pytest.mark.parametrize("z, want", [(0.0, 1.0), (np.inf, np.nan), (-np.inf, np.nan), (np.nan, np.nan)])
def test_normal_pvalue_rules(z, want):
    np.testing.assert_equal(mirel.normal_pvalues(np.array([z]))[0], want)


def test_normal_pvalue_at_the_two_sided_five_percent_point():
    assert mirel.normal_pvalues(np.array([1.959963984540054]))[0] == pytest.approx(0.05, rel=1e-14)


def test_any_shape_read_flat_and_empty():
    t = np.linspace(-3, 3, 12).reshape(3, 4)
    df = np.full((2, 6), 4.0)
    p = mirel.t_pvalues(t, df)
    assert p.shape == (12,)
    np.testing.assert_allclose(p, 2 * stats.t.sf(np.abs(t.ravel()), 4.0), rtol=1e-13)
    assert mirel.normal_pvalues(t).shape == (12,)
    assert mirel.t_pvalues(np.zeros(0), np.zeros((0, 3))).shape == (0,)
    assert mirel.normal_pvalues(np.zeros((2, 0))).shape == (0,)


@pytest.mark.parametrize(
    "fn, args, message",
    [
        (mirel.t_pvalues, (np.zeros(6)[::2], np.zeros(2)[::2]), "t must be C-contiguous"),
        (mirel.t_pvalues, (np.zeros(3), np.zeros(6)[::2]), "df must be C-contiguous"),
        (mirel.t_pvalues, (np.zeros(3), np.zeros(2)), "t, df must have equal length"),
        (mirel.normal_pvalues, (np.zeros((3, 4)).T,), "z must be C-contiguous"),
    ],
)
def test_errors(fn, args, message):
    with pytest.raises(ValueError) as e:
        fn(*args)
    assert str(e.value) == message

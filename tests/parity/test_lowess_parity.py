"""mirel.lowess against R's lowess: recorded fits (no R needed) and a live run when Rscript exists."""

from __future__ import annotations

import json
import shutil

import numpy as np
import pytest

import mirel
from lowess_oracle import RECORDED, r_fits, random_cases


def fit(c):
    kw = {} if c["delta"] is None else {"delta": c["delta"]}
    return mirel.lowess(np.asarray(c["x"]), np.asarray(c["y"]), c["f"], c["iter"], **kw)


def assert_matches_r(c, want):
    got = fit(c)
    want = np.asarray(want)
    # Same algorithm, sums taken in another order: agreement to rounding, relative to the data's scale.
    scale = max(1.0, float(np.nanmax(np.abs(c["y"]))))
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12 * scale, err_msg=c["name"])
    assert np.array_equal(np.isnan(got), np.isnan(want)), c["name"]


RECORDED_CASES = json.loads(RECORDED.read_text())["cases"]


@pytest.mark.parametrize("c", RECORDED_CASES, ids=[c["name"] for c in RECORDED_CASES])
def test_recorded_r_fits(c):
    assert_matches_r(c, c["r_fit"])


@pytest.mark.skipif(shutil.which("Rscript") is None, reason="R is not installed")
def test_live_r_fits():
    cases = random_cases(7)
    for c, want in zip(cases, r_fits(cases), strict=True):
        assert_matches_r(c, want)

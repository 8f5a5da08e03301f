"""deseq2_fit against R's DESeq2: recorded outputs of tests/parity/deseq2_oracle.R (regenerate
with `python tests/parity/deseq2_cases.py`), and a live run when Rscript with DESeq2 exists."""

from __future__ import annotations

import shutil

import numpy as np
import pytest

import mirel
from deseq2_cases import CASES, DATA, make_case, r_available, run_r


def ours(case_inputs, full, reduced):
    return mirel.deseq2_fit(case_inputs["counts"], np.ascontiguousarray(full), reduced=np.ascontiguousarray(reduced),
                            sf_type=str(case_inputs["sf_type"]), fit_type=str(case_inputs["fit_type"]),
                            min_replicates_for_replace=float(case_inputs["min_replicates_for_replace"]))


# Cook's distances agree to rounding where the fits do; in the poscounts case the trend takes
# in genes whose fallback fits (R's L-BFGS-B, our bounded Newton) agree only to ~1e-7, which
# reaches every dispersion and hence mu at ~1e-9.
COOKS_TOL = 2e-13
COOKS_TOL_CASE = {"poscounts": 5e-10}


def close(a, b, rtol, atol=0.0):
    np.testing.assert_allclose(np.asarray(a, float), np.asarray(b, float), rtol=rtol, atol=atol, equal_nan=True)


def compare(res, r, cooks_tol=COOKS_TOL):
    fitted = ~res["allZero"]
    # Normalisation is closed-form: only rounding separates the two.
    close(res["size_factors"], r["size_factors"], 1e-12)
    close(res["baseMean"], r["mcols_baseMean"], 1e-12)
    close(res["baseVar"], r["mcols_baseVar"], 1e-12)
    # The iterative estimates share their algorithms and stopping rules; 1e-6 bounds the
    # drift of line searches that stop at the same tolerance from slightly different sums.
    for key in ("dispGeneEst", "dispFit", "dispMAP", "dispersion"):
        close(res[key], r["mcols_" + key], 1e-6)
    close(res["trend"], r["trend"], 1e-6)
    assert res["fitType"] == str(r["fitType"])
    close(res["dispPriorVar"], r["dispPriorVar"], 1e-6)
    close(res["varLogDispEsts"], r["varLogDispEsts"], 1e-6)
    np.testing.assert_array_equal(res["dispOutlier"][fitted], r["mcols_dispOutlier"][fitted] == 1)
    r_replace = np.nan_to_num(r.get("mcols_replace", np.zeros(len(fitted))))  # absent: nothing replaced
    np.testing.assert_array_equal(res["replace"][fitted], r_replace[fitted] == 1)
    # Where the IRLS runs out of iterations R switches to L-BFGS-B and this fit to a bounded
    # Newton method: those genes may settle on different points of a flat likelihood.
    irls = fitted & (res["betaIter"] < 100)
    np.testing.assert_array_equal(res["betaIter"][irls], r["mcols_betaIter"][irls])
    np.testing.assert_array_equal(res["betaConv"][fitted], r["mcols_fullBetaConv"][fitted] == 1)
    close(res["beta"][irls], r["beta"][irls], 1e-6, 1e-8)
    se = np.sqrt(np.einsum("gkk->gk", res["beta_cov"]))
    close(se[irls], r["se"][irls], 1e-6)
    close(res["deviance"][irls], r["mcols_deviance"][irls], 1e-6)
    # The statistic is a difference of deviances: its error is relative to them.
    dev = np.abs(r["mcols_deviance"][irls])
    assert np.all(np.abs(res["LRTStatistic"][irls] - r["mcols_LRTStatistic"][irls]) <= 1e-6 * dev)
    close(res["LRTPvalue"][irls], r["mcols_LRTPvalue"][irls], 0, 1e-6)
    compare_cooks(res, r, irls, cooks_tol)
    if "replaceCounts" in r:
        np.testing.assert_array_equal(res["replaceCounts"], r["replaceCounts"])
    else:
        assert "replaceCounts" not in res


def compare_cooks(res, r, irls, tol):
    """Cook's distances and maxCooks against the formula evaluated on R's own components."""
    # R's cooks assay takes the expected counts of its gene-wise dispersion stage with the hat
    # diagonals of the final fit; ours take both from the final fit. So the reference is the
    # same formula on R's final mu and H assays and R's robust dispersion (its internal function).
    replaced = np.nan_to_num(r.get("mcols_replace", np.zeros(len(irls)))) == 1  # R's assays hold the refit
    sel = irls & ~replaced
    y, mu, h = r["counts"][sel], r["mu"][sel], r["hat"][sel]
    alpha = r["robust_disp"][sel, None]
    ref = (y - mu) ** 2 / (mu + alpha * mu**2) / r["full"].shape[1] * h / (1.0 - h) ** 2
    got = res["cooks"][sel]
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
    # Rounding in mu is amplified by the cancellation in y - mu, hence the bound grows with mu/|y - mu|.
    with np.errstate(divide="ignore", invalid="ignore"):
        bound = tol * ref * (1.0 + mu / np.abs(y - mu))
    ok = np.isnan(ref) | (np.abs(got - ref) <= bound)
    assert ok.all(), f"{(~ok).sum()} Cook's distances off, worst rel {np.nanmax(np.abs(got - ref) / ref):.3g}"
    # maxCooks: R's NaN pattern (no group of three, or every sample replaceable); elsewhere the
    # largest reference value over samples in groups of at least three.
    _, group, size = np.unique(r["full"], axis=0, return_inverse=True, return_counts=True)
    counted = size[group.ravel()] >= 3
    np.testing.assert_array_equal(np.isnan(res["maxCooks"][sel]), np.isnan(r["mcols_maxCooks"][sel]))
    finite = ~np.isnan(r["mcols_maxCooks"][sel])
    if finite.any():
        close(res["maxCooks"][sel][finite], np.where(counted, ref, -np.inf).max(axis=1)[finite], tol)


def recorded(name):
    z = np.load(DATA / f"deseq2_{name}.npz")
    inputs = {k[3:]: z[k] for k in z.files if k.startswith("in_")}
    r = {k[2:]: z[k] for k in z.files if k.startswith("r_")}
    return inputs, r


@pytest.mark.parametrize("name", CASES)
def test_recorded_against_r(name):
    inputs, r = recorded(name)
    res = ours(inputs, r["full"], r["reduced"])
    r["counts"] = inputs["counts"]
    compare(res, r, COOKS_TOL_CASE.get(name, COOKS_TOL))
    if name == "outlier":
        assert res["replace"].sum() > 0
        assert res["messages"] == [f"replacing outliers and refitting for {res['replace'].sum()} genes "
                                   "(min_replicates_for_replace = 7)"]


@pytest.mark.skipif(shutil.which("Rscript") is None, reason="Rscript is not installed")
def test_live_against_r():
    if not r_available():
        pytest.skip("R's DESeq2 is not installed")
    case = make_case("two_group")
    r = run_r(case)
    r["counts"] = case["counts"]
    compare(ours(case, r["full"], r["reduced"]), r)

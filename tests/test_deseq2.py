"""deseq2_fit: argument checks, the linear algebra of the fits against numpy, size factors,
design groups, degraded trends, outlier replacement, the likelihood-ratio test, and thread-
count independence. Numbers from R's DESeq2 are compared in tests/parity."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy import stats

import mirel
from helpers import all_cpus, run_pinned

LN2 = math.log(2.0)
RIDGE = 1e-6 / LN2**2


def two_groups(m):
    return np.column_stack([np.ones(m), np.repeat([0.0, 1.0], [m - m // 2, m // 2])])


def nb_counts(rng, n, m, disp=0.1, base=50.0):
    sf = np.exp(rng.normal(0, 0.2, m))
    mean = np.exp(rng.normal(np.log(base), 1.0, n))[:, None] * sf[None, :]
    return rng.poisson(rng.gamma(1 / disp, mean * disp)).astype(np.float64)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    return nb_counts(rng, 120, 8)


# ---- argument checks --------------------------------------------------------------------------

X8 = two_groups(8)
C8 = np.random.default_rng(1).poisson(20, (30, 8)).astype(np.float64)


def with_value(i, j, v):
    c = C8.copy()
    c[i, j] = v
    return c


ERRORS = [
    (dict(counts=C8, design=X8[:5]), "design must have one row per sample (column of counts)"),
    (dict(counts=np.asfortranarray(C8), design=X8), "counts must be C-contiguous"),
    (dict(counts=C8, design=np.asfortranarray(X8)), "design must be C-contiguous"),
    (dict(counts=C8, design=X8, size_factors=np.ones(16)[::2]), "size_factors must be C-contiguous"),
    (dict(counts=C8, design=X8, sf_type="Ratio"), 'sf_type must be "ratio" or "poscounts"'),
    (dict(counts=C8, design=X8, fit_type="local"), 'fit_type must be "parametric" or "mean"'),
    (dict(counts=C8, design=np.zeros((8, 0))), "model matrix must be (n_samples, n_coefs)"),
    (dict(counts=C8, design=np.column_stack([X8, 2 * X8[:, 1]])),
     "the model matrix is not full rank, so the model cannot be fit as specified"),
    (dict(counts=C8, design=X8, reduced=X8[:5, :1].copy()), "reduced design must have one row per sample"),
    (dict(counts=C8, design=X8, reduced=X8), "the reduced design must have the same samples and fewer coefficients "
     "than the full design"),
    (dict(counts=with_value(3, 2, 2.5), design=X8), "counts must be non-negative integers"),
    (dict(counts=with_value(3, 2, -1.0), design=X8), "counts must be non-negative integers"),
    (dict(counts=with_value(3, 2, np.inf), design=X8), "counts must be non-negative integers"),
    (dict(counts=C8[:, [0, 7]].copy(), design=X8[[0, 7]].copy()), "the number of samples and the number of model "
     "coefficients are equal, i.e., there are no replicates to estimate the dispersion"),
    (dict(counts=C8, design=X8, size_factors=np.ones(7)), "size_factors must have one value per sample"),
    (dict(counts=with_value(slice(None), 0, 0.0), design=X8),
     'every gene contains at least one zero, cannot compute log geometric means; use sf_type="poscounts"'),
    (dict(counts=np.zeros((3, 8)), design=X8, sf_type="poscounts"),
     'every gene contains at least one zero, cannot compute log geometric means; use sf_type="poscounts"'),
    (dict(counts=with_value(slice(None), 0, 0.0), design=X8, sf_type="poscounts"),
     "a sample has no positive counts in genes usable for size factors"),
    (dict(counts=np.zeros((3, 8)), design=X8, size_factors=np.ones(8)), "all genes have zero counts"),
]


@pytest.mark.parametrize("kwargs,message", ERRORS, ids=[m[:40] + str(i) for i, (_, m) in enumerate(ERRORS)])
def test_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        mirel.deseq2_fit(**kwargs)
    assert str(e.value) == message


def test_conversion_errors():
    with pytest.raises(TypeError, match="^argument 'counts': "):
        mirel.deseq2_fit(C8.astype(np.float32), X8)
    with pytest.raises(TypeError, match="^argument 'min_mu': "):
        mirel.deseq2_fit(C8, X8, min_mu="0.5")


@pytest.mark.parametrize("e,singular", [(2.0**-23, False), (2.0**-24, True)])
def test_full_rank_tolerance(e, singular):
    # XᵀX = diag(4, 4e²): its second pivot must exceed 1e-14 times the largest entry (4).
    x = np.zeros((8, 2))
    x[:4, 0] = 1.0
    x[4:, 1] = e
    try:
        mirel.deseq2_fit(C8, x)
        raised = False
    except ValueError as exc:
        raised = "not full rank" in str(exc)
    assert raised == singular


# ---- results against plain numpy and scipy ----------------------------------------------------


def nb_logpmf(y, mu, alpha):
    r = 1.0 / alpha
    return stats.nbinom.logpmf(y, r, r / (r + mu))


def test_keys_and_shapes(data):
    x = two_groups(8)
    res = mirel.deseq2_fit(data, x)
    assert list(res)[-3:] == ["varLogDispEsts", "messages", "cooksCutoff"]
    assert "replaceCounts" not in res and "LRTStatistic" not in res
    assert res["beta"].shape == (120, 2) and res["beta_cov"].shape == (120, 2, 2) and res["cooks"].shape == (120, 8)
    res = mirel.deseq2_fit(data, x, reduced=x[:, :1].copy())
    assert list(res)[-6:] == ["messages", "devianceReduced", "LRTStatistic", "LRTPvalue", "betaConvReduced",
                              "cooksCutoff"]
    # 0.99 quantile of F(p, m − p).
    assert res["cooksCutoff"] == pytest.approx(stats.f.ppf(0.99, 2, 6), rel=1e-12)
    assert mirel.deseq2_fit(data[:, :4].copy(), x[[0, 1, 6, 7]].copy())["cooksCutoff"] == pytest.approx(99.0)


def test_size_factors_against_numpy(data):
    c = data.copy()
    c[:10, 3] = 0.0  # genes with a zero drop out of the ratio medians
    logc = np.log(c, where=c > 0, out=np.full_like(c, -np.inf))
    usable = np.all(c > 0, axis=1)
    geo = logc[usable].mean(axis=1)
    ratio = np.exp(np.median(logc[usable] - geo[:, None], axis=0))
    res = mirel.deseq2_fit(c, two_groups(8))
    np.testing.assert_allclose(res["size_factors"], ratio, rtol=1e-12)
    np.testing.assert_allclose(res["baseMean"], (c / ratio).mean(axis=1), rtol=1e-12)
    np.testing.assert_allclose(res["baseVar"], (c / ratio).var(axis=1, ddof=1), rtol=1e-12)

    pos_geo = np.where(c > 0, logc, 0.0).sum(axis=1) / c.shape[1]
    pos = np.array([np.exp(np.median((logc[:, j] - pos_geo)[c[:, j] > 0])) for j in range(c.shape[1])])
    pos /= np.exp(np.mean(np.log(pos)))
    res = mirel.deseq2_fit(c, two_groups(8), sf_type="poscounts")
    np.testing.assert_allclose(res["size_factors"], pos, rtol=1e-12)
    assert np.exp(np.log(res["size_factors"]).mean()) == pytest.approx(1.0, abs=1e-14)


def test_given_size_factors(data):
    sf = np.linspace(0.5, 2.0, 8).reshape(1, 8)
    res = mirel.deseq2_fit(data, two_groups(8), size_factors=sf)
    np.testing.assert_array_equal(res["size_factors"], sf.ravel())
    np.testing.assert_allclose(res["baseMean"], (data / sf).mean(axis=1), rtol=1e-12)


def covariates(rng, m, near_singular):
    x = np.column_stack([np.ones(m), rng.normal(size=m), rng.normal(size=m)])
    if near_singular:
        x[:, 2] = x[:, 1] + 1e-4 * rng.normal(size=m)  # condition number of XᵀWX ~ 1e9
    return x


@pytest.mark.parametrize("near_singular", [False, True])
def test_covariance_and_deviance_against_numpy(near_singular):
    # Continuous covariates: no design groups, every gene goes through the GLM fit. beta_cov is
    # (XᵀWX + λI)⁻¹·XᵀWX·(XᵀWX + λI)⁻¹ at the fitted means, which numpy rebuilds from beta.
    rng = np.random.default_rng(3)
    m = 10
    x = covariates(rng, m, near_singular)
    counts = nb_counts(rng, 40, m, base=200.0)
    res = mirel.deseq2_fit(counts, x)
    sf = res["size_factors"]
    cond = 1e-12 if not near_singular else 1e-5  # relative error grows with the condition number
    for g in range(40):
        mu = sf * np.exp(x @ (res["beta"][g] * LN2))
        w = np.maximum(mu, 0.5) / (1 + res["dispersion"][g] * np.maximum(mu, 0.5))
        b = x.T @ (w[:, None] * x)
        a = np.linalg.inv(b + RIDGE * np.eye(3))
        np.testing.assert_allclose(res["beta_cov"][g] * LN2**2, a @ b @ a, rtol=cond, atol=0)
        dev = -2 * nb_logpmf(counts[g], mu, res["dispersion"][g]).sum()
        assert res["deviance"][g] == pytest.approx(dev, rel=1e-9)


def test_lrt_against_scipy(data):
    x = two_groups(8)
    res = mirel.deseq2_fit(data, x, reduced=x[:, :1].copy())
    sf, alpha = res["size_factors"], res["dispersion"]
    q = (data / sf).mean(axis=1)
    red = np.array([-2 * nb_logpmf(data[g], sf * q[g], alpha[g]).sum() for g in range(len(data))])
    np.testing.assert_allclose(res["devianceReduced"], red, rtol=1e-9)
    np.testing.assert_allclose(res["LRTStatistic"], red - res["deviance"], rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(res["LRTPvalue"], stats.chi2.sf(np.maximum(res["LRTStatistic"], 0), 1), rtol=1e-9)
    assert res["betaConvReduced"].all()
    # A two-factor reduced model goes through the GLM fit instead.
    x3 = np.column_stack([x, np.tile([0.0, 1.0], 4)])
    res3 = mirel.deseq2_fit(data, x3, reduced=x)
    assert np.all(res3["LRTStatistic"] > -1e-6) and np.all(res3["LRTPvalue"] <= 1)


def test_all_zero_gene_and_one_sided_gene(data):
    c = data.copy()
    c[4] = 0.0
    c[7, :4] = 0.0  # expressed in one group only: the log fold change runs away
    res = mirel.deseq2_fit(c, two_groups(8))
    assert res["allZero"][4] and res["allZero"].sum() == 1
    for key in ("dispGeneEst", "dispFit", "dispMAP", "dispersion", "betaIter", "deviance", "maxCooks"):
        assert np.isnan(res[key][4]), key
    assert np.isnan(res["beta"][4]).all() and np.isnan(res["cooks"][4]).all()
    assert not res["dispOutlier"][4] and not res["betaConv"][4] and not res["replace"][4]
    assert res["baseMean"][4] == 0.0
    assert np.all(np.isfinite(res["beta"][7])) and np.all(np.abs(res["beta"][7]) <= 30.0)
    assert res["beta"][7, 1] > 5


def test_design_groups_count_for_cooks(data):
    # Groups of 2 and 3 samples (rows (1,0) twice, (1,1) three times) and one of 3 more: only
    # samples in groups of at least 3 count for maxCooks; min_replicates_for_replace = 3 makes
    # exactly those replaceable.
    x = np.array([[1, 0, 0], [1, 0, 0], [1, 1, 0], [1, 1, 0], [1, 1, 0], [1, 0, 1], [1, 0, 1], [1, 0, 1]], float)
    c = data.copy()
    res = mirel.deseq2_fit(c, x, min_replicates_for_replace=4.0)
    counted = np.array([0, 0, 1, 1, 1, 1, 1, 1], bool)
    np.testing.assert_array_equal(res["maxCooks"], res["cooks"][:, counted].max(axis=1))
    assert "replaceCounts" not in res
    assert "replaceCounts" in mirel.deseq2_fit(c, x, min_replicates_for_replace=3.0)
    no_three = mirel.deseq2_fit(c[:, :4].copy(), x[:4, :2].copy())
    assert np.isnan(no_three["maxCooks"]).all()


def test_outlier_replacement():
    rng = np.random.default_rng(11)
    m = 14
    x = two_groups(m)
    c = nb_counts(rng, 60, m, disp=0.05, base=100.0)
    c[9, 3] = 20000.0
    res = mirel.deseq2_fit(c, x, reduced=x[:, :1].copy())
    assert res["cooks"][9, 3] > res["cooksCutoff"]
    assert res["cooksCutoff"] == pytest.approx(stats.f.ppf(0.99, 2, m - 2), rel=1e-12)
    flagged = np.where(res["replace"])[0]
    assert 9 in flagged
    sf = res["size_factors"]
    expected = math.trunc(sf[3] * stats.trim_mean(c[9] / sf, 0.2))
    assert res["replaceCounts"][9, 3] == expected
    assert res["messages"] == [f"replacing outliers and refitting for {len(flagged)} genes "
                               "(min_replicates_for_replace = 7)"]
    # The refit sees the replaced count; every sample is replaceable, so maxCooks is NaN.
    assert res["baseMean"][9] == pytest.approx((res["replaceCounts"][9] / sf).mean(), rel=1e-12)
    assert np.isnan(res["maxCooks"]).all()
    # Only the refitted genes change compared with a fit that replaces nothing.
    plain = mirel.deseq2_fit(c, x, reduced=x[:, :1].copy(), min_replicates_for_replace=8.0)
    assert "replaceCounts" not in plain and not plain["replace"].any() and plain["messages"] == []
    others = ~res["replace"]
    np.testing.assert_array_equal(res["beta"][others], plain["beta"][others])
    assert res["dispPriorVar"] == plain["dispPriorVar"] and np.array_equal(res["trend"], plain["trend"])
    assert not np.allclose(res["beta"][9], plain["beta"][9])
    # Fractional settings print as such.
    assert "= 6.5)" in mirel.deseq2_fit(c, x, min_replicates_for_replace=6.5)["messages"][0]


def test_mean_trend_fallbacks(data):
    # Counts exactly proportional to the size factors: no gene-wise estimate leaves the floor.
    sf = np.array([1.0, 2.0, 1.0, 2.0, 1.0, 3.0, 1.0, 2.0])
    c = np.outer(np.arange(1, 31) * 4.0, sf)
    res = mirel.deseq2_fit(c, two_groups(8), size_factors=sf)
    assert res["messages"] == ["all gene-wise dispersion estimates are within 2 orders of magnitude from the "
                               "minimum value; using their mean as the trend"]
    assert res["fitType"] == "mean" and np.array_equal(res["trend"], [1e-7])
    assert np.all(res["dispMAP"] == 1e-7) and np.all(res["dispersion"] == 1e-7) and not res["dispOutlier"].any()
    assert np.isnan(res["varLogDispEsts"]) and res["dispPriorVar"] == 0.25

    # Asking for the mean: the trend is the (untrimmed, under 1000 values) mean of the
    # estimates above 1e-7, without a message.
    res = mirel.deseq2_fit(data, two_groups(8), fit_type="mean")
    est = res["dispGeneEst"]
    assert res["fitType"] == "mean" and res["messages"] == []
    assert res["trend"][0] == pytest.approx(est[est > 1e-7].mean(), rel=1e-12)
    np.testing.assert_array_equal(res["dispFit"], np.full(len(est), res["trend"][0]))

    # Poisson counts: the parametric fit finds no positive a + b/mean.
    pois = np.random.default_rng(2).poisson(50, (80, 8)).astype(np.float64)
    res = mirel.deseq2_fit(pois, two_groups(8))
    if res["fitType"] == "mean":
        assert res["messages"][0].startswith(("the parametric dispersion trend (a + b/mean) did not fit",
                                              "all gene-wise dispersion estimates"))


def test_small_df_prior_variance(data):
    # 5 samples and 2 coefficients (df = 3): the prior variance comes from the histogram match
    # and is a point of the 1000-point grid on [0, 8], or its floor 0.25.
    res = mirel.deseq2_fit(data[:, [0, 1, 2, 5, 6]].copy(), two_groups(5))
    v = res["dispPriorVar"]
    assert v == 0.25 or min(abs(v - 8 * t / 999) for t in range(1000)) < 1e-15
    # df = 4 takes the trigamma path: max(varLogDispEsts − ψ₁(2), 0.25).
    res = mirel.deseq2_fit(data[:, :6].copy(), two_groups(6))
    from scipy.special import polygamma
    assert res["dispPriorVar"] == pytest.approx(max(res["varLogDispEsts"] - polygamma(1, 2.0), 0.25), rel=1e-12)


def test_thread_count_independent():
    code = """
import numpy as np, mirel
rng = np.random.default_rng(5)
m = 14
x = np.column_stack([np.ones(m), np.repeat([0.0, 1.0], 7)])
c = rng.poisson(rng.gamma(10.0, np.exp(rng.normal(4, 1, 300))[:, None] / 10.0 * np.ones(m))).astype(float)
c[3, 2] = 50000.0
res = mirel.deseq2_fit(c, x, reduced=x[:, :1].copy())
result = {k: (v.tobytes() if isinstance(v, np.ndarray) else v) for k, v in res.items()}
"""
    one = run_pinned(code, {0})
    many = run_pinned(code, all_cpus())
    assert one == many
    assert one["messages"]

"""harmony: the ridge correction against a plain weighted ridge fit, batch removal on data with
a known answer, the argument checks and their order, and reproducibility."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy.spatial import cKDTree

import mirel
from harmony_data import shifted_types
from helpers import all_cpus, run_pinned


# ---- shared pieces -------------------------------------------------------------------------

def neighbour_labels(x, labels, k=30):
    """Labels of the k nearest other cells of every cell (plain kd-tree, self dropped)."""
    _, idx = cKDTree(np.asarray(x, np.float64)).query(x, k=k + 1)
    return labels[idx[:, 1:]]


def mean_lisi(x, labels, k=30):
    """Mean inverse Simpson index of `labels` over each cell's k nearest neighbours (uniform
    weights): 1 when every neighbourhood holds one label, about L when L labels mix evenly."""
    nb = neighbour_labels(x, labels, k)
    shares = np.stack([(nb == v).mean(1) for v in np.unique(labels)], 1)
    return float(np.mean(1.0 / (shares ** 2).sum(1)))


def same_type_share(x, types, k=30):
    return float(np.mean(neighbour_labels(x, types, k) == types[:, None]))


def ridge_reference(z, r, batch, levels, lamb, alpha, cutoff):
    """One correction from the final probabilities r, written as a weighted ridge regression
    over cells: per cluster, the design is an intercept plus one indicator per active level,
    fitted on the cells that have an active level, weights r[:, k], intercept unpenalised."""
    z = z.astype(np.float64)
    r = r.astype(np.float64)
    n, k = r.shape
    n_levels = sum(levels)
    level_cov = np.repeat(np.arange(len(levels)), levels)
    phi = np.zeros((n, n_levels))
    for row in batch:
        phi[np.arange(n), row] = 1.0
    size = phi.sum(0)
    o = r.T @ phi
    e = r.sum(0)[:, None] * (size / n)[None, :]
    z_corr = z.copy()
    y = {}
    for c in range(k):
        above = o[c] / size > cutoff
        per_cov = np.bincount(level_cov[above], minlength=len(levels))
        active = above & (per_cov[level_cov] >= 2)
        if not active.any():
            continue
        ind = phi[:, active]
        w = r[:, c] * (ind.sum(1) > 0)
        x = np.hstack([np.ones((n, 1)), ind])
        pen = np.asarray(lamb, np.float64)[active] if lamb is not None else alpha * e[c, active]
        a = x.T @ (w[:, None] * x) + np.diag(np.concatenate([[0.0], pen]))
        coef = np.linalg.solve(a, x.T @ (w[:, None] * z))
        y[c] = coef[0] / np.linalg.norm(coef[0])
        z_corr -= r[:, [c]] * (ind @ coef[1:])
    return z_corr, y


# ---- the correction step -------------------------------------------------------------------

def partly_shared():
    """Two covariates whose last levels occur in one cell type only, so that in the other
    types' clusters neither covariate has all its levels active."""
    z, batch, types, levels = shifted_types(n_types=3, per=40, d=8, seed=3, batch_levels=(3, 2))
    batch = batch.copy()
    batch[0, (types == 0) & (batch[0] == 2)] = 1
    batch[0, (types != 0) & (batch[0] == 2)] = 0
    batch[0, types == 0] = np.where(np.arange((types == 0).sum()) % 2, 2, batch[0, types == 0])
    batch[1, types != 1] = 3
    return z, batch, types, levels


@pytest.mark.parametrize(
    "case, lamb, cutoff",
    [
        ("one covariate", None, 1e-5),
        ("one covariate", [1.0, 0.5, 4.0], 1e-5),
        ("two covariates", None, 1e-5),
        ("two covariates", [1.0, 0.5, 2.0, 3.0, 0.1], 1e-5),
        ("partly shared levels", None, 1e-3),
        # levels of more than 8192 cells: the folds and the level products merge partial sums
        ("two covariates, many cells", None, 1e-5),
    ],
)
def test_one_correction_matches_weighted_ridge(case, lamb, cutoff):
    if case == "partly shared levels":
        z, batch, _, levels = partly_shared()
    elif case == "two covariates, many cells":
        z, batch, _, levels = shifted_types(per=700, d=4, seed=8, batch_levels=(2, 3))
    else:
        z, batch, _, levels = shifted_types(per=30, d=8, seed=1, batch_levels=(3,) if case == "one covariate" else (3, 2))
    theta = [2.0] * sum(levels)
    out = mirel.harmony(z, batch, levels, 6, theta, lamb=lamb, max_iter_harmony=1, batch_prop_cutoff=cutoff, seed=5)
    z_ref, y_ref = ridge_reference(z, out["R"], batch, levels, lamb, 0.2, cutoff)
    assert y_ref, "the fixture must correct some cluster"
    # float32 inputs, products and outputs: errors of a few float32 ulps of values up to ~15
    np.testing.assert_allclose(out["Z_corr"], z_ref, rtol=1e-4, atol=1e-4 * np.abs(z).max())
    for c, row in y_ref.items():
        np.testing.assert_allclose(out["Y"][c], row, rtol=1e-4, atol=1e-4)
    assert len(out["objective_harmony"]) == 2 and len(out["kmeans_rounds"]) == 1


@pytest.mark.parametrize(
    "kwargs",
    [
        {"batch_prop_cutoff": 2.0},  # no level's share can exceed it: no cluster is corrected
        {"lamb": [0.0, 0.0, 0.0]},  # unpenalised indicators of every level sum to the intercept
    ],
    ids=["no active level", "singular ridge system"],
)
def test_uncorrected_clusters_leave_cells_in_place(kwargs):
    z, batch, _, levels = shifted_types(per=20, d=6, seed=2)
    out = mirel.harmony(z, batch, levels, 4, [1.0] * 3, max_iter_harmony=2, **kwargs)
    np.testing.assert_array_equal(out["Z_corr"], z)


# ---- known answer --------------------------------------------------------------------------

@pytest.mark.parametrize("batch_levels", [(3,), (3, 2)], ids=["one covariate", "two covariates"])
def test_removes_batch_offsets_and_keeps_types_apart(batch_levels):
    z, batch, types, levels = shifted_types(per=60, seed=4, batch_levels=batch_levels)
    out = mirel.harmony(z, batch, levels, 8, [2.0] * sum(levels), seed=1)
    zc = out["Z_corr"]
    for row, n_levels in zip(batch, levels):
        before, after = mean_lisi(z, row), mean_lisi(zc, row)
        # 30 neighbours drawn from L evenly mixed labels give about 1 / (1/L + (1 − 1/L)/30)
        ideal = 1.0 / (1.0 / n_levels + (1.0 - 1.0 / n_levels) / 30)
        assert before < 0.6 * ideal
        assert after > 0.95 * ideal
    assert mean_lisi(zc, types) < 1.05
    assert same_type_share(zc, types) >= 0.95
    rows = out["R"]
    assert rows.shape == (len(z), 8) and rows.dtype == np.float32
    np.testing.assert_allclose(rows.sum(1), 1.0, rtol=1e-5)


def test_result_layout_and_reproducibility():
    z, batch, _, levels = shifted_types(per=15, d=5, seed=6)
    first = mirel.harmony(z, batch, levels, 5, [2.0] * 3, seed=11)
    assert list(first) == ["Z_corr", "R", "Y", "objective_harmony", "objective_kmeans", "kmeans_rounds", "converged"]
    assert first["Z_corr"].shape == z.shape and first["Z_corr"].dtype == np.float32
    assert first["Y"].shape == (5, z.shape[1])
    np.testing.assert_allclose(np.linalg.norm(first["Y"], axis=1), 1.0, rtol=1e-5)
    assert isinstance(first["converged"], bool)
    assert all(isinstance(v, int) for v in first["kmeans_rounds"])
    assert len(first["objective_harmony"]) == len(first["kmeans_rounds"]) + 1
    assert len(first["objective_kmeans"]) == 1 + sum(first["kmeans_rounds"])
    again = mirel.harmony(z, batch, levels, 5, [2.0] * 3, seed=11)
    for key in ("Z_corr", "R", "Y"):
        assert first[key].tobytes() == again[key].tobytes()
    assert first["objective_kmeans"] == again["objective_kmeans"]


def test_results_do_not_depend_on_the_thread_count():
    # Two covariates and enough cells that the mass folds, the k-means start and the level
    # products all split their work: several 4096-cell chunks per block, and covariate-1
    # levels of more than 8192 cells, whose products are summed over several slices.
    code = """
    import mirel
    from harmony_data import shifted_types
    z, batch, _, levels = shifted_types(n_types=4, per=700, d=8, seed=4, batch_levels=(3, 2))
    out = mirel.harmony(z, batch, levels, 6, [2.0] * 5, block_size=0.3, max_iter_harmony=2,
                        max_iter_kmeans=3, seed=5)
    result = ([out[key].tobytes() for key in ("Z_corr", "R", "Y")], out["objective_kmeans"])
    """
    assert run_pinned(code, {min(all_cpus())}) == run_pinned(code, None)


def test_clustering_phase_without_rounds_and_edge_parameters():
    z, batch, _, levels = shifted_types(n_types=2, per=5, d=4, seed=7)
    n = len(z)
    out = mirel.harmony(z, batch, levels, n, [1.0] * 3, max_iter_kmeans=0, block_size=1.0, max_iter_harmony=3)
    assert out["kmeans_rounds"][0] == 0
    assert out["objective_harmony"][1] == out["objective_harmony"][0]
    # the objective did not move in the first phase, so the loop stops after one iteration
    assert out["converged"] and out["kmeans_rounds"] == [0]


# ---- checks and messages -------------------------------------------------------------------

def base_args():
    rng = np.random.default_rng(0)
    z = rng.normal(size=(12, 3)).astype(np.float32)
    batch = np.array([np.arange(12) % 2, 2 + np.arange(12) % 3], dtype=np.uint32)
    return dict(z=z, batch=batch, levels=[2, 3], n_clusters=3, theta=[1.0] * 5)


def _strided_z(a):
    a["z"] = np.zeros((12, 6), np.float32)[:, ::2]


def _transposed_batch(a):
    a["batch"] = np.ascontiguousarray(a["batch"].T).T


def _set(**kw):
    return lambda a: a.update(kw)


def _covariate_1_low(a):
    a["batch"][1, 4] = 1


@pytest.mark.parametrize(
    "change, message",
    [
        (_strided_z, "z must be C-contiguous"),
        (_transposed_batch, "batch must be C-contiguous"),
        (_set(levels=[5]), "batch must have shape (len(levels), N)"),
        (lambda a: a.update(batch=np.ascontiguousarray(a["batch"][:, :11])), "batch must have shape (len(levels), N)"),
        (_set(z=np.zeros((1, 3), np.float32), batch=np.zeros((2, 1), np.uint32)), "z must be a non-empty N × d matrix"),
        (_set(z=np.zeros((12, 0), np.float32)), "z must be a non-empty N × d matrix"),
        (_set(batch=np.zeros((0, 12), np.uint32), levels=[], theta=[]),
         "batch must hold one row of N level ids per covariate"),
        (_set(n_clusters=1), "n_clusters must be in [2, N]"),
        (_set(n_clusters=13), "n_clusters must be in [2, N]"),
        (_set(n_clusters=1, theta=[1.0]), "n_clusters must be in [2, N]"),  # first failure wins
        (_set(theta=[1.0] * 4), "theta/lambda must have one value per batch level"),
        (_set(lamb=[1.0] * 6), "theta/lambda must have one value per batch level"),
        (_set(block_size=0.0), "block_size must be in (0, 1] and sigma positive"),
        (_set(block_size=1.5), "block_size must be in (0, 1] and sigma positive"),
        (_set(block_size=math.nan), "block_size must be in (0, 1] and sigma positive"),
        (_set(sigma=0.0), "block_size must be in (0, 1] and sigma positive"),
        (_set(max_iter_harmony=0), "max_iter_harmony must be >= 1"),
        (_covariate_1_low, "batch ids of covariate 1 out of range"),
        (_set(levels=[2, 0, 3], theta=[1.0] * 5, batch=np.zeros((3, 12), np.uint32)),
         "batch ids of covariate 1 out of range"),
        (lambda a: a["z"].__setitem__((3, 1), np.nan), "Harmony produced non-finite coordinates"),
    ],
)
def test_messages(change, message):
    args = base_args()
    change(args)
    with pytest.raises(ValueError) as info:
        mirel.harmony(**args)
    assert str(info.value) == message


def test_argument_kinds():
    assert mirel.harmony.__text_signature__ == (
        "(z, batch, levels, n_clusters, theta, lamb=None, sigma=0.1, alpha=0.2, block_size=0.05, max_iter_harmony=10, "
        "max_iter_kmeans=20, epsilon_cluster=1e-3, epsilon_harmony=1e-2, batch_prop_cutoff=1e-5, seed=0)")
    args = base_args()
    with pytest.raises(TypeError, match="^argument 'lamb': "):
        mirel.harmony(**args, lamb="abc")
    with pytest.raises(TypeError, match="^argument 'batch': "):
        mirel.harmony(**dict(args, batch=args["batch"].astype(np.int64)))
    out = mirel.harmony(**dict(args, n_clusters=12), lamb=None, max_iter_kmeans=0)
    assert out["R"].shape == (12, 12)

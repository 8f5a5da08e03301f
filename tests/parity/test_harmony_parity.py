"""harmony against harmonypy on the same data: batch mixing (iLISI), cell-type separation
(cLISI) and the kNN same-type share. Coordinates are not compared: harmonypy's diversity
penalty differs in form, so the two embeddings differ while both remove the batch effect."""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.spatial import cKDTree

import mirel

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from harmony_data import shifted_types  # noqa: E402

harmonypy = pytest.importorskip("harmonypy")
pd = pytest.importorskip("pandas")


def scores(x, labels_list, types, k=30):
    """(iLISI per covariate, cLISI, same-type share) with uniform weights over k neighbours."""
    _, idx = cKDTree(np.asarray(x, np.float64)).query(x, k=k + 1)
    idx = idx[:, 1:]

    def lisi(labels):
        nb = labels[idx]
        shares = np.stack([(nb == v).mean(1) for v in np.unique(labels)], 1)
        return float(np.mean(1.0 / (shares ** 2).sum(1)))

    return [lisi(lab) for lab in labels_list], lisi(types), float(np.mean(types[idx] == types[:, None]))


def peer_embedding(z, batch, n_clusters, theta, seed):
    meta = pd.DataFrame({f"cov{j}": pd.Categorical(row.astype(str)) for j, row in enumerate(batch)})
    out = harmonypy.run_harmony(z.astype(np.float64), meta, list(meta.columns), theta=theta, nclust=n_clusters,
                                max_iter_harmony=10, max_iter_kmeans=20, verbose=False, random_state=seed)
    zc = np.asarray(out.Z_corr)
    return zc if zc.shape == z.shape else zc.T


@pytest.mark.parametrize("batch_levels", [(4,), (3, 2)], ids=["one covariate", "two covariates"])
def test_mixing_and_separation_at_least_as_good_as_harmonypy(batch_levels):
    # Types close enough that single runs of either tool vary with the seed (iLISI from about
    # 2.2 to 3.3 with four batches), so both are judged by their mean over the same seeds.
    z, batch, types, _ = shifted_types(n_types=5, per=50, d=20, batch_levels=batch_levels, offset=2.0, sep=1.5)
    n_clusters, seeds = 10, range(5)
    ours = [scores(mirel.harmony(z, batch, list(batch_levels), n_clusters, [2.0] * sum(batch_levels),
                                 max_iter_harmony=10, seed=s)["Z_corr"], list(batch), types) for s in seeds]
    peer = [scores(peer_embedding(z, batch, n_clusters, [2.0] * len(batch_levels), s), list(batch), types)
            for s in seeds]
    ilisi, p_ilisi = np.mean([r[0] for r in ours], 0), np.mean([r[0] for r in peer], 0)
    clisi, p_clisi = np.mean([r[1] for r in ours]), np.mean([r[1] for r in peer])
    share, p_share = np.mean([r[2] for r in ours]), np.mean([r[2] for r in peer])
    # The means of five runs still move by about 1% when the seeds change.
    assert np.all(ilisi >= 0.99 * p_ilisi)
    assert clisi <= 1.01 * p_clisi
    assert share >= p_share - 0.01

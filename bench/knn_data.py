"""Inputs of the kNN benchmarks: embeddings shaped like single-cell PCA scores."""

from __future__ import annotations

import numpy as np


def clustered(n: int, d: int = 50, n_clusters: int = 40, seed: int = 0) -> np.ndarray:
    """n points around n_clusters centres of uneven size, float32 (n, d).

    Like principal-component scores, the spread falls off along the columns (both between and
    within clusters), and each cluster is itself stretched along a few directions, so that
    neighbourhoods are not balls around well separated centres.
    """
    rng = np.random.default_rng(seed)
    scale = 1.0 / np.sqrt(1.0 + np.arange(d))
    centres = rng.standard_normal((n_clusters, d)) * scale * 4.0
    sizes = rng.dirichlet(np.full(n_clusters, 2.0))
    label = rng.choice(n_clusters, n, p=sizes)
    axes = rng.standard_normal((n_clusters, 3, d)) * scale
    t = rng.standard_normal((n, 3)) * 1.5
    x = centres[label] + np.einsum("nk,nkd->nd", t, axes[label]) + rng.standard_normal((n, d)) * scale
    return x.astype(np.float32)


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    """Mean fraction of each row's true neighbours that were found (rows in chunks, so the
    row × k × k comparison stays small)."""
    k = truth.shape[1]
    hits = 0
    for lo in range(0, len(truth), 8192):
        f, t = found[lo : lo + 8192, :k], truth[lo : lo + 8192]
        hits += int((f[:, :, None] == t[:, None, :]).any(2).sum())
    return hits / truth.size


def without_self(idx: np.ndarray, dist: np.ndarray, k: int):
    """A peer's k + 1 neighbours of each row of its own index, minus the row itself (or minus
    the last neighbour where the row did not list itself, as with exact duplicates)."""
    n = idx.shape[0]
    is_self = idx == np.arange(n)[:, None]
    drop = np.where(is_self.any(1), is_self.argmax(1), idx.shape[1] - 1)
    keep = np.ones(idx.shape, bool)
    keep[np.arange(n), drop] = False
    return idx[keep].reshape(n, -1)[:, :k], dist[keep].reshape(n, -1)[:, :k].astype(np.float32)

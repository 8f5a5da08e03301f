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
    """Mean fraction of each row's true neighbours that were found."""
    k = truth.shape[1]
    hits = sum(len(np.intersect1d(a, b, assume_unique=True)) for a, b in zip(found[:, :k], truth))
    return hits / truth.size

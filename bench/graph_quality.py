"""Modularity of a partition of an undirected weighted graph, written plainly in numpy; the
Leiden benchmark and the demo score every partition with it."""

from __future__ import annotations

import numpy as np


def modularity(n, rows, cols, weights, labels, resolution=1.0):
    """Modularity with a resolution: (1/2m) Σ_ij [A_ij − γ k_i k_j / 2m] δ(c_i, c_j), each edge
    (rows[e], cols[e]) listed once (duplicate pairs add up)."""
    labels = np.asarray(labels, np.int64)
    w = weights.astype(np.float64)
    two_m = 2 * w.sum()
    strength = np.bincount(rows, w, n) + np.bincount(cols, w, n)
    inside = 2 * w[labels[rows] == labels[cols]].sum()
    k_c = np.bincount(labels, strength)
    return (inside - resolution * (k_c**2).sum() / two_m) / two_m

"""Synthetic embeddings with a known answer for the Harmony tests: cell types shared by every
batch, each batch level shifted by a fixed offset."""

from __future__ import annotations

import numpy as np


def shifted_types(n_types=4, per=60, d=16, seed=0, batch_levels=(3,), offset=1.0, sep=4.0):
    """Cell types shared by every batch; each level of each covariate adds its own fixed
    offset; `sep` spreads the type centres. Cells are shuffled so that input order differs from
    covariate order. Returns (z float32 (n, d), batch uint32 (n_cov, n), types, levels)."""
    rng = np.random.default_rng(seed)
    centers = rng.normal(scale=sep, size=(n_types, d))
    n = n_types * per * int(np.prod(batch_levels))
    types = np.arange(n) % n_types
    z = centers[types] + rng.normal(size=(n, d))
    rows, first = [], 0
    for n_levels in batch_levels:
        ids = rng.integers(0, n_levels, size=n)
        z += rng.normal(scale=offset, size=(n_levels, d))[ids]
        rows.append(ids + first)
        first += n_levels
    perm = rng.permutation(n)
    batch = np.ascontiguousarray(np.stack(rows)[:, perm], dtype=np.uint32)
    return z[perm].astype(np.float32), batch, types[perm], list(batch_levels)

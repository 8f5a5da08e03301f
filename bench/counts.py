"""A seeded synthetic count matrix for the streaming benchmarks, built chunk by chunk.

Each cell stores each gene independently with probability `density` (geometric gaps between
stored genes give sorted, distinct indices without a sort); values are 1 + geometric counts
around a log-normal mean per gene, so a few genes dominate as in real data. Both draws come
from uniform variates by inversion, which numpy vectorises far better than its samplers.
"""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp


def make_counts(n_cells: int, n_genes: int, per_cell: int, seed: int = 0, chunk: int = 5000) -> sp.csr_matrix:
    rng = np.random.default_rng(seed)
    p = per_cell / n_genes
    mu = rng.lognormal(mean=-0.5, sigma=1.2, size=n_genes)
    # 1 + Geometric on {0, 1, …} with mean mu: failure probability q = mu / (1 + mu).
    inv_log_q = (1.0 / np.log(mu / (1.0 + mu))).astype(np.float32)
    inv_log_gap = np.float32(1.0 / np.log1p(-p))
    # Enough gaps per cell to pass n_genes with overwhelming probability (mean + 8 sd).
    k = int(n_genes * p + 8 * np.sqrt(n_genes * (1 - p) / p) + 16)
    indptr = [np.zeros(1, np.int64)]
    indices, data = [], []
    offset = 0
    for lo in range(0, n_cells, chunk):
        m = min(chunk, n_cells - lo)
        gaps = 1 + (np.log1p(-rng.random((m, k), dtype=np.float32)) * inv_log_gap).astype(np.int32)
        genes = np.cumsum(gaps, axis=1, dtype=np.int32) - 1
        keep = genes < n_genes
        assert not keep[:, -1].any(), "too few gaps drawn"
        g = genes[keep]
        counts = keep.sum(axis=1)
        indices.append(g)
        u = 1 - rng.random(g.size, dtype=np.float32)  # (0, 1]
        data.append(1 + np.floor(np.log(u) * inv_log_q[g]))
        indptr.append(offset + np.cumsum(counts, dtype=np.int64))
        offset += int(counts.sum())
    x = sp.csr_matrix((np.concatenate(data), np.concatenate(indices), np.concatenate(indptr)),
                      shape=(n_cells, n_genes))
    x.has_sorted_indices = True
    return x


def chunks(x: sp.csr_matrix, size: int):
    """(first_cell, indptr slice, genes as uint32 view, values) for consecutive cell blocks."""
    genes = x.indices.view(np.uint32) if x.indices.dtype == np.int32 else x.indices.astype(np.uint32)
    indptr = x.indptr.astype(np.int64, copy=False)
    for lo in range(0, x.shape[0], size):
        hi = min(lo + size, x.shape[0])
        a, b = indptr[lo], indptr[hi]
        yield lo, indptr[lo:hi + 1], genes[a:b], x.data[a:b]

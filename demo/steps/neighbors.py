"""Nearest neighbours: the kNN graph of the cells' principal-component scores."""

from __future__ import annotations

import time

import numpy as np

import mirel

N_NEIGHBORS = 15
N_PCS = 50
N_STANDIN_GENES = 1000


def standin_pcs(ctx) -> np.ndarray:
    """STAND-IN until the PCA step is merged: 50 PCs of the kept cells by a dense numpy
    eigendecomposition of the log-normalised counts of the 1000 most variable kept genes."""
    data = ctx.data
    row = np.repeat(np.arange(data.n_cells), np.diff(data.indptr))
    total = np.bincount(row, weights=data.values, minlength=data.n_cells)
    keep = (ctx.cell_map[row] >= 0) & (ctx.gene_map[data.genes] >= 0)
    r = ctx.cell_map[row[keep]]
    g = ctx.gene_map[data.genes[keep]]
    v = np.log1p(data.values[keep] * (1e4 / total[row[keep]]))
    n, m = len(ctx.kept_cells), len(ctx.kept_genes)
    mean = np.bincount(g, weights=v, minlength=m) / n
    var = np.bincount(g, weights=v * v, minlength=m) / n - mean**2
    top = np.argsort(-var, kind="stable")[:N_STANDIN_GENES]
    col = np.full(m, -1)
    col[top] = np.arange(top.size)
    sel = col[g] >= 0
    x = np.zeros((n, top.size))
    x[r[sel], col[g[sel]]] = v[sel]
    x -= x.mean(axis=0)
    _, vecs = np.linalg.eigh(x.T @ x)
    return np.ascontiguousarray(x @ vecs[:, ::-1][:, :N_PCS], dtype=np.float32)


def run(ctx):
    pcs = getattr(ctx, "pcs", None)
    if pcs is None:
        print(f"  (stand-in embedding: {N_PCS} PCs by numpy of the log-normalised kept cells)")
        pcs = standin_pcs(ctx)
    pcs = np.ascontiguousarray(pcs, dtype=np.float32)
    n = pcs.shape[0]
    t = time.perf_counter()
    indices, distances = mirel.knn_graph(pcs, N_NEIGHBORS)
    seconds = time.perf_counter() - t
    ctx.knn = (indices, distances)

    cell_type = ctx.data.cell_type[ctx.kept_cells]
    same = cell_type[indices] == cell_type[:, None]
    method = "exact" if n <= 20000 else "inverted file"
    print(f"  {n:,} cells x {pcs.shape[1]} PCs -> {indices.shape[1]} neighbours each "
          f"({method} search, {seconds * 1000:.0f} ms)")
    print(f"  neighbour distance: mean {distances.mean():.3f}, "
          f"median nearest {np.median(distances[:, 0]):.3f}, median {N_NEIGHBORS}th {np.median(distances[:, -1]):.3f}")
    print(f"  neighbours of the same known cell type: {same.mean():.1%}")

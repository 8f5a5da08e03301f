"""Batch integration: Harmony on the principal-component scores, with the dataset's two
technical batches as the covariate. Later steps (neighbours, clustering) use the corrected
scores."""

from __future__ import annotations

import os
import time

import numpy as np

import mirel

N_NEIGHBORS = 30
THETA = 2.0
OUT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "out")


def mean_lisi(indices: np.ndarray, labels: np.ndarray) -> float:
    """Mean inverse Simpson index of the labels among each cell's neighbours (uniform
    weights): 1 when a neighbourhood holds one label, up to the number of labels when mixed."""
    neighbours = labels[indices]
    shares = np.stack([(neighbours == v).mean(axis=1) for v in np.unique(labels)], axis=1)
    return float(np.mean(1.0 / (shares**2).sum(axis=1)))


def scores(pcs, batch, cell_type):
    indices, _ = mirel.knn_graph(pcs, N_NEIGHBORS)
    return mean_lisi(indices, batch), mean_lisi(indices, cell_type), float(np.mean(cell_type[indices] == cell_type[:, None]))


def picture(before, after, batch, cell_type):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    palette = np.array(plt.get_cmap("tab10").colors)
    # Drawn in a shuffled order so that no batch hides the other by being drawn last.
    shuffled = np.random.default_rng(0).permutation(len(batch))
    fig, axes = plt.subplots(2, 2, figsize=(10, 9))
    for col, (title, x) in enumerate((("PCA scores", before), ("after Harmony", after))):
        for row, (name, labels) in enumerate((("batch", batch), ("cell type", cell_type))):
            ax = axes[row, col]
            ax.scatter(x[shuffled, 0], x[shuffled, 1], c=palette[labels[shuffled] % 10], s=2, rasterized=True)
            ax.set_title(f"{title}, coloured by {name}")
            ax.set_xlabel("component 1")
            ax.set_ylabel("component 2")
    fig.tight_layout()
    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, "harmony.png")
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return path


def run(ctx):
    pcs = np.ascontiguousarray(ctx.pcs, dtype=np.float32)
    batch_of_cell = ctx.data.batch[ctx.kept_cells]
    cell_type = ctx.data.cell_type[ctx.kept_cells]
    levels, batch = np.unique(batch_of_cell, return_inverse=True)
    n = pcs.shape[0]
    n_clusters = int(min(100, max(2, n // 30)))

    before = scores(pcs, batch, cell_type)
    t = time.perf_counter()
    out = mirel.harmony(pcs, batch.astype(np.uint32)[None, :], [levels.size], n_clusters, [THETA] * levels.size)
    seconds = time.perf_counter() - t
    corrected = out["Z_corr"]
    after = scores(corrected, batch, cell_type)

    print(f"  {n:,} cells x {pcs.shape[1]} PCs, {levels.size} batches, {n_clusters} clusters, theta {THETA:g}: "
          f"{len(out['kmeans_rounds'])} iterations ({'converged' if out['converged'] else 'not converged'}), "
          f"{seconds * 1000:.0f} ms")
    print(f"  over {N_NEIGHBORS} neighbours: batch iLISI {before[0]:.2f} -> {after[0]:.2f} (of {levels.size}), "
          f"cell-type cLISI {before[1]:.3f} -> {after[1]:.3f}, same-type share {before[2]:.1%} -> {after[2]:.1%}")
    path = picture(pcs, corrected, batch, cell_type)
    if path:
        print(f"  picture: {path}")
    ctx.pcs_uncorrected = pcs
    ctx.pcs = corrected

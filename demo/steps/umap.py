"""UMAP: fuzzy simplicial set connectivities of the kNN graph, then a two-dimensional layout.

The edge list graph is kept for the clustering step; the layout is drawn coloured by the known
cell type, and scored by how many of each cell's nearest cells in the layout share its type.
"""

from __future__ import annotations

import os
import time

import numpy as np

import mirel
from demo.dataset import CELL_TYPES

LAYOUT_NEIGHBORS = 15
OUT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "out")


def plot(layout, cell_type, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 6), dpi=120)
    order = np.random.default_rng(0).permutation(len(layout))  # no type drawn wholly on top
    colours = plt.get_cmap("tab10")
    c = np.array([colours(t) if t >= 0 else (0.6, 0.6, 0.6, 1.0) for t in cell_type[order]])
    ax.scatter(layout[order, 0], layout[order, 1], c=c, s=3, linewidths=0)
    for t, name in enumerate(CELL_TYPES):
        if (cell_type == t).any():
            ax.scatter([], [], color=colours(t), s=20, label=name)
    ax.legend(markerscale=1.5, frameon=False, loc="best", fontsize=8)
    ax.set_title(f"UMAP of {len(layout):,} cells, coloured by known cell type")
    ax.set_xticks([])
    ax.set_yticks([])
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def run(ctx):
    indices, distances = ctx.knn
    n, k = indices.shape
    t = time.perf_counter()
    rows, cols, weights = mirel.connectivities(indices, distances, k + 1)
    t_graph = time.perf_counter() - t
    ctx.graph = (n, rows, cols, weights)
    print(f"  connectivities: {rows.size:,} undirected edges, mean weight {weights.mean():.3f} "
          f"({t_graph * 1000:.0f} ms)")

    t = time.perf_counter()
    layout = mirel.umap(n, rows, cols, weights, seed=0)
    t_layout = time.perf_counter() - t
    ctx.layout = layout
    print(f"  layout: {n:,} x {layout.shape[1]} ({t_layout:.2f} s)")

    cell_type = ctx.data.cell_type[ctx.kept_cells]
    near, _ = mirel.knn_graph(np.ascontiguousarray(layout), LAYOUT_NEIGHBORS)
    share = (cell_type[near] == cell_type[:, None]).mean()
    print(f"  layout neighbours ({LAYOUT_NEIGHBORS} nearest) of the same known cell type: {share:.1%}")

    os.makedirs(OUT_DIR, exist_ok=True)
    path = os.path.join(OUT_DIR, "umap.png")
    plot(layout, cell_type, path)
    print(f"  picture: {path}")

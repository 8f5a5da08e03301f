"""Leiden clusters of the cell graph at resolution 1, compared with the known cell types, and a
small sweep over resolutions in one parallel call."""

from __future__ import annotations

import os
import time

import numpy as np

import mirel

from bench.graph_quality import modularity

SWEEP = [0.25, 0.5, 1.0, 1.5, 2.0]
OUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "out")


def adjusted_rand(a, b):
    try:
        from sklearn.metrics import adjusted_rand_score
    except ImportError:
        _, a = np.unique(a, return_inverse=True)
        _, b = np.unique(b, return_inverse=True)
        table = np.zeros((a.max() + 1, b.max() + 1))
        np.add.at(table, (a, b), 1)
        pairs = lambda x: (x * (x - 1) / 2).sum()  # noqa: E731
        index, ra, rb = pairs(table), pairs(table.sum(1)), pairs(table.sum(0))
        expected = ra * rb / (len(a) * (len(a) - 1) / 2)
        return (index - expected) / ((ra + rb) / 2 - expected)
    return adjusted_rand_score(a, b)


def picture(ctx, labels, cell_type):
    """The UMAP layout coloured by cluster beside the same by known cell type."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("  (matplotlib not installed: no picture)")
        return
    layout, name = ctx.layout, "UMAP"
    os.makedirs(OUT, exist_ok=True)
    fig, axes = plt.subplots(1, 2, figsize=(12, 5.5))
    for ax, colour, title in ((axes[0], labels, f"Leiden clusters ({labels.max() + 1})"),
                              (axes[1], cell_type, "known cell type")):
        ax.scatter(layout[:, 0], layout[:, 1], c=colour, s=2, cmap="tab20", linewidths=0)
        ax.set_title(title)
        ax.set_xticks([])
        ax.set_yticks([])
    fig.suptitle(name)
    path = os.path.join(OUT, "leiden.png")
    fig.savefig(path, dpi=90, bbox_inches="tight")
    plt.close(fig)
    print(f"  picture: {path}")


def run(ctx):
    n, rows, cols, weights = ctx.graph
    cell_type = ctx.data.cell_type[ctx.kept_cells]

    t = time.perf_counter()
    labels = mirel.leiden(n, rows, cols, weights, resolution=1.0)
    seconds = time.perf_counter() - t
    ctx.leiden_labels = labels
    print(f"  {n:,} nodes, {len(rows):,} edges -> {labels.max() + 1} clusters at resolution 1 "
          f"({seconds * 1000:.0f} ms)")
    print(f"  modularity {modularity(n, rows, cols, weights, labels):.4f}, adjusted Rand index against "
          f"the known cell types {adjusted_rand(labels, cell_type):.3f}")

    t = time.perf_counter()
    sweep = mirel.leiden_sweep(n, rows, cols, weights, SWEEP, [0] * len(SWEEP))
    seconds = time.perf_counter() - t
    print(f"  sweep over {len(SWEEP)} resolutions in one call ({seconds * 1000:.0f} ms):")
    for r, row in zip(SWEEP, sweep):
        print(f"    resolution {r:<5} {row.max() + 1:>3} clusters, modularity "
              f"{modularity(n, rows, cols, weights, row, r):.4f}, ARI {adjusted_rand(row, cell_type):.3f}")
    picture(ctx, labels, cell_type)

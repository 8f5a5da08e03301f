"""Mean-variance trend of the kept genes by LOWESS, and the genes that lie far above it."""

from __future__ import annotations

import os
import time

import numpy as np

import mirel

SPAN = 0.3
N_TOP = 1000
OUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "out")


def run(ctx):
    # Log variance of the log-normalised values against their log mean, over genes with any
    # variance: on the log scale the many weakly expressed genes spread out.
    mean, var = ctx.log_mean, ctx.log_var
    genes = np.flatnonzero(var > 0)
    order = genes[np.argsort(mean[genes], kind="stable")]
    x, y = np.log(mean[order]), np.log(var[order])
    t = time.perf_counter()
    trend = mirel.lowess(x, y, SPAN)
    dt = time.perf_counter() - t

    # Genes most above the trend: variable beyond what their mean expression explains.
    excess = y - trend
    top = np.sort(order[np.argsort(-excess, kind="stable")[:N_TOP]])
    markers = np.concatenate(list(ctx.data.markers.values()))
    markers = ctx.gene_map[markers][ctx.gene_map[markers] >= 0]
    print(f"  LOWESS (f = {SPAN}, 3 robustness passes) of log variance on log mean over {x.size:,} genes "
          f"({dt * 1000:.1f} ms)")
    print(f"  top {N_TOP} genes above the trend: {np.isin(top, ctx.hvg).sum()} shared with the "
          f"binned-dispersion selection; cell-type markers among them: {np.isin(markers, top).sum()}/{markers.size}")
    picture(x, y, trend, np.isin(order, top))


def picture(x, y, trend, high):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("  (matplotlib not installed: no picture)")
        return
    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, "mean_var_trend.png")
    fig, ax = plt.subplots(figsize=(6, 4.5), dpi=120)
    ax.scatter(x[~high], y[~high], s=3, c="0.6", lw=0, label="genes")
    ax.scatter(x[high], y[high], s=3, c="tab:red", lw=0, label=f"top {N_TOP} above trend")
    ax.plot(x, trend, c="k", lw=1.5, label="LOWESS trend")
    ax.set_xlabel("log mean of log-normalised expression")
    ax.set_ylabel("log variance")
    ax.legend(loc="lower right", markerscale=3, fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    print(f"  picture: {path}")

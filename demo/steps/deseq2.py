"""Pseudobulk differential expression: treated against control samples within one cell type,
a likelihood-ratio test of the condition against the intercept-only model."""

from __future__ import annotations

import os

import numpy as np

import mirel
from demo.dataset import CELL_TYPES

CELL_TYPE = "T cell"
OUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "out")


def bh_adjust(p: np.ndarray) -> np.ndarray:
    """Benjamini–Hochberg adjusted p-values; NaN stays NaN."""
    adj = np.full_like(p, np.nan)
    ok = np.flatnonzero(~np.isnan(p))
    order = ok[np.argsort(p[ok])]
    n = len(order)
    scaled = p[order] * n / np.arange(1, n + 1)
    adj[order] = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    return adj


def run(ctx):
    data = ctx.data
    t = CELL_TYPES.index(CELL_TYPE)
    counts = np.ascontiguousarray(ctx.pseudobulk[t].T)  # genes × samples
    cond = data.condition.astype(np.float64)
    design = np.column_stack([np.ones(len(cond)), cond])
    reduced = np.ones((len(cond), 1))
    res = mirel.deseq2_fit(counts, design, reduced=reduced)

    padj = bh_adjust(res["LRTPvalue"])
    lfc = res["beta"][:, 1]
    genes = ctx.kept_genes
    planted = np.isin(genes, data.planted)
    hits = np.flatnonzero(padj < 0.05)
    print(f"  {CELL_TYPE}: {len(cond)} samples (treated: {np.flatnonzero(cond).tolist()}), "
          f"{counts.shape[0]:,} genes, trend {res['fitType']} {np.round(res['trend'], 4).tolist()}, "
          f"prior variance {res['dispPriorVar']:.3f}")
    for m in res["messages"]:
        print(f"  note: {m}")
    print(f"  {len(hits)} genes at BH-adjusted p < 0.05:")
    for g in hits[np.argsort(padj[hits])]:
        mark = "  planted" if planted[g] else ""
        print(f"    {data.gene_names[genes[g]]:<8} log2FC {lfc[g]:+6.2f}  padj {padj[g]:.2e}{mark}")
    n_planted = int(np.sum(np.isin(data.planted, genes)))
    print(f"  planted genes recovered: {int(planted[hits].sum())}/{n_planted} "
          f"(planted fold {np.log2(3.0):+.2f} log2); false discoveries: {int((~planted[hits]).sum())}")

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    os.makedirs(OUT, exist_ok=True)
    path = os.path.join(OUT, "deseq2_volcano.png")
    y = -np.log10(np.maximum(res["LRTPvalue"], 1e-300))
    sig = padj < 0.05
    fig, ax = plt.subplots(figsize=(6, 4.5))
    ax.scatter(lfc[~sig], y[~sig], s=6, c="0.6", lw=0, label="not significant")
    ax.scatter(lfc[sig], y[sig], s=12, c="tab:orange", lw=0, label="BH p < 0.05")
    ax.scatter(lfc[planted], y[planted], s=30, facecolors="none", edgecolors="tab:red", label="planted effect")
    ax.set_xlabel("log2 fold change (treated / control)")
    ax.set_ylabel("-log10 LRT p-value")
    ax.set_title(f"Pseudobulk DESeq2 LRT, {CELL_TYPE} ({len(cond)} samples)")
    ax.legend(frameon=False, fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    print(f"  volcano plot: {path}")

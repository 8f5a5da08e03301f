"""End-to-end single-cell analysis on the embedded synthetic dataset, driven through mirel.

Each step streams the count matrix in chunks or works on the previous step's results, as
the package's Python layer would; the steps live in demo/steps, one module each.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from demo import dataset  # noqa: E402
from demo.steps import (  # noqa: E402
    deseq2, gene_stats, harmony, leiden, markers, mean_var_trend, neighbors, pca, pseudobulk, qc, umap,
)

STEPS = [
    ("Quality control", qc.run),
    ("Per-gene statistics and highly variable genes", gene_stats.run),
    ("Mean-variance trend (LOWESS)", mean_var_trend.run),
    ("Principal components", pca.run),
    ("Batch integration (Harmony)", harmony.run),
    ("Nearest neighbours", neighbors.run),
    ("UMAP layout", umap.run),
    ("Leiden clusters", leiden.run),
    ("Marker genes", markers.run),
    ("Pseudobulk per cell type and sample", pseudobulk.run),
    ("Pseudobulk differential expression (DESeq2)", deseq2.run),
]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cells", type=int, default=12000)
    parser.add_argument("--genes", type=int, default=4000)
    parser.add_argument("--chunk-size", type=int, default=2000, help="cells per streamed chunk")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)

    t0 = time.perf_counter()
    data = dataset.make(args.cells, args.genes, args.seed)
    print(f"dataset: {data.n_cells:,} cells x {data.n_genes:,} genes, {data.nnz:,} stored entries "
          f"(built in {time.perf_counter() - t0:.2f} s)\n")
    ctx = SimpleNamespace(data=data, chunk_size=args.chunk_size)
    total = 0.0
    for title, step in STEPS:
        print(f"== {title}")
        t = time.perf_counter()
        step(ctx)
        dt = time.perf_counter() - t
        total += dt
        print(f"  [{dt * 1000:.1f} ms]\n")
    print(f"all steps: {total:.2f} s")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

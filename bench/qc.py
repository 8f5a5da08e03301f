"""Streaming `qc` over a 100k-cell x 20k-gene CSR matrix against scanpy and plain scipy.sparse.

All three compute the same totals: per cell the counts, the number of expressed genes and the
mitochondrial counts; per gene the number of expressing cells and the counts. mirel streams the
matrix in chunks of consecutive cells, as a caller reading it from disk would.

    bash bench/setup.sh && .venv/bin/python bench/qc.py [--cells N --genes G --per-cell K]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import measure, report  # noqa: E402
from counts import chunks, make_counts  # noqa: E402

import mirel  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=100_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--per-cell", type=int, default=2_000)
    ap.add_argument("--chunk", type=int, default=10_000, help="cells per streamed chunk")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    n, g = args.cells, args.genes
    X = make_counts(n, g, args.per_cell, seed=0)
    mito = np.zeros(g, bool)
    mito[-13:] = True
    print(f"matrix: {n:,} cells x {g:,} genes, {X.nnz:,} stored entries, chunks of {args.chunk:,} cells")

    cell_map = np.arange(n, dtype=np.int64)
    gene_map = np.arange(g, dtype=np.int32)

    def run_mirel():
        out = (np.zeros(n), np.zeros(n, np.uint32), np.zeros(n), np.zeros(g, np.uint32), np.zeros(g))
        for first, indptr, genes, values in chunks(X, args.chunk):
            mirel.qc(genes, values, cell_map, gene_map, 0.0, False, None, indptr, first, mito, *out)
        return out

    def run_scipy():
        expressed = X > 0
        return (np.asarray(X.sum(axis=1)).ravel(), np.asarray(expressed.sum(axis=1)).ravel(),
                np.asarray(X[:, mito].sum(axis=1)).ravel(), np.asarray(expressed.sum(axis=0)).ravel(),
                np.asarray(X.sum(axis=0)).ravel())

    rows = [measure("mirel.qc (streamed)", run_mirel, summarize=lambda r: r, repeat=args.repeat)]
    rows.append(measure("scipy.sparse", run_scipy, summarize=lambda r: r, repeat=args.repeat))
    notes = {}
    try:
        from importlib.metadata import version

        import anndata
        import scanpy as sc

        adata = anndata.AnnData(X)
        adata.var["mt"] = mito

        def run_scanpy():
            obs, var = sc.pp.calculate_qc_metrics(adata, qc_vars=["mt"], percent_top=None, log1p=False,
                                                  inplace=False)
            return (obs["total_counts"].to_numpy(), obs["n_genes_by_counts"].to_numpy(),
                    obs["total_counts_mt"].to_numpy(), var["n_cells_by_counts"].to_numpy(),
                    var["total_counts"].to_numpy())

        rows.append(measure(f"scanpy {version('scanpy')} calculate_qc_metrics", run_scanpy, summarize=lambda r: r,
                            repeat=args.repeat))
    except ImportError:
        notes["scanpy"] = "not installed"

    ref = rows[0].summary
    for m in rows[1:]:
        agree = all(np.allclose(np.asarray(a, float), np.asarray(b, float), rtol=1e-9) for a, b in zip(ref, m.summary))
        notes[m.name] = "totals agree" if agree else "TOTALS DIFFER"
    report("qc: per-cell and per-gene QC totals", rows, notes)


if __name__ == "__main__":
    main()

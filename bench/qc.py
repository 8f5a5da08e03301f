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
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import measure, report  # noqa: E402

import mirel  # noqa: E402


def make_matrix(n_cells, n_genes, per_cell, seed=0):
    rng = np.random.default_rng(seed)
    nnz = n_cells * per_cell
    indptr = np.arange(0, nnz + 1, per_cell, dtype=np.int64)
    genes = np.empty(nnz, np.uint32)
    values = np.empty(nnz, np.float32)
    step = 10_000_000
    for lo in range(0, nnz, step):
        hi = min(lo + step, nnz)
        # One gene from each of `per_cell` equal bins: distinct and sorted within a row.
        slot = np.arange(lo, hi) % per_cell
        width = n_genes // per_cell
        genes[lo:hi] = (slot * width + rng.integers(0, width, hi - lo)).astype(np.uint32)
        values[lo:hi] = rng.geometric(0.4, hi - lo)
    return indptr, genes, values


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=100_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--per-cell", type=int, default=2_000)
    ap.add_argument("--chunk", type=int, default=10_000, help="cells per streamed chunk")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    n, g = args.cells, args.genes
    indptr, genes, values = make_matrix(n, g, args.per_cell)
    mito = np.zeros(g, bool)
    mito[-13:] = True
    X = sp.csr_matrix((values, genes.astype(np.int32), indptr), shape=(n, g))
    print(f"matrix: {n:,} cells x {g:,} genes, {X.nnz:,} stored entries, chunks of {args.chunk:,} cells")

    cell_map = np.arange(n, dtype=np.int64)
    gene_map = np.arange(g, dtype=np.int32)

    def run_mirel():
        out = (np.zeros(n), np.zeros(n, np.uint32), np.zeros(n), np.zeros(g, np.uint32), np.zeros(g))
        for lo in range(0, n, args.chunk):
            hi = min(lo + args.chunk, n)
            a, b = indptr[lo], indptr[hi]
            mirel.qc(genes[a:b], values[a:b], cell_map, gene_map, 0.0, False, None, indptr[lo:hi + 1], lo,
                     mito, *out)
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

"""gene_stats streamed over a CSR count matrix against scanpy's normalize_total + log1p followed
by numpy's per-gene mean and variance, on the same data in one run.

    .venv/bin/python bench/gene_stats.py [--cells 100000] [--genes 20000] [--per-cell 2000]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mirel  # noqa: E402
from common import load_average, measure, report, with_cpu  # noqa: E402
from counts import chunks, make_counts  # noqa: E402


def mirel_stats(x, chunk_size):
    n, n_genes = x.shape
    cell_map = np.arange(n, dtype=np.int64)
    gene_map = np.arange(n_genes, dtype=np.int32)
    out = np.zeros((n_genes, 5))
    for first, indptr, genes, values in chunks(x, chunk_size):
        mirel.gene_stats(genes, values, cell_map, gene_map, 1e4, True, None, indptr, first, out)
    mean = out[:, 0] / n
    var = (out[:, 1] - n * mean**2) / (n - 1)  # ddof = 1, as scanpy
    return mean, var


def scanpy_stats(x):
    """Timed: scanpy's normalize_total and log1p, then the per-gene mean and variance (ddof 1)
    of the matrix scanpy returned, from float64 sums of x and x² over its stored entries."""
    import anndata
    import scanpy as sc

    # inplace=False keeps the caller's raw counts, as a pipeline that goes on to use them must.
    xn = sc.pp.normalize_total(anndata.AnnData(x), target_sum=1e4, inplace=False)["X"]
    sc.pp.log1p(xn)
    n, n_genes = xn.shape
    total = np.bincount(xn.indices, weights=xn.data, minlength=n_genes)
    squares = np.bincount(xn.indices, weights=np.square(xn.data, dtype=np.float64), minlength=n_genes)
    mean = total / n
    return mean, (squares - n * mean**2) / (n - 1)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--cells", type=int, default=100_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--per-cell", type=int, default=2_000)
    ap.add_argument("--chunk", type=int, default=10_000, help="cells per streamed chunk")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    t = time.perf_counter()
    x = make_counts(args.cells, args.genes, args.per_cell, seed=0)
    print(f"{args.cells:,} cells x {args.genes:,} genes, {x.nnz:,} stored entries "
          f"(built in {time.perf_counter() - t:.1f} s); mirel streams {args.chunk:,}-cell chunks")

    keep = lambda r: (np.asarray(r[0][0], np.float64), np.asarray(r[0][1], np.float64), r[1])  # noqa: E731
    rows = [measure("mirel gene_stats", with_cpu(lambda: mirel_stats(x, args.chunk)), keep, repeat=args.repeat)]
    notes = {}
    try:
        import scanpy  # noqa: F401
    except ImportError:
        print("scanpy not installed: run bash bench/setup.sh")
    else:
        sc_row = measure("scanpy norm.+log1p, numpy mean/var", with_cpu(lambda: scanpy_stats(x)), keep,
                         repeat=args.repeat)
        rows.append(sc_row)
        (m0, v0, _), (m1, v1, _) = rows[0].summary, sc_row.summary
        rel = lambda a, b: np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-12))  # noqa: E731
        notes[sc_row.name] = f"max rel diff: mean {rel(m0, m1):.1e}, var {rel(v0, v1):.1e}"
    for m in rows:
        notes[m.name] = f"cpu {m.summary[2]:.2f} s; " + notes.get(m.name, "")
    # Other work on the machine slows the parallel contender most: say how busy it was.
    print(load_average())
    report("per-gene mean and variance of log1p(counts normalised to 1e4)", rows, notes)


if __name__ == "__main__":
    main()

"""group_gene_totals (pseudobulk sums per cell type and sample) streamed over a CSR count
matrix, against a scipy.sparse indicator-matrix product and scanpy's sc.get.aggregate.

    .venv/bin/python bench/pseudobulk.py [--cells 100000] [--genes 20000] [--per-cell 2000]
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mirel  # noqa: E402
from common import load_average, measure, report, with_cpu  # noqa: E402
from counts import chunks, make_counts  # noqa: E402

NO_GROUP = 0xFFFFFFFF
same = lambda r: r  # noqa: E731


def mirel_totals(x, group_of_row, n_groups, chunk_size):
    n, n_genes = x.shape
    cell_map = np.arange(n, dtype=np.int64)
    gene_map = np.arange(n_genes, dtype=np.int32)
    total = np.zeros((n_groups, n_genes))
    for first, indptr, genes, values in chunks(x, chunk_size):
        mirel.group_gene_totals(genes, values, cell_map, gene_map, 0.0, False, None, indptr, first,
                                group_of_row, total)
    return total


def scipy_totals(x, group_of_row, n_groups):
    cells = np.flatnonzero(group_of_row != NO_GROUP)
    ind = sp.csr_matrix((np.ones(cells.size, np.float32), (group_of_row[cells], cells)),
                        shape=(n_groups, x.shape[0]))
    return (ind @ x).toarray()


def scanpy_input(x, cell_type, sample):
    """AnnData over the same matrix (no copy); unassigned cells form their own cell type,
    whose groups are dropped from the result."""
    import anndata
    import pandas as pd

    obs = pd.DataFrame({"cell_type": pd.Categorical(cell_type), "sample": pd.Categorical(sample)},
                       index=[str(i) for i in range(x.shape[0])])
    return anndata.AnnData(x, obs=obs)


def scanpy_totals(ad):
    import scanpy as sc

    agg = sc.get.aggregate(ad, by=["cell_type", "sample"], func="sum")
    keep = (agg.obs["cell_type"].astype(int) >= 0).to_numpy()
    order = np.lexsort((agg.obs["sample"].astype(int).to_numpy()[keep], agg.obs["cell_type"].astype(int).to_numpy()[keep]))
    return np.asarray(agg.layers["sum"])[keep][order]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--cells", type=int, default=100_000)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--per-cell", type=int, default=2_000)
    ap.add_argument("--types", type=int, default=8)
    ap.add_argument("--samples", type=int, default=4)
    ap.add_argument("--chunk", type=int, default=2_000, help="cells per streamed chunk")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    t = time.perf_counter()
    x = make_counts(args.cells, args.genes, args.per_cell, seed=1)
    rng = np.random.default_rng(2)
    cell_type = rng.integers(0, args.types, args.cells)
    cell_type[rng.random(args.cells) < 0.05] = -1  # unassigned cells belong to no group
    sample = rng.integers(0, args.samples, args.cells)
    n_groups = args.types * args.samples
    group_of_row = np.where(cell_type >= 0, cell_type * args.samples + sample, NO_GROUP).astype(np.uint32)
    print(f"{args.cells:,} cells x {args.genes:,} genes, {x.nnz:,} stored entries, {n_groups} groups "
          f"(built in {time.perf_counter() - t:.1f} s); mirel streams {args.chunk:,}-cell chunks")

    rows = [measure("mirel group_gene_totals",
                    with_cpu(lambda: mirel_totals(x, group_of_row, n_groups, args.chunk)), same, repeat=args.repeat),
            measure("scipy indicator @ X", with_cpu(lambda: scipy_totals(x, group_of_row, n_groups)), same,
                    repeat=args.repeat)]
    ref = rows[0].summary[0]
    notes = {rows[1].name: f"max abs diff {np.max(np.abs(rows[1].summary[0] - ref)):.1e}"}
    try:
        import scanpy as sc
        has_aggregate = hasattr(sc.get, "aggregate")
    except ImportError:
        has_aggregate = False
    if has_aggregate:
        ad = scanpy_input(x, cell_type, sample)
        m = measure("scanpy sc.get.aggregate", with_cpu(lambda: scanpy_totals(ad)), same, repeat=args.repeat)
        rows.append(m)
        notes[m.name] = f"max abs diff {np.max(np.abs(m.summary[0] - ref)):.1e}"
    else:
        print("scanpy with sc.get.aggregate not installed: run bash bench/setup.sh")
    for m in rows:
        notes[m.name] = f"cpu {m.summary[1]:.2f} s; " + notes.get(m.name, "")
    # Other work on the machine slows the parallel contender most: say how busy it was.
    print(load_average())
    report("pseudobulk sums per (cell type, sample)", rows, notes)


if __name__ == "__main__":
    main()

"""Quality control: per-cell and per-gene totals streamed over the raw counts."""

from __future__ import annotations

import numpy as np

import mirel

MIN_COUNTS = 500
MIN_GENES = 200
MAX_MITO_PCT = 20.0
MIN_CELLS = 3


def run(ctx):
    data = ctx.data
    cell_map = np.arange(data.n_cells, dtype=np.int64)
    gene_map = np.arange(data.n_genes, dtype=np.int32)
    cell_total = np.zeros(data.n_cells)
    cell_ngenes = np.zeros(data.n_cells, np.uint32)
    cell_mito = np.zeros(data.n_cells)
    gene_ncells = np.zeros(data.n_genes, np.uint32)
    gene_total = np.zeros(data.n_genes)

    for first, indptr, genes, values in data.chunks(ctx.chunk_size):
        mirel.qc(genes, values, cell_map, gene_map, 0.0, False, None, indptr, first,
                 data.mito, cell_total, cell_ngenes, cell_mito, gene_ncells, gene_total)

    mito_pct = 100.0 * cell_mito / np.maximum(cell_total, 1.0)
    keep_cell = (cell_total >= MIN_COUNTS) & (cell_ngenes >= MIN_GENES) & (mito_pct <= MAX_MITO_PCT)
    keep_gene = gene_ncells >= MIN_CELLS

    # The maps that every later streaming call uses: kept cells and genes renumbered densely.
    ctx.cell_map = np.where(keep_cell, np.cumsum(keep_cell) - 1, -1).astype(np.int64)
    ctx.gene_map = np.where(keep_gene, np.cumsum(keep_gene) - 1, -1).astype(np.int32)
    ctx.kept_cells = np.flatnonzero(keep_cell)
    ctx.kept_genes = np.flatnonzero(keep_gene)

    q = lambda a: "  ".join(f"{p}%={v:,.0f}" for p, v in zip((5, 50, 95), np.percentile(a, [5, 50, 95])))
    print(f"  cells: {data.n_cells:,}   genes: {data.n_genes:,}   stored entries: {data.nnz:,}")
    print(f"  counts per cell   {q(cell_total)}")
    print(f"  genes per cell    {q(cell_ngenes)}")
    print(f"  mitochondrial %   {q(mito_pct)}")
    print(f"  removed cells: {np.sum(cell_total < MIN_COUNTS):,} with < {MIN_COUNTS} counts, "
          f"{np.sum(cell_ngenes < MIN_GENES):,} with < {MIN_GENES} genes, "
          f"{np.sum(mito_pct > MAX_MITO_PCT):,} with > {MAX_MITO_PCT:.0f}% mitochondrial")
    print(f"  removed genes: {np.sum(~keep_gene):,} seen in < {MIN_CELLS} cells")
    print(f"  kept: {keep_cell.sum():,} cells x {keep_gene.sum():,} genes")

"""Pseudobulk counts: raw counts summed per (cell type, sample) over the kept cells and genes."""

from __future__ import annotations

import numpy as np

import mirel
from demo.dataset import CELL_TYPES

NO_GROUP = np.uint32(0xFFFFFFFF)


def run(ctx):
    data = ctx.data
    n_samples = int(data.sample.max()) + 1
    n_groups = len(CELL_TYPES) * n_samples
    # Group of each output row (kept cell): cell type × sample; cells without a type in none.
    t = data.cell_type[ctx.kept_cells]
    s = data.sample[ctx.kept_cells]
    group_of_row = np.where(t >= 0, t * n_samples + s, NO_GROUP).astype(np.uint32)

    total = np.zeros((n_groups, len(ctx.kept_genes)))
    for first, indptr, genes, values in data.chunks(ctx.chunk_size):
        mirel.group_gene_totals(genes, values, ctx.cell_map, ctx.gene_map, 0.0, False, None, indptr, first,
                                group_of_row, total)

    # The genes × samples tables per cell type that a differential-expression step takes.
    ctx.pseudobulk = total.reshape(len(CELL_TYPES), n_samples, -1)
    ctx.pseudobulk_cells = np.bincount(group_of_row[group_of_row != NO_GROUP], minlength=n_groups).reshape(
        len(CELL_TYPES), n_samples)

    libs = total.sum(axis=1).reshape(len(CELL_TYPES), n_samples)
    print(f"  {n_groups} groups ({len(CELL_TYPES)} cell types x {n_samples} samples) x {total.shape[1]:,} genes;"
          f" counts per group, thousands (cells):")
    print("  " + " " * 10 + "".join(f"{'sample ' + str(k):>16}" for k in range(n_samples)))
    for ti, name in enumerate(CELL_TYPES):
        cells = ctx.pseudobulk_cells[ti]
        print(f"  {name:<10}" + "".join(f"{libs[ti, k] / 1e3:>9.0f}k ({cells[k]:>4})" for k in range(n_samples)))
    # Each type's markers should be highest, per cell, in its own pseudobulk.
    per_cell = ctx.pseudobulk.sum(axis=1) / np.maximum(ctx.pseudobulk_cells.sum(axis=1), 1)[:, None]
    hits = 0
    for ti, genes in data.markers.items():
        kept = ctx.gene_map[genes]
        kept = kept[kept >= 0]
        hits += np.sum(np.argmax(per_cell[:, kept], axis=0) == ti)
    n_markers = sum(int(np.sum(ctx.gene_map[g] >= 0)) for g in data.markers.values())
    print(f"  markers highest (per cell) in their own type's pseudobulk: {hits}/{n_markers}")

"""Marker genes: one-vs-rest Wilcoxon rank-sum test of every known cell type on log-normalised data.

The entries of a block of genes are collected over the chunks (only the nonzeros of cells that
have a type travel), ranked per gene across all typed cells at once, and turned into
tie-corrected z-scores and two-sided p-values; the caller never holds the whole matrix.
"""

from __future__ import annotations

import numpy as np

import mirel
from demo.dataset import CELL_TYPES

TARGET_SUM = 1e4
GENE_BLOCK = 1000  # vars per pass over the chunks: entries of one block held at a time
TOP = 12  # as many as each type has true markers
ALPHA = 0.01
NO_GROUP = np.uint32(0xFFFFFFFF)


def collect_block(ctx, group_of_row, lo, hi):
    """(var − lo, value, group) of the nonzero log-normalised entries of vars [lo, hi)."""
    parts = [mirel.collect_gene_block(genes, values, ctx.cell_map, ctx.gene_map, TARGET_SUM, True, None,
                                      indptr, first, group_of_row, lo, hi)
             for first, indptr, genes, values in ctx.data.chunks(ctx.chunk_size)]
    return tuple(np.concatenate([p[k] for p in parts]) for k in range(3))


def z_scores(rank_sums, ties, sizes):
    """Tie-corrected z of each group against all other ranked cells, (n_groups, n_genes).

    U = R − n1(n1 + 1)/2 has mean n1·n2/2 and variance n1·n2/12 · ((N + 1) − T/(N(N − 1)));
    a gene with no variation at all (σ = 0) gets z = 0.
    """
    n1 = sizes.astype(np.float64)[:, None]
    big = float(sizes.sum())
    n2 = big - n1
    u = rank_sums - n1 * (n1 + 1) / 2
    var = n1 * n2 / 12 * ((big + 1) - ties[None, :] / (big * (big - 1)))
    sigma = np.sqrt(np.maximum(var, 0.0))
    return np.divide(u - n1 * n2 / 2, sigma, out=np.zeros_like(u), where=sigma > 0)


def run(ctx):
    data = ctx.data
    n_vars = int(ctx.gene_map.max()) + 1
    types = data.cell_type[ctx.kept_cells]
    group_of_row = np.where(types >= 0, types, NO_GROUP).astype(np.uint32)
    sizes = np.bincount(types[types >= 0], minlength=len(CELL_TYPES)).astype(np.uint64)

    z = np.empty((sizes.size, n_vars))
    n_entries = 0
    for lo in range(0, n_vars, GENE_BLOCK):
        hi = min(lo + GENE_BLOCK, n_vars)
        var, value, group = collect_block(ctx, group_of_row, lo, hi)
        n_entries += var.size
        rank_sums, ties = mirel.wilcoxon_rank_sums(var, value, group, hi - lo, sizes)
        z[:, lo:hi] = z_scores(rank_sums, ties, sizes)
    p = mirel.normal_pvalues(z).reshape(z.shape)
    ctx.marker_z, ctx.marker_p = z, p

    print(f"  {int(sizes.sum()):,} typed cells in {sizes.size} types x {n_vars:,} genes, "
          f"{n_entries:,} nonzero entries ranked in blocks of {GENE_BLOCK} genes")
    print(f"  one type vs the rest; z of the genes ranked 1, {TOP} and {TOP + 1}; up: genes with z > 0 and "
          f"Bonferroni p < {ALPHA}; * = a known marker of the type")
    var_gene = ctx.kept_genes
    found_total = n_known = 0
    for t, name in enumerate(CELL_TYPES):
        known = set(np.flatnonzero(np.isin(var_gene, data.markers[t])).tolist())
        order = np.argsort(-z[t], kind="stable")
        top = order[:TOP]
        found = sum(v in known for v in top)
        found_total += found
        n_known += len(known)
        n_up = int(np.sum((z[t] > 0) & (p[t] * n_vars < ALPHA)))
        shown = "  ".join(f"{data.gene_names[var_gene[v]]}{'*' if v in known else ' '}" for v in top[:5])
        print(f"  {name:<10}{int(sizes[t]):>7,} cells  {found:>2}/{len(known)} known in top {TOP}  "
              f"z {z[t, order[0]]:5.1f} {z[t, order[TOP - 1]]:5.1f} {z[t, order[TOP]]:5.1f}  up {n_up:>4}  {shown} ..")
    print(f"  known markers recovered in the top {TOP}: {found_total}/{n_known}")

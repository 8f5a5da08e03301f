"""A seeded synthetic single-cell count matrix with cell types, batches and samples: the data of
the PCA benchmark, and the demo's embedded dataset (demo/dataset.py takes it from here).

Counts are negative binomial (gamma–Poisson) around per-cell-type mean profiles: each type
has its own marker genes, two batches scale a subset of genes differently, four samples
(two per batch) carry the cells, a few genes are mitochondrial-like ("MT-…"), and some
barcodes are empty droplets or damaged cells (tiny libraries, high mitochondrial share).
The matrix is held in CSR form and served to the pipeline in chunks of consecutive cells,
as a real caller would stream it from disk.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

CELL_TYPES = ("T cell", "B cell", "NK cell", "Monocyte", "Dendritic", "Platelet")
N_MARKERS = 12
N_MITO = 13
# Samples 1 and 3 are treated (crossing the two batches); treatment raises a few genes.
CONDITION = np.array([0, 1, 0, 1])
N_PLANTED = 15
PLANTED_FOLD = 3.0


@dataclass
class Dataset:
    n_cells: int
    n_genes: int
    gene_names: np.ndarray  # str, (n_genes,)
    mito: np.ndarray  # bool, (n_genes,)
    cell_type: np.ndarray  # int, (n_cells,); -1 for empty droplets
    batch: np.ndarray  # int, (n_cells,)
    sample: np.ndarray  # int, (n_cells,)
    markers: dict  # cell type index -> gene indices
    indptr: np.ndarray  # int64, (n_cells + 1,)
    genes: np.ndarray  # uint32, (nnz,)
    values: np.ndarray  # float32, (nnz,)
    condition: np.ndarray = None  # int, (n_samples,): 1 for treated samples
    planted: np.ndarray = None  # gene indices raised PLANTED_FOLD-fold in treated samples

    @property
    def nnz(self) -> int:
        return int(self.indptr[-1])

    def chunks(self, size: int):
        """Yields (first_cell, indptr, genes, values) for consecutive blocks of `size` cells.

        `indptr` is a slice of the whole matrix's row pointers, so it does not start at 0.
        """
        for lo in range(0, self.n_cells, size):
            hi = min(lo + size, self.n_cells)
            a, b = self.indptr[lo], self.indptr[hi]
            yield lo, self.indptr[lo : hi + 1], self.genes[a:b], self.values[a:b]


def make(n_cells: int = 12000, n_genes: int = 4000, seed: int = 0) -> Dataset:
    rng = np.random.default_rng(seed)
    n_types = len(CELL_TYPES)

    names = np.array([f"G{g:05d}" for g in range(n_genes)], dtype=object)
    mito = np.zeros(n_genes, bool)
    mito[n_genes - N_MITO :] = True
    names[mito] = [f"MT-{k}" for k in range(N_MITO)]

    # Baseline expression: a few highly expressed genes, a long tail of rare ones.
    base = rng.gamma(0.35, 1.0, n_genes)
    base /= base.sum()
    base[mito] = 0.004
    base /= base.sum()

    profiles = np.tile(base, (n_types, 1))
    candidates = rng.permutation(np.arange(n_genes - N_MITO))
    markers = {}
    for t in range(n_types):
        genes_t = np.sort(candidates[t * N_MARKERS : (t + 1) * N_MARKERS])
        markers[t] = genes_t
        profiles[t, genes_t] = np.maximum(profiles[t, genes_t], 2e-4) * 12.0
    profiles /= profiles.sum(axis=1, keepdims=True)

    batch_genes = rng.choice(n_genes - N_MITO, n_genes // 10, replace=False)
    batch_scale = np.ones((2, n_genes))
    batch_scale[1, batch_genes] = rng.lognormal(0.0, 0.6, batch_genes.size)

    cell_type = rng.choice(n_types, n_cells, p=[0.3, 0.15, 0.1, 0.3, 0.05, 0.1])
    sample = rng.integers(0, 4, n_cells)
    batch = sample // 2
    library = rng.lognormal(np.log(3000), 0.35, n_cells)

    # Empty droplets and damaged cells: small libraries; damaged ones lose cytoplasmic RNA.
    kind = rng.random(n_cells)
    empty = kind < 0.03
    damaged = (kind >= 0.03) & (kind < 0.06)
    library[empty] = rng.uniform(20, 150, empty.sum())
    library[damaged] *= 0.3
    cell_type[empty] = -1

    # The planted treatment effect draws from its own generator: adding Poisson(λ·(fold − 1))
    # to a gene's gamma–Poisson count scales its mean by `fold`, and every other count stays
    # the draw it is without the treatment.
    effect_rng = np.random.default_rng([seed, 1])
    others = np.concatenate([candidates[: n_types * N_MARKERS], batch_genes])
    eligible = np.setdiff1d(np.arange(n_genes - N_MITO), others)
    eligible = eligible[base[eligible] > np.quantile(base, 0.6)]
    planted = np.sort(effect_rng.choice(eligible, N_PLANTED, replace=False))

    dispersion = 0.15
    indptr = np.zeros(n_cells + 1, np.int64)
    genes_parts, values_parts = [], []
    block = 1000
    for lo in range(0, n_cells, block):
        hi = min(lo + block, n_cells)
        t = cell_type[lo:hi]
        mean = np.where(t[:, None] >= 0, profiles[np.maximum(t, 0)], base[None, :])
        mean = mean * batch_scale[batch[lo:hi]]
        bad = damaged[lo:hi]
        mean[bad] *= np.where(mito, 25.0, 1.0)
        mean /= mean.sum(axis=1, keepdims=True)
        mean *= library[lo:hi, None]
        lam = rng.gamma(1.0 / dispersion, mean * dispersion)
        counts = rng.poisson(lam).astype(np.float32)
        treated = np.flatnonzero(CONDITION[sample[lo:hi]] == 1)
        cells_genes = np.ix_(treated, planted)
        counts[cells_genes] += effect_rng.poisson(lam[cells_genes] * (PLANTED_FOLD - 1.0))
        rows, cols = np.nonzero(counts)
        genes_parts.append(cols.astype(np.uint32))
        values_parts.append(counts[rows, cols])
        indptr[lo + 1 : hi + 1] = indptr[lo] + np.cumsum(np.bincount(rows, minlength=hi - lo))

    return Dataset(
        n_cells=n_cells,
        n_genes=n_genes,
        gene_names=names,
        mito=mito,
        cell_type=cell_type,
        batch=batch,
        sample=sample,
        markers=markers,
        indptr=indptr,
        genes=np.concatenate(genes_parts),
        values=np.concatenate(values_parts),
        condition=CONDITION.copy(),
        planted=planted,
    )

"""Valid arguments of every module function, for the fuzz tests to mutate.

Each builder takes a numpy Generator and returns a Case: the arguments by parameter name (in
parameter order), which of them are outputs the call adds into, and the exception classes the
function may raise besides the frame's own (TypeError, ValueError, OverflowError, MemoryError and
the internal-failure exception). New functions join by adding a builder to BUILDERS.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

U32, U64, I64, I32, F32, F64 = np.uint32, np.uint64, np.int64, np.int32, np.float32, np.float64


@dataclass
class Case:
    args: dict
    outputs: tuple = ()
    extra_errors: tuple = ()
    # Parameters whose integer values are ids into another argument (mutating them to huge ids
    # is a meaningful attack).
    id_arrays: tuple = field(default=())
    # Counts of work the caller asks for (passes, epochs, iterations): a huge value is honoured
    # as asked, so the fuzz loop gives them only small values.
    work: tuple = field(default=())


def chunk(rng, n_cells=6, n_genes=5, csr=None):
    """A small chunk in COO or CSR form with maps that drop one cell and one gene."""
    csr = bool(rng.integers(2)) if csr is None else csr
    per = rng.integers(0, 4, n_cells)
    cells = np.repeat(np.arange(n_cells), per).astype(U32)
    genes = rng.integers(0, n_genes, cells.size).astype(U32)
    values = rng.integers(1, 9, cells.size).astype(F32)
    cell_map = np.arange(n_cells, dtype=I64)
    cell_map[rng.integers(n_cells)] = -1
    cell_map[cell_map >= 0] = np.arange((cell_map >= 0).sum())
    gene_map = np.arange(n_genes, dtype=I32)
    gene_map[rng.integers(n_genes)] = -1
    gene_map[gene_map >= 0] = np.arange((gene_map >= 0).sum())
    args = dict(genes=genes, values=values, cell_map=cell_map, gene_map=gene_map,
                target_sum=float(rng.choice([0.0, 1e4])), log1p=bool(rng.integers(2)))
    if csr:
        args.update(cells=None, indptr=np.concatenate([[0], np.cumsum(per)]).astype(I64), first_cell=0)
    else:
        args.update(cells=cells, indptr=None, first_cell=0)
    n_rows, n_vars = int(cell_map.max()) + 1, int(gene_map.max()) + 1
    return args, n_rows, n_vars


CHUNK_IDS = ("genes", "cells", "cell_map", "gene_map")


def qc(rng):
    a, r, v = chunk(rng)
    n_genes = a["gene_map"].size
    a.update(flag=rng.integers(0, 2, n_genes).astype(bool), cell_total=np.zeros(r), cell_ngenes=np.zeros(r, U32),
             cell_flag=np.zeros(r), gene_ncells=np.zeros(v, U32), gene_total=np.zeros(v))
    return Case(a, ("cell_total", "cell_ngenes", "cell_flag", "gene_ncells", "gene_total"), id_arrays=CHUNK_IDS)


def gene_stats(rng):
    a, r, v = chunk(rng)
    a.update(out=np.zeros((v, 5)))
    return Case(a, ("out",), id_arrays=CHUNK_IDS)


def materialize(rng):
    a, r, v = chunk(rng)
    return Case(a, id_arrays=CHUNK_IDS)


def collect_gene_block(rng):
    a, r, v = chunk(rng)
    a.update(group_of_row=rng.integers(0, 3, r).astype(U32), lo=1, hi=v)
    return Case(a, id_arrays=CHUNK_IDS + ("group_of_row",))


def submatrix(rng, v, d):
    sub = np.full(v, -1, I32)
    sub[: min(v, d)] = np.arange(min(v, d))
    scale = bool(rng.integers(2))
    return sub, dict(scale=scale, mean=rng.random(d) if scale else None, std=rng.random(d) + 0.5 if scale else None,
                     max_value=float(rng.choice([0.0, 3.0])))


def gram_accumulate(rng):
    a, r, v = chunk(rng)
    d = 3
    sub, scaling = submatrix(rng, v, d)
    a.update(sub_map=sub, gram=np.zeros((d, d)), colsum=np.zeros(d), **scaling)
    return Case(a, ("gram", "colsum"), id_arrays=CHUNK_IDS + ("sub_map",))


def pca_from_gram(rng):
    x = rng.standard_normal((20, 4))
    return Case(dict(gram=x.T @ x, colsum=x.sum(0), n=20, k=2), extra_errors=(RuntimeError,))


def project(rng):
    a, r, v = chunk(rng)
    d, k = 3, 2
    sub, scaling = submatrix(rng, v, d)
    a.update(sub_map=sub, loadings=rng.standard_normal((d, k)), out=np.zeros((r, k), F32), **scaling)
    return Case(a, ("out",), id_arrays=CHUNK_IDS + ("sub_map",))


def group_gene_sums(rng):
    a, r, v = chunk(rng)
    g = 3
    a.update(group_of_row=rng.integers(0, g, r).astype(U32), sum=np.zeros((g, v)), sumsq=np.zeros((g, v)),
             nnz=np.zeros((g, v)), clip=rng.random((g, v)) * 5 if rng.integers(2) else None)
    return Case(a, ("sum", "sumsq", "nnz"), id_arrays=CHUNK_IDS + ("group_of_row",))


def group_gene_totals(rng):
    a, r, v = chunk(rng)
    g = 3
    a.update(group_of_row=rng.integers(0, g, r).astype(U32), sum=np.zeros((g, v)))
    return Case(a, ("sum",), id_arrays=CHUNK_IDS + ("group_of_row",))


def weighted_row_sums(rng):
    a, r, v = chunk(rng)
    a.update(w=rng.standard_normal(v), out=np.zeros(r))
    return Case(a, ("out",), id_arrays=CHUNK_IDS)


def wilcoxon_rank_sums(rng):
    n_genes, n_groups = 4, 3
    m = 12
    groups = rng.integers(0, n_groups, m).astype(U32)
    genes = rng.integers(0, n_genes, m).astype(U32)
    sizes = np.bincount(groups, minlength=n_groups).astype(U64) + 2
    return Case(dict(genes=genes, values=rng.standard_normal(m).astype(F32), groups=groups, n_genes=n_genes,
                     group_sizes=sizes), id_arrays=("genes", "groups"))


def t_pvalues(rng):
    return Case(dict(t=rng.standard_normal(5), df=rng.random(5) * 10 + 1))


def normal_pvalues(rng):
    return Case(dict(z=rng.standard_normal(5)))


def knn_graph(rng):
    return Case(dict(data=rng.standard_normal((30, 3)).astype(F32), k=4, exact=None, seed=1))


def knn_query(rng):
    return Case(dict(reference=rng.standard_normal((30, 3)).astype(F32),
                     query=rng.standard_normal((7, 3)).astype(F32), k=4, exact=None, seed=1))


def lowess(rng):
    x = np.sort(rng.standard_normal(20))
    return Case(dict(x=x, y=x * 2 + rng.standard_normal(20), f=2 / 3, iter=3, delta=None), work=("iter",))


def harmony(rng):
    n, d = 24, 3
    z = rng.standard_normal((n, d)).astype(F32)
    batch = np.stack([np.arange(n) % 2, 2 + np.arange(n) % 3]).astype(U32)
    return Case(dict(z=z, batch=batch, levels=[2, 3], n_clusters=3, theta=[1.0] * 5, lamb=None, sigma=0.1,
                     alpha=0.2, block_size=0.05, max_iter_harmony=2, max_iter_kmeans=3, epsilon_cluster=1e-3,
                     epsilon_harmony=1e-2, batch_prop_cutoff=1e-5, seed=0), id_arrays=("batch",),
                work=("max_iter_harmony", "max_iter_kmeans"))


def connectivities(rng):
    n, k = 12, 4
    idx = np.stack([rng.permutation(np.delete(np.arange(n), i))[:k] for i in range(n)]).astype(U32)
    dist = np.sort(rng.random((n, k)), axis=1).astype(F32)
    return Case(dict(indices=idx, distances=dist, n_neighbors=k + 1), id_arrays=("indices",))


def edge_graph(rng, n=12, m=30):
    return dict(n=n, rows=rng.integers(0, n, m).astype(U32), cols=rng.integers(0, n, m).astype(U32),
                weights=rng.random(m).astype(F32))


def umap(rng):
    a = edge_graph(rng)
    a.update(n_components=2, min_dist=0.5, spread=1.0, n_epochs=5, spectral_n_iter=5, seed=0)
    return Case(a, id_arrays=("rows", "cols"), work=("n_epochs", "spectral_n_iter"))


def leiden(rng):
    a = edge_graph(rng)
    a.update(resolution=1.0, n_iterations=2, seed=0)
    return Case(a, id_arrays=("rows", "cols"), work=("n_iterations",))


def leiden_sweep(rng):
    a = edge_graph(rng)
    a.update(resolutions=[0.5, 1.0], seeds=[0, 1], n_iterations=2)
    return Case(a, id_arrays=("rows", "cols"), work=("n_iterations",))


def deseq2_fit(rng):
    n_genes, n_samples = 20, 6
    counts = rng.poisson(20, (n_genes, n_samples)).astype(F64)
    design = np.stack([np.ones(n_samples), np.arange(n_samples) % 2]).T.copy()
    return Case(dict(counts=counts, design=design, size_factors=None, sf_type="ratio", fit_type="parametric",
                     min_replicates_for_replace=7.0, min_mu=0.5, reduced=np.ones((n_samples, 1))))


BUILDERS = {f.__name__: f for f in [
    qc, gene_stats, materialize, collect_gene_block, gram_accumulate, pca_from_gram, project, group_gene_sums,
    group_gene_totals, weighted_row_sums, wilcoxon_rank_sums, t_pvalues, normal_pvalues, knn_graph, knn_query,
    lowess, harmony, connectivities, umap, leiden, leiden_sweep, deseq2_fit,
]}

"""Two-pass streamed PCA against scanpy and scikit-learn on the same genes and scaling.

The data are the synthetic counts of cell_types.py (negative binomial around cell-type
profiles; the demo's dataset too) for 100k cells; the 2000 genes of largest variance of the
log-normalised matrix are selected, with their means and standard deviations (ddof 1, as
scanpy's scale) computed outside the timing.

- mirel streams the raw counts in chunks, normalising (target sum 1e4), log1p-transforming and
  scaling (clip at 10) each chunk on the fly: a `gram_accumulate` pass, `pca_from_gram`
  (k = 50), and a `project` pass into float32 scores.
- scanpy gets the log-normalised genes (float64) as a sparse AnnData, normalisation already done
  in its favour, and runs `pp.scale(max_value=10)` then `pp.pca(n_comps=50)` with its default
  solver (ARPACK on the dense scaled matrix).
- scikit-learn gets the dense scaled, clipped matrix (built outside the timing) and runs
  `PCA(50).fit_transform`, with its default solver (randomized here) and with
  `svd_solver="covariance_eigh"` (the dense twin of mirel's route).

Agreement: the largest relative difference of the 50 explained variances to mirel's (and of the
total variance), and the smallest |correlation| of the first 10 components' scores with mirel's.

Density of the selected genes (`--depth`): the demo's counts store about 54% of the entries of
the 2000 selected genes. Other sequencing depths are simulated from the same generator:
`--depth 3` sums the counts of three consecutive generated cells into one (deeper libraries,
about 80% stored), `--depth 0.13` keeps each counted molecule with probability 0.13 (shallow
libraries, about 15% stored, as highly variable genes of real data). The dense peers' cost does
not depend on the density; mirel's Gram pass does, and its first pass is also timed alone.

Each contender's CPU seconds (all threads, last repeat) are printed beside its wall time: on a
machine shared with other work the wall times say little. `--baseline DIR` also times the
mirel build found in DIR (another checkout's installed module, e.g. the main branch's), loaded
in the measuring child only, so that two builds are compared in one run.

    bash bench/setup.sh && .venv/bin/python bench/pca.py [--cells N --genes G --chunk C --depth F]
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import warnings

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import cell_types  # noqa: E402
from common import load_average, measure, report, with_cpu  # noqa: E402

import mirel  # noqa: E402

N_COMPS = 50
N_TOP = 10  # components compared by their scores; the later ones lie in the noise bulk, where
# near-equal eigenvalues leave each vector free to rotate within its cluster
MAX_VALUE = 10.0
TARGET_SUM = 1e4


def log_normalised(data):
    """The normalised, log1p-transformed counts exactly as mirel's chunk sees them (v·s in float64
    rounded to float32, log1p in float32), widened to float64 so the peers' arithmetic is float64."""
    x = sp.csr_matrix((data.values, data.genes.astype(np.int32), data.indptr), shape=(data.n_cells, data.n_genes))
    totals = np.asarray(x.sum(axis=1, dtype=np.float64)).ravel()
    s = np.repeat(TARGET_SUM / np.where(totals > 0, totals, 1.0), np.diff(x.indptr))
    x.data = np.log1p((x.data.astype(np.float64) * s).astype(np.float32)).astype(np.float64)
    return x


def at_depth(data, depth, seed=1):
    """The dataset at another sequencing depth, as (indptr, genes, values) over data.n_cells // pool
    cells: depth > 1 sums the counts of `depth` consecutive cells; depth < 1 thins every count
    binomially, dropping the entries that reach zero."""
    x = sp.csr_matrix((data.values, data.genes.astype(np.int32), data.indptr), shape=(data.n_cells, data.n_genes))
    if depth > 1:
        pool = int(round(depth))
        n = data.n_cells // pool
        x = sp.csr_matrix((np.ones(n * pool), (np.repeat(np.arange(n), pool), np.arange(n * pool))),
                          shape=(n, data.n_cells)) @ x
    elif depth < 1:
        x.data = np.random.default_rng(seed).binomial(x.data.astype(np.int64), depth).astype(np.float64)
    x.eliminate_zeros()
    x.sort_indices()
    data.n_cells = x.shape[0]
    data.indptr = x.indptr.astype(np.int64)
    data.genes = x.indices.astype(np.uint32)
    data.values = x.data.astype(np.float32)
    return data


def load_module(directory):
    """The mirel module built in `directory`, in place of this one (in a measuring child only)."""
    sys.modules.pop("mirel", None)
    sys.path.insert(0, directory)
    try:
        return importlib.import_module("mirel")
    finally:
        sys.path.remove(directory)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=100_000)
    ap.add_argument("--genes", type=int, default=4_000)
    ap.add_argument("--hvg", type=int, default=2_000)
    ap.add_argument("--chunk", type=int, default=10_000, help="cells per streamed chunk")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--peer-repeat", type=int, default=1)
    ap.add_argument("--depth", type=float, default=1.0,
                    help="sequencing depth relative to the demo's: >1 pools that many cells, <1 thins counts")
    ap.add_argument("--baseline", help="directory holding another mirel build to time as well")
    ap.add_argument("--peers", default="scanpy,sklearn", help="comma-separated: scanpy, sklearn")
    args = ap.parse_args()
    warnings.filterwarnings("ignore")

    pool = int(round(args.depth)) if args.depth > 1 else 1
    data = cell_types.make(args.cells * pool, args.genes, seed=0)
    if args.depth != 1:
        data = at_depth(data, args.depth)
    n = data.n_cells
    xn = log_normalised(data)
    mean = np.asarray(xn.mean(axis=0, dtype=np.float64)).ravel()
    var = np.asarray(xn.multiply(xn).mean(axis=0, dtype=np.float64)).ravel() - mean ** 2
    genes = np.sort(np.argsort(-var)[:args.hvg])
    d = genes.size
    sub = xn[:, genes].tocsr()
    mean_d = mean[genes]
    std_d = np.sqrt(var[genes] * n / (n - 1))
    print(f"data: {n:,} cells x {data.n_genes:,} genes, {data.nnz:,} stored; {d} genes selected, "
          f"{sub.nnz / (n * d):.0%} of their entries stored (depth {args.depth:g}); chunks of {args.chunk:,} cells")

    cell_map = np.arange(n, dtype=np.int64)
    gene_map = np.arange(data.n_genes, dtype=np.int32)
    sub_map = np.full(data.n_genes, -1, np.int32)
    sub_map[genes] = np.arange(d, dtype=np.int32)

    def first_pass(m):
        gram, colsum = np.zeros((d, d)), np.zeros(d)
        for first, indptr, g, v in data.chunks(args.chunk):
            m.gram_accumulate(g, v, cell_map, gene_map, TARGET_SUM, True, None, indptr, first, sub_map,
                              gram, colsum, True, mean_d, std_d, MAX_VALUE)
        return gram, colsum

    def two_pass(m):
        gram, colsum = first_pass(m)
        variance, loadings, total = m.pca_from_gram(gram, colsum, n, N_COMPS)
        scores = np.zeros((n, N_COMPS), np.float32)
        for first, indptr, g, v in data.chunks(args.chunk):
            m.project(g, v, cell_map, gene_map, TARGET_SUM, True, None, indptr, first, sub_map, loadings,
                      scores, True, mean_d, std_d, MAX_VALUE)
        return variance, total, scores

    def gram_only(directory=None):
        return lambda: first_pass(load_module(directory) if directory else mirel)[1][:1]

    def ours(directory=None):
        return lambda: two_pass(load_module(directory) if directory else mirel)

    def scanpy_pca():
        import anndata as ad
        import scanpy as sc

        a = ad.AnnData(sub.copy())
        sc.pp.scale(a, max_value=MAX_VALUE)
        sc.pp.pca(a, n_comps=N_COMPS)
        return a.uns["pca"]["variance"], a.uns["pca"]["variance"][0] / a.uns["pca"]["variance_ratio"][0], a.obsm["X_pca"]

    peers = set(args.peers.split(","))
    dense = np.clip((sub.toarray() - mean_d) / std_d, -MAX_VALUE, MAX_VALUE) if "sklearn" in peers else None

    def sklearn_pca(solver, blas_threads=None):
        def run():
            from sklearn.decomposition import PCA
            from threadpoolctl import threadpool_limits

            with threadpool_limits(blas_threads, user_api="blas"):
                p = PCA(N_COMPS, svd_solver=solver)
                scores = p.fit_transform(dense)
            return p.explained_variance_, p.explained_variance_[0] / p.explained_variance_ratio_[0], scores
        return run

    def summary(r):
        (variance, total, scores), cpu = r
        return (np.asarray(variance, np.float64), float(total), np.asarray(scores[:20_000, :N_TOP], np.float64)), cpu

    rows = [measure("mirel two-pass (gram, eigh, project)", with_cpu(ours()), summary, repeat=args.repeat)]
    rows.append(measure("mirel gram pass alone", with_cpu(gram_only()), lambda r: (None, r[1]), repeat=args.repeat))
    if args.baseline:
        rows.append(measure("baseline two-pass", with_cpu(ours(args.baseline)), summary, repeat=args.repeat))
        rows.append(measure("baseline gram pass alone", with_cpu(gram_only(args.baseline)), lambda r: (None, r[1]),
                            repeat=args.repeat))
    if "scanpy" in peers:
        rows.append(measure("scanpy pp.scale + pp.pca", with_cpu(scanpy_pca), summary, repeat=args.peer_repeat,
                            warmup=False))
    if "sklearn" in peers:
        for solver in ("auto", "covariance_eigh"):
            rows.append(measure(f"sklearn PCA dense, {solver}", with_cpu(sklearn_pca(solver)), summary,
                                repeat=args.peer_repeat, warmup=False))
        # On a busy machine OpenBLAS's threads spin while they wait for each other, which counts
        # as CPU time; on one thread the CPU seconds are the work alone.
        rows.append(measure("sklearn covariance_eigh, 1 BLAS thread", with_cpu(sklearn_pca("covariance_eigh", 1)),
                            summary, repeat=args.peer_repeat, warmup=False))
    del dense

    (ref_var, ref_total, ref_scores), _ = rows[0].summary
    notes = {}
    for m in rows:
        result, cpu = m.summary
        notes[m.name] = f"cpu {cpu:.2f} s"
        if result is None or m is rows[0]:
            continue
        var_, total, scores = result
        rel = np.max(np.abs(var_ - ref_var) / ref_var)
        corr = min(abs(np.corrcoef(scores[:, j], ref_scores[:, j])[0, 1]) for j in range(N_TOP))
        notes[m.name] += (f"; explained var. rel. diff {rel:.1e} (total {abs(total / ref_total - 1):.0e}), "
                          f"min |score corr| top {N_TOP} {corr:.6f}")
    # Other work on the machine slows the parallel contenders most: say how busy it was.
    print(load_average())
    report(f"PCA of {n:,} cells x {d} genes, {N_COMPS} components", rows, notes)
    print(f"  mirel explained variance ratio, first 8: {np.round(ref_var[:8] / ref_total, 4).tolist()}")


if __name__ == "__main__":
    main()

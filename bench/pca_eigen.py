"""The eigensolve of `pca_from_gram` against numpy.linalg.eigh on the same covariance.

For each d a data matrix with a 30-component signal over noise gives (gram, colsum, n); mirel
turns it into the covariance and its top k = 50 eigenpairs, numpy diagonalises that covariance
(formed outside the timing) in full. Agreement: the largest relative difference of the 50
eigenvalues and the largest sine of the principal angles between the two 50-dim subspaces.

    bash bench/setup.sh && .venv/bin/python bench/pca_eigen.py [--dims 2000 4000 --k 50]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import measure, report  # noqa: E402

import mirel  # noqa: E402


def blas_info() -> str:
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed"
    return "; ".join(f"{os.path.basename(i['filepath'])}: {i.get('internal_api')} {i.get('architecture')} "
                     f"{i['num_threads']} threads" for i in threadpool_info())


def problem(d, seed=0):
    rng = np.random.default_rng(seed)
    n = 2 * d
    signal = rng.standard_normal((n, 30)) @ (rng.standard_normal((30, d)) * np.linspace(3, 0.5, 30)[:, None])
    x = signal + rng.standard_normal((n, d)) + rng.uniform(0, 2, d)
    gram = x.T @ x
    colsum = x.sum(axis=0)
    cov = (gram - np.outer(colsum, colsum) / n) / (n - 1)
    return gram, colsum, n, cov


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dims", type=int, nargs="+", default=[2000, 4000])
    ap.add_argument("--k", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"BLAS: {blas_info()}")

    for d in args.dims:
        gram, colsum, n, cov = problem(d)
        k = args.k

        def ours():
            return mirel.pca_from_gram(gram, colsum, n, k)

        def theirs():
            return np.linalg.eigh(cov)

        def summary_ours(r):
            return r[0], r[1]

        def summary_theirs(r):
            w, u = r
            return w[::-1][:k].copy(), u[:, ::-1][:, :k].copy()

        rows = [measure("mirel pca_from_gram (top k)", ours, summary_ours, repeat=args.repeat),
                measure("numpy.linalg.eigh (all pairs)", theirs, summary_theirs, repeat=args.repeat)]
        (w1, u1), (w2, u2) = rows[0].summary, rows[1].summary
        rel = np.max(np.abs(w1 - w2) / np.abs(w2))
        sines = np.sqrt(np.clip(1 - np.linalg.svd(u1.T @ u2, compute_uv=False) ** 2, 0, None))
        report(f"eigensolve, d = {d}, k = {k}", rows,
               {rows[1].name: f"eigenvalues rel. diff {rel:.1e}, subspace sin angle {sines.max():.1e}"})


if __name__ == "__main__":
    main()

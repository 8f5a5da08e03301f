"""Approximate kNN graph, 200 000 x 50 clustered, k = 15: mirel's inverted file against
pynndescent (as scanpy runs it) and faiss IndexIVFFlat at matched recall.

Recall@15 is measured on 2000 sampled rows against an exact search (faiss IndexFlatL2 when
installed, else mirel's exact query). faiss IVF uses the same number of lists as mirel
(n / 512) and the smallest nprobe from a grid whose recall reaches mirel's.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import measure, report  # noqa: E402
from knn_data import clustered, recall, without_self  # noqa: E402

import mirel  # noqa: E402


def exact_truth(x, rows, k):
    try:
        import faiss

        index = faiss.IndexFlatL2(x.shape[1])
        index.add(x)
        _, i = index.search(x[rows], k + 1)
    except ImportError:
        i, _ = mirel.knn_query(x, x[rows], k + 1, exact=True)
    is_self = i == rows[:, None]
    drop = np.where(is_self.any(1), is_self.argmax(1), k)
    keep = np.ones(i.shape, bool)
    keep[np.arange(len(rows)), drop] = False
    return i[keep].reshape(len(rows), k)


def pynndescent_graph(x, k, seed):
    """scanpy's default transformer for large inputs: PyNNDescentTransformer with the n_trees and
    n_iters that scanpy (after UMAP) sets, n_neighbors counting the row itself; on all cores
    (scanpy's own default is settings.n_jobs = 1)."""
    from pynndescent import PyNNDescentTransformer

    n = x.shape[0]
    t = PyNNDescentTransformer(n_neighbors=k + 1, metric="euclidean", random_state=seed, n_jobs=-1,
                               n_trees=min(64, 5 + round(n**0.5 / 20.0)), n_iters=max(5, round(np.log2(n))))
    return t.fit_transform(x).tocsr()


def csr_rows(g, rows, k):
    """The k nearest other rows listed in the given rows of a kNN graph matrix (-1 pads)."""
    out = np.full((len(rows), k), -1, np.int64)
    for r, row in enumerate(rows):
        lo, hi = g.indptr[row], g.indptr[row + 1]
        cols = g.indices[lo:hi][np.argsort(g.data[lo:hi], kind="stable")]
        cols = cols[cols != row][:k]
        out[r, : len(cols)] = cols
    return out


def faiss_ivf(x, k, n_lists, nprobe):
    import faiss

    quantizer = faiss.IndexFlatL2(x.shape[1])
    index = faiss.IndexIVFFlat(quantizer, x.shape[1], n_lists)
    index.cp.max_points_per_centroid = 64  # train on a sample of 64 rows per list, as mirel does
    index.train(x)
    index.add(x)
    index.nprobe = nprobe
    d2, i = index.search(x, k + 1)
    return without_self(i, np.sqrt(np.maximum(d2, 0)), k)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--d", type=int, default=50)
    ap.add_argument("--k", type=int, default=15)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args(argv)
    n, k = args.n, args.k
    x = clustered(n, args.d)
    rows = np.random.default_rng(1).choice(n, 2000, replace=False)
    # Everything runs in forked children: OpenMP (faiss, OpenBLAS) and the TBB pool do not
    # survive a fork of a parent that already started their threads.
    truth = measure("truth", lambda: exact_truth(x, rows, k), lambda r: r, repeat=1, warmup=False).summary
    pick = lambda r: r[0][rows]  # noqa: E731

    results = [measure("mirel knn_graph (inverted file)", lambda: mirel.knn_graph(x, k), pick, repeat=args.repeat)]
    target = recall(results[0].summary, truth)
    notes = {results[0].name: f"recall@{k} {target:.4f}"}

    try:
        import pynndescent  # noqa: F401

        m = measure("pynndescent (scanpy transformer)", lambda: pynndescent_graph(x, k, 0),
                    lambda g: csr_rows(g, rows, k), repeat=args.repeat)
        results.append(m)
        notes[m.name] = f"recall@{k} {recall(m.summary, truth):.4f} (numba JIT warmed up)"
    except ImportError:
        print("pynndescent not installed: skipped")

    try:
        import faiss  # noqa: F401

        n_lists = max(n // 512, 8)

        def smallest_nprobe():
            for nprobe in (4, 6, 8, 12, 16, 24, 32, 48, 64):
                if recall(faiss_ivf(x, k, n_lists, nprobe)[0][rows], truth) >= target:
                    return nprobe
            return 64

        nprobe = measure("tuning", smallest_nprobe, lambda r: r, repeat=1, warmup=False).summary
        m = measure(f"faiss IndexIVFFlat nprobe={nprobe}", lambda: faiss_ivf(x, k, n_lists, nprobe), pick,
                    repeat=args.repeat)
        results.append(m)
        notes[m.name] = f"recall@{k} {recall(m.summary, truth):.4f} ({n_lists} lists, train + add + search)"
    except ImportError:
        print("faiss not installed: skipped")

    report(f"approximate kNN graph, {n:,} x {args.d} clustered, k = {k}", results, notes)


if __name__ == "__main__":
    main()

"""kNN queries, 200 000 reference rows x 20 000 queries x 50 clustered, k = 15: mirel knn_query
(inverted file, as chosen for 4e9 pairs, and forced exact) against faiss IndexFlatL2, faiss
IndexIVFFlat at matched recall, scikit-learn brute force and pynndescent (index build + query,
as scanpy's ingest does).

Recall@15 on all queries against the exact result (mirel's exact mode, which the tests check
against a brute force; faiss IndexFlatL2 agrees with it, see its row).
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import measure, report  # noqa: E402
from knn_data import clustered, recall  # noqa: E402

import mirel  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--n-ref", type=int, default=200000)
    ap.add_argument("--n-query", type=int, default=20000)
    ap.add_argument("--d", type=int, default=50)
    ap.add_argument("--k", type=int, default=15)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args(argv)
    k = args.k
    both = clustered(args.n_ref + args.n_query, args.d)
    ref, query = both[: args.n_ref], both[args.n_ref :]
    first = lambda r: r[0]  # noqa: E731

    results = [measure("mirel knn_query (auto: inverted file)", lambda: mirel.knn_query(ref, query, k), first,
                       repeat=args.repeat)]
    exact = measure("mirel knn_query(exact=True)", lambda: mirel.knn_query(ref, query, k, exact=True), first,
                    repeat=args.repeat)
    results.append(exact)
    truth = exact.summary
    notes = {exact.name: "reference"}

    try:
        import faiss

        def flat():
            index = faiss.IndexFlatL2(args.d)
            index.add(ref)
            return index.search(query, k)[1]

        results.append(measure("faiss IndexFlatL2", flat, lambda i: i, repeat=args.repeat))

        n_lists = max(args.n_ref // 512, 8)
        target = recall(results[0].summary, truth)

        def ivf(nprobe):
            quantizer = faiss.IndexFlatL2(args.d)
            index = faiss.IndexIVFFlat(quantizer, args.d, n_lists)
            index.cp.max_points_per_centroid = 64
            index.train(ref)
            index.add(ref)
            index.nprobe = nprobe
            return index.search(query, k)[1]

        def smallest_nprobe():  # in a child, like everything that starts threads
            for nprobe in (4, 8, 12, 16, 24, 32, 48, 64):
                if recall(ivf(nprobe), truth) >= target:
                    return nprobe
            return 64

        nprobe = measure("tuning", smallest_nprobe, lambda r: r, repeat=1, warmup=False).summary
        results.append(measure(f"faiss IndexIVFFlat nprobe={nprobe}", lambda: ivf(nprobe), lambda i: i,
                               repeat=args.repeat))
    except ImportError:
        print("faiss not installed: skipped")

    try:
        from sklearn.neighbors import NearestNeighbors

        def brute():
            return NearestNeighbors(n_neighbors=k, algorithm="brute", n_jobs=-1).fit(ref).kneighbors(query)[1]

        results.append(measure("sklearn NearestNeighbors(brute)", brute, lambda i: i, repeat=1))
    except ImportError:
        print("scikit-learn not installed: skipped")

    try:
        from pynndescent import NNDescent

        def nnd():
            index = NNDescent(ref, n_neighbors=k, random_state=0, low_memory=True, n_jobs=-1)
            return index.query(query, k=k)[0]

        results.append(measure("pynndescent build + query", nnd, lambda i: i, repeat=1))
    except ImportError:
        print("pynndescent not installed: skipped")

    for m in results:
        notes.setdefault(m.name, f"recall@{k} {recall(m.summary, truth):.4f}")
    report(f"kNN query, {args.n_ref:,} reference x {args.n_query:,} queries x {args.d}, k = {k}", results, notes)


if __name__ == "__main__":
    main()

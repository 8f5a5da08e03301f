"""Exact kNN graph, 20 000 x 50, k = 15: mirel against faiss IndexFlatL2 and scikit-learn brute force.

Every contender runs on all cores. Agreement: recall@15 of each contender against mirel's exact
result, and the largest distance difference over the neighbours they share.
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


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--d", type=int, default=50)
    ap.add_argument("--k", type=int, default=15)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    n, k = args.n, args.k
    x = clustered(n, args.d)
    rows = [measure("mirel knn_graph(exact=True)", lambda: mirel.knn_graph(x, k, exact=True),
                    lambda r: r, repeat=args.repeat)]
    truth, truth_d = rows[0].summary

    try:
        import faiss

        def run_faiss():
            index = faiss.IndexFlatL2(x.shape[1])
            index.add(x)
            d2, i = index.search(x, k + 1)
            return without_self(i, np.sqrt(np.maximum(d2, 0)), k)

        rows.append(measure("faiss IndexFlatL2", run_faiss, lambda r: r, repeat=args.repeat))
    except ImportError:
        print("faiss not installed: skipped")
    try:
        from sklearn.neighbors import NearestNeighbors

        def run_sklearn():
            d, i = NearestNeighbors(n_neighbors=k + 1, algorithm="brute", n_jobs=-1).fit(x).kneighbors(x)
            return without_self(i, d, k)

        rows.append(measure("sklearn NearestNeighbors(brute)", run_sklearn, lambda r: r, repeat=args.repeat))
    except ImportError:
        print("scikit-learn not installed: skipped")

    notes = {}
    for m in rows[1:]:
        i, d = m.summary
        shared = i == truth
        dd = np.abs(d[shared] - truth_d[shared]).max() if shared.any() else float("nan")
        notes[m.name] = f"recall@{k} vs mirel {recall(i, truth):.4f}, max |dist diff| {dd:.1e}"
    notes[rows[0].name] = "reference"
    report(f"exact kNN graph, {n:,} x {args.d} clustered, k = {k}", rows, notes)


if __name__ == "__main__":
    main()

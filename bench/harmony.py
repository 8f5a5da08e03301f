"""Harmony, 200 000 cells x 50 dims, 100 clusters: mirel against harmonypy on the same data
with the same settings (theta 2, max_iter_harmony, max_iter_kmeans 20, one run each).

Two runs: one covariate of 8 batches, and two covariates (8 batches and 2 technologies).
The data are cell types shared by every batch, each batch level adding its own fixed offset.
Quality: batch mixing (iLISI, per covariate) and cell-type separation (cLISI), the mean inverse
Simpson index over 30 neighbours (uniform weights) on a subsample of cells, and the share of
those neighbours of the same type. Coordinates are not compared (harmonypy's penalty differs).
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import in_child, load_average, measure, report  # noqa: E402

import mirel  # noqa: E402

N_NEIGHBORS = 30


def shifted_types(n, d, batch_levels, n_types=20, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.normal(scale=2.0, size=(n_types, d))
    types = rng.integers(0, n_types, n)
    z = centers[types] + rng.normal(size=(n, d))
    rows, first = [], 0
    for n_levels in batch_levels:
        ids = rng.integers(0, n_levels, n)
        z += rng.normal(scale=1.0, size=(n_levels, d))[ids]
        rows.append(ids + first)
        first += n_levels
    return np.ascontiguousarray(z, np.float32), np.ascontiguousarray(np.stack(rows), np.uint32), types


def quality(x, batch, types, n_probe=5000, seed=0):
    """(iLISI per covariate, cLISI, same-type share) of n_probe random cells' neighbourhoods."""
    x = np.ascontiguousarray(x, np.float32)
    probe = np.random.default_rng(seed).choice(len(x), min(n_probe, len(x)), replace=False)
    idx, _ = mirel.knn_query(x, x[probe], N_NEIGHBORS + 1)
    idx = idx[:, 1:].astype(np.int64)  # each probe finds itself first

    def lisi(labels):
        nb = labels[idx]
        shares = np.stack([(nb == v).mean(1) for v in np.unique(labels)], 1)
        return float(np.mean(1.0 / (shares**2).sum(1)))

    return [lisi(row) for row in batch], lisi(types), float(np.mean(types[idx] == types[probe][:, None]))


def describe(q):
    ilisi, clisi, share = q
    return "iLISI " + "/".join(f"{v:.2f}" for v in ilisi) + f", cLISI {clisi:.3f}, same type {share:.1%}"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--d", type=int, default=50)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--batches", type=int, default=8)
    ap.add_argument("--max-iter", type=int, default=10, help="max_iter_harmony of both tools")
    args = ap.parse_args(argv)
    print(load_average())
    try:
        import harmonypy
        import pandas as pd
    except ImportError:
        harmonypy = None
        print("harmonypy (or pandas) not installed: mirel only")

    for batch_levels in ((args.batches,), (args.batches, 2)):
        z, batch, types = shifted_types(args.n, args.d, batch_levels)
        theta = 2.0
        before = in_child(lambda: quality(z, batch, types))

        def run_mirel():
            return mirel.harmony(z, batch, list(batch_levels), args.clusters, [theta] * sum(batch_levels),
                                 max_iter_harmony=args.max_iter, max_iter_kmeans=20)

        def mirel_summary(out):
            return quality(out["Z_corr"], batch, types), list(out["kmeans_rounds"])

        rows = [measure("mirel harmony", run_mirel, mirel_summary, repeat=1, warmup=False)]
        if harmonypy is not None:
            meta = pd.DataFrame({f"cov{j}": pd.Categorical(row) for j, row in enumerate(batch)})

            def run_peer():
                return harmonypy.run_harmony(z.astype(np.float64), meta, list(meta.columns),
                                             theta=[theta] * len(batch_levels), nclust=args.clusters,
                                             max_iter_harmony=args.max_iter, max_iter_kmeans=20, verbose=False)

            def peer_summary(out):
                zc = np.asarray(out.Z_corr)
                return quality(zc if zc.shape == z.shape else zc.T, batch, types), list(out.kmeans_rounds)

            rows.append(measure("harmonypy run_harmony", run_peer, peer_summary, repeat=1, warmup=False))
        # The tools' stopping rules differ, so the work each did is shown beside its time:
        # harmony iterations run and the k-means rounds of each.
        notes = {m.name: f"{describe(m.summary[0])}; {len(m.summary[1])} iterations, k-means rounds "
                 f"{'+'.join(map(str, m.summary[1]))} = {sum(m.summary[1])}" for m in rows}
        title = (f"Harmony, {args.n:,} x {args.d}, {args.clusters} clusters, covariates of "
                 f"{' and '.join(map(str, batch_levels))} levels; before: {describe(before)}")
        report(title, rows, notes)
    print(load_average())


if __name__ == "__main__":
    main()

"""Leiden on the cell graph of clustered points (k = 15): mirel against igraph's community_leiden
and leidenalg, and leiden_sweep over 8 (resolution, seed) pairs against a loop of 8 igraph runs.

All contenders get the same graph. The graph is `connectivities` of the kNN result when the
module has it; otherwise a stand-in with the same shape (fuzzy-union weights computed in numpy),
which the report says. Quality is the modularity of each partition, computed by one numpy
function for all.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import in_child, load_average, measure, report, with_cpu  # noqa: E402
from graph_quality import modularity  # noqa: E402
from knn_data import clustered  # noqa: E402

import mirel  # noqa: E402

SWEEP_RESOLUTIONS = [0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0]


def cell_graph(x, k):
    """(rows, cols, weights, source) of the undirected weighted kNN graph, each pair once."""
    idx, dist = mirel.knn_graph(x, k - 1)  # the point itself counts as the first neighbour
    if hasattr(mirel, "connectivities"):
        rows, cols, w = mirel.connectivities(idx, dist, k)
        return rows, cols, w, "mirel.connectivities"
    from scipy.sparse import coo_matrix

    n = x.shape[0]
    d = dist.astype(np.float64)
    rho = d[:, :1]
    sigma = np.maximum((d - rho).mean(axis=1, keepdims=True), 1e-3)
    p = np.exp(-(d - rho) / sigma)
    a = coo_matrix((p.ravel(), (np.repeat(np.arange(n), k - 1), idx.ravel().astype(np.int64))), shape=(n, n)).tocsr()
    union = (a + a.T - a.multiply(a.T)).tocoo()
    upper = union.row < union.col
    return (union.row[upper].astype(np.uint32), union.col[upper].astype(np.uint32),
            union.data[upper].astype(np.float32), "stand-in fuzzy union of the kNN graph (numpy)")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--d", type=int, default=50)
    ap.add_argument("--k", type=int, default=15)
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args(argv)
    n = args.n
    x = clustered(n, args.d)
    rows, cols, w, source = in_child(lambda: cell_graph(x, args.k))
    print(f"graph: {n:,} nodes, {len(rows):,} edges ({source})")
    print(load_average())
    # The children inherit the parent's heap: hand the memory freed while building the graph
    # back to the system first, or the contenders reuse resident pages and their peaks hide.
    ctypes.CDLL("libc.so.6").malloc_trim(0)

    def q_of(labels, resolution=1.0):
        return f"{int(np.max(labels)) + 1} clusters, modularity {modularity(n, rows, cols, w, labels, resolution):.5f}"

    single = [measure("mirel leiden", with_cpu(lambda: mirel.leiden(n, rows, cols, w, n_iterations=2)),
                      lambda r: (q_of(r[0]), r[1]), repeat=args.repeat, warmup=False)]
    sweep = [measure("mirel leiden_sweep (8 pairs)",
                     with_cpu(lambda: mirel.leiden_sweep(n, rows, cols, w, SWEEP_RESOLUTIONS, list(range(8)))),
                     lambda r: ("", r[1]), repeat=args.repeat, warmup=False)]
    try:
        import igraph

        g = igraph.Graph(n=n, edges=np.column_stack([rows, cols]))
        g.es["weight"] = w.astype(np.float64)

        def ig(resolution=1.0):
            return g.community_leiden(objective_function="modularity", weights="weight", resolution=resolution,
                                      n_iterations=2).membership

        single.append(measure("igraph community_leiden", with_cpu(ig), lambda r: (q_of(r[0]), r[1]),
                              repeat=args.repeat, warmup=False))
        sweep.append(measure("igraph loop of 8", with_cpu(lambda: [ig(r) for r in SWEEP_RESOLUTIONS]),
                             lambda r: ("", r[1]), repeat=args.repeat, warmup=False))
        try:
            import leidenalg as la

            def run_la():
                return la.find_partition(g, la.RBConfigurationVertexPartition, weights="weight", n_iterations=2,
                                         seed=0).membership

            single.append(measure("leidenalg RBConfiguration", with_cpu(run_la), lambda r: (q_of(r[0]), r[1]),
                                  repeat=args.repeat, warmup=False))
        except ImportError:
            print("leidenalg not installed: skipped")
    except ImportError:
        print("igraph not installed: skipped")

    for table in (single, sweep):
        for m in table:
            note, cpu = m.summary
            m.summary = f"{note}{', ' if note else ''}cpu {cpu:.2f} s"
    report(f"leiden, {n:,} clustered points, k = {args.k}, n_iterations = 2", single,
           {m.name: m.summary for m in single})
    report(f"leiden_sweep, 8 (resolution, seed) pairs, {n:,} points", sweep, {m.name: m.summary for m in sweep})


if __name__ == "__main__":
    main()

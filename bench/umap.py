"""UMAP on the kNN graph of clustered points (k = 15 counting the point itself).

connectivities: mirel against umap-learn's fuzzy_simplicial_set and scanpy's connectivities on
the same kNN result (the peers want each row to list the point itself first: it is prepended).
umap: mirel's parallel and sequential (one core) layouts against umap-learn's layout of the
same graph with its default parallel, unseeded optimisation; quality as trustworthiness (k = 15)
on a random subsample of the points.

Every contender runs in a forked child (bench/common.py); the parent never calls mirel, so no
thread pool exists before the fork. The peers' times are warm: umap-learn compiles its kernels
with numba on the first call in a process, which the harness's warm-up run absorbs. What a user
pays once per session is shown beside them as "first call": the warm-up's own time in the fresh
child (compilation, or loading numba's on-disk cache when an earlier run left one).
"""

from __future__ import annotations

import argparse
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np

# bench/ must not shadow umap-learn's `umap` package: its helpers are found after site-packages.
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE] + [HERE]
from common import load_average, measure, report, with_cpu  # noqa: E402
from knn_data import clustered  # noqa: E402

import mirel  # noqa: E402


def with_self(idx, dist):
    n = len(idx)
    return (np.hstack([np.arange(n)[:, None], idx.astype(np.int64)]),
            np.hstack([np.zeros((n, 1), np.float32), dist]))


def timed_calls(fn):
    """fn, also returning the wall time of every call made so far in this process, so that the
    first (cold) call of a contender shows next to its best warm one."""
    times = []

    def run():
        t = time.perf_counter()
        r = fn()
        times.append(time.perf_counter() - t)
        return r, list(times)
    return run


def cold_note(times):
    return f"first call {times[0]:.2f} s" if len(times) > 1 else ""


def upper_weights(graph, rows, cols):
    """The peer's weights at mirel's (row, col) pairs, and whether the pair sets agree."""
    g = graph.tocsr()
    g.sort_indices()
    coo = g.tocoo()
    upper = coo.row < coo.col
    same = upper.sum() == len(rows)
    return np.asarray(g[rows.astype(np.intp), cols.astype(np.intp)]).ravel(), bool(same)


def scanpy_connectivities():
    """scanpy's UMAP connectivities function, wherever this version keeps it."""
    try:
        from scanpy.neighbors._connectivity import umap as connect

        return lambda ki, kd, n, k: connect(ki, kd, n_obs=n, n_neighbors=k)
    except ImportError:
        pass
    try:
        from scanpy.neighbors import _compute_connectivities_umap as connect

        return lambda ki, kd, n, k: connect(ki, kd, n, k)[1]
    except ImportError:
        return None


def connectivities_bench(idx, dist, k, repeat):
    n = len(idx)
    rows = [measure("mirel connectivities", with_cpu(lambda: mirel.connectivities(idx, dist, k)),
                    lambda r: r, repeat=repeat, warmup=False)]
    (r, c, w), cpu = rows[0].summary
    notes = {rows[0].name: f"{len(r):,} edges, cpu {cpu:.2f} s"}
    ki, kd = with_self(idx, dist)

    def note(m):
        ((weights, same), cpu), times = m.summary
        notes[m.name] = (f"same pairs {same}, max |w - mirel| {np.abs(weights - w).max():.1e}, cpu {cpu:.2f} s, "
                         f"{cold_note(times)}")

    try:
        import umap.umap_ as ul

        def run_ul():
            graph = ul.fuzzy_simplicial_set(np.empty((n, 1), np.float32), k, np.random.RandomState(0), "euclidean",
                                            knn_indices=ki, knn_dists=kd)[0]
            return graph

        m = measure("umap-learn fuzzy_simplicial_set", timed_calls(with_cpu(run_ul)),
                    lambda g: ((upper_weights(g[0][0], r, c), g[0][1]), g[1]), repeat=repeat)
        note(m)
        rows.append(m)
    except ImportError:
        print("umap-learn not installed: skipped")
    connect = None
    try:
        connect = scanpy_connectivities()
    except Exception as e:  # noqa: BLE001 - a broken optional peer is reported, not fatal
        print(f"scanpy unusable: {e}")
    if connect is not None:
        m = measure("scanpy connectivities", timed_calls(with_cpu(lambda: connect(ki, kd, n, k))),
                    lambda g: ((upper_weights(g[0][0], r, c), g[0][1]), g[1]), repeat=repeat)
        note(m)
        rows.append(m)
    else:
        print("scanpy not installed: skipped")
    report(f"connectivities, {n:,} points, k = {k} (incl. self)", rows, notes)
    return r, c, w


def sequential_layout(n, r, c, w, epochs):
    """The sequential variant, timed in a fresh interpreter pinned to one core: the thread pool
    takes its size from the affinity mask when mirel loads, so a child forked from this process
    would keep every worker."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "graph.npz")
        np.savez(path, n=n, r=r, c=c, w=w, epochs=epochs)
        one = {min(os.sched_getaffinity(0))}
        subprocess.run([sys.executable, os.path.abspath(__file__), "--sequential-child", path], check=True,
                       preexec_fn=lambda: os.sched_setaffinity(0, one))
        with open(path + ".out", "rb") as f:
            return pickle.load(f)


def sequential_child(path):
    g = np.load(path)
    n, epochs = int(g["n"]), int(g["epochs"])
    m = measure("mirel umap (sequential, 1 core)",
                with_cpu(lambda: mirel.umap(n, g["r"], g["c"], g["w"], n_epochs=epochs)), lambda res: res,
                repeat=1, warmup=False)
    with open(path + ".out", "wb") as f:
        pickle.dump(m, f)


def layout_bench(x, graph, epochs, trust_sample):
    r, c, w = graph
    n = len(x)
    rows = [measure("mirel umap (parallel)", with_cpu(lambda: mirel.umap(n, r, c, w, n_epochs=epochs)),
                    lambda res: res, repeat=1, warmup=False)]

    rows.append(sequential_layout(n, r, c, w, epochs))
    try:
        import scipy.sparse as sp
        import umap.umap_ as ul

        g = sp.coo_matrix((np.concatenate([w, w]), (np.concatenate([r, c]), np.concatenate([c, r]))),
                          shape=(n, n)).tocsr()
        a, b = ul.find_ab_params(1.0, 0.5)

        def run_ul():
            return ul.simplicial_set_embedding(x, g, 2, 1.0, a, b, 1.0, 5, epochs, "spectral",
                                               np.random.RandomState(), "euclidean", {}, False, {}, False,
                                               parallel=True)[0]

        rows.append(measure("umap-learn (parallel, unseeded)", timed_calls(with_cpu(run_ul)), lambda res: res, repeat=1))
    except ImportError:
        print("umap-learn not installed: skipped")

    notes = {}
    try:
        from sklearn.manifold import trustworthiness

        pick = np.sort(np.random.default_rng(1).choice(n, min(trust_sample, n), replace=False))
        for m in rows:
            times = []
            if m.name.startswith("umap-learn"):
                (y, cpu), times = m.summary
            else:
                y, cpu = m.summary
            t = trustworthiness(x[pick], y[pick], n_neighbors=15)
            notes[m.name] = f"trustworthiness {t:.4f} ({len(pick):,} points), cpu {cpu:.1f} s {cold_note(times)}".rstrip()
    except ImportError:
        print("scikit-learn not installed: no trustworthiness")
    report(f"umap layout, {n:,} nodes, {epochs} epochs", rows, notes)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--d", type=int, default=50)
    ap.add_argument("--k", type=int, default=15, help="n_neighbors, the point itself included")
    ap.add_argument("--epochs", type=int, default=200)
    ap.add_argument("--trust-sample", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sequential-child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.sequential_child:
        return sequential_child(args.sequential_child)
    print(load_average())
    x = clustered(args.n, args.d)
    idx, dist = measure("knn", lambda: mirel.knn_graph(x, args.k - 1), lambda r: r, repeat=1,
                        warmup=False).summary
    graph = connectivities_bench(idx, dist, args.k, args.repeat)
    layout_bench(x, graph, args.epochs, args.trust_sample)
    print(load_average())


if __name__ == "__main__":
    main()

"""leiden's quality bookkeeping, seen from outside: where the best partition flips between two
candidates at a resolution computed here from scratch, the kernel must land on the right side
just above and just below it. One flip is decided by a single node's move (the gain of the
moving rule), the other only by moving whole groups on an aggregated graph (the strengths and
total that aggregation carries over)."""

from __future__ import annotations

import numpy as np
import pytest

import mirel


def dense_adjacency(n, pairs, weights):
    a = np.zeros((n, n))
    for (u, v), w in zip(pairs, weights):
        a[u, v] += w
        a[v, u] += w
    return a


def quality_terms(a, labels):
    """Modularity with a resolution γ, written from its definition over all node pairs,
    Q(γ) = (1/2m) Σ_ij [A_ij − γ k_i k_j / 2m] δ(c_i, c_j), returned as (x, y) with Q = x − γ·y."""
    labels = np.asarray(labels)
    same = labels[:, None] == labels[None, :]
    k = a.sum(axis=1)
    two_m = k.sum()
    return (a * same).sum() / two_m, (np.outer(k, k) * same).sum() / two_m**2


def flip_resolution(a, first, second):
    """The resolution at which two partitions have equal quality."""
    x1, y1 = quality_terms(a, first)
    x2, y2 = quality_terms(a, second)
    return (x1 - x2) / (y1 - y2)


def clique(nodes):
    return [(u, v) for i, u in enumerate(nodes) for v in nodes[i + 1:]]


def run(n, pairs, weights, resolution, seed):
    p = np.asarray(pairs, np.uint32)
    return mirel.leiden(n, np.ascontiguousarray(p[:, 0]), np.ascontiguousarray(p[:, 1]),
                        np.asarray(weights, np.float32), resolution=resolution, n_iterations=50, seed=seed)


def same_partition(labels, expected):
    """Equal up to the numbering."""
    return len(set(zip(labels.tolist(), expected))) == len(set(expected)) == len(set(labels.tolist()))


# Node v (the last) hangs between clique A (`size_a` nodes, `links_a` of them tied to v with
# weight w_a each) and clique B. A gets more weight from v but is larger, so its expected-weight
# term grows faster with the resolution: v belongs to A below the flip and to B above it.
NODE_CASES = [
    # size_a, links_a, w_a, size_b, links_b, w_b
    (6, 3, 1.0, 4, 2, 1.25),
    (7, 2, 1.5, 3, 2, 1.0),
    (5, 4, 0.5, 4, 1, 1.5),
]


@pytest.mark.parametrize("size_a, links_a, w_a, size_b, links_b, w_b", NODE_CASES)
@pytest.mark.parametrize("eps", [1e-3, 1e-6])
def test_a_single_move_follows_the_quality_recomputed_from_scratch(size_a, links_a, w_a, size_b, links_b, w_b, eps):
    a_nodes = list(range(size_a))
    b_nodes = list(range(size_a, size_a + size_b))
    v = size_a + size_b
    n = v + 1
    pairs = clique(a_nodes) + clique(b_nodes)
    weights = [1.0] * len(pairs)
    pairs += [(v, u) for u in a_nodes[:links_a]] + [(v, u) for u in b_nodes[:links_b]]
    weights += [w_a] * links_a + [w_b] * links_b
    adj = dense_adjacency(n, pairs, weights)

    with_a = [0] * size_a + [1] * size_b + [0]
    with_b = [0] * size_a + [1] * size_b + [1]
    flip = flip_resolution(adj, with_a, with_b)
    assert flip > 0  # the case is built so that the choice flips at a positive resolution
    # Near the flip either placement beats v alone and the merged cliques.
    alone = [0] * size_a + [1] * size_b + [2]
    merged = [0] * n
    for lab in (alone, merged):
        x, y = quality_terms(adj, lab)
        assert all(x - flip * y < quality_terms(adj, p)[0] - flip * quality_terms(adj, p)[1] for p in (with_a, with_b))

    for seed in range(3):
        below = run(n, pairs, weights, flip * (1 - eps), seed)
        above = run(n, pairs, weights, flip * (1 + eps), seed)
        assert same_partition(below, with_a), below
        assert same_partition(above, with_b), above


# A ring of cliques joined by single edges. Two neighbouring cliques gain by merging only below
# a flip resolution, and no single node gains by leaving its clique there, so a merge can only
# come from the moving phase on an aggregated graph (a clique moved as one node): it happens
# below the flip and not above it only if the aggregated graph scores a partition as the input
# graph does (strengths holding the weight inside each group, the input graph's total).
RING_CASES = [
    # clique sizes around the ring, weight of the edges between neighbouring cliques
    ([5] * 8, 1.0),
    ([4, 6, 5, 4, 6, 5], 1.5),
]


@pytest.mark.parametrize("sizes, bridge", RING_CASES)
@pytest.mark.parametrize("eps", [1e-3, 1e-6])
def test_aggregated_graph_keeps_the_quality_of_the_partition(sizes, bridge, eps):
    starts = np.r_[0, np.cumsum(sizes)]
    n = int(starts[-1])
    q = len(sizes)
    pairs, weights = [], []
    for i in range(q):
        pairs += clique(list(range(starts[i], starts[i + 1])))
        weights += [1.0] * (len(pairs) - len(weights))
        pairs.append((int(starts[i]), int(starts[(i + 1) % q]) + 1))  # first node of i to second node of i + 1
        weights.append(bridge)
    adj = dense_adjacency(n, pairs, weights)
    cliques = np.repeat(np.arange(q), sizes).tolist()

    # The flip of the pair whose merge pays off first as the resolution falls.
    def merge(i):
        j = (i + 1) % q
        return [i if c == j else c for c in cliques]

    flip = max(flip_resolution(adj, merge(i), cliques) for i in range(q))
    # No single node gains by leaving its clique there (the merge must come from a group move).
    x0, y0 = quality_terms(adj, cliques)
    base = x0 - flip * y0
    for node in range(n):
        for target in set(cliques) | {q}:
            if target != cliques[node]:
                moved = list(cliques)
                moved[node] = target
                x, y = quality_terms(adj, moved)
                assert x - flip * y < base

    for seed in range(3):
        above = run(n, pairs, weights, flip * (1 + eps), seed)
        assert same_partition(above, cliques), above
        below = run(n, pairs, weights, flip * (1 - eps), seed)
        groups = {}
        for c, lab in zip(cliques, below.tolist()):
            groups.setdefault(lab, set()).add(c)
        # whole cliques only, at least one merge
        assert all(len(set(below[np.asarray(cliques) == c].tolist())) == 1 for c in range(q)), below
        assert len(groups) < q, below
        x, y = quality_terms(adj, below)
        g = flip * (1 - eps)
        assert x - g * y > x0 - g * y0

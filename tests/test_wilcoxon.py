"""wilcoxon_rank_sums: rank sums and tie terms against a dense ranking of every gene's column."""

from __future__ import annotations

import re

import numpy as np
import pytest
from scipy import stats

import mirel
from helpers import all_cpus, run_pinned

U32, F32, U64 = np.uint32, np.float32, np.uint64


def call(genes, values, groups, n_genes, sizes):
    return mirel.wilcoxon_rank_sums(np.asarray(genes, U32), np.asarray(values, F32), np.asarray(groups, U32),
                                    n_genes, np.asarray(sizes, U64))


def dense_reference(x, cell_group, n_groups):
    """Rank sums and Σ(t³ − t) of every column of the dense cells × genes matrix `x`: the zeros
    share ranks 1 … Z, the nonzeros (whatever their sign) take Z + 1 … N in value order. A NaN
    (at most one of each sign per column here) ranks as an infinity of its sign would."""
    sums = np.zeros((n_groups, x.shape[1]))
    ties = np.zeros(x.shape[1])
    for j in range(x.shape[1]):
        col = x[:, j].astype(np.float64)
        col[np.isnan(col)] = np.where(np.signbit(col[np.isnan(col)]), -np.inf, np.inf)
        nz = col != 0
        z = np.count_nonzero(~nz)
        ranks = np.full(col.size, (1 + z) / 2)
        ranks[nz] = z + stats.rankdata(col[nz])
        sums[:, j] = np.bincount(cell_group, weights=ranks, minlength=n_groups)
        t = np.unique(col, return_counts=True)[1].astype(np.float64)
        ties[j] = np.sum(t**3 - t)
    return sums, ties


def sparse_entries(x, cell_group, rng, n_stored_zeros=0):
    """The nonzero entries of `x` as (gene, value, group), plus some stored zeros (both signs),
    in shuffled order: entries of one gene need not be adjacent."""
    cells, genes = np.nonzero(x)
    zc, zg = np.nonzero(x == 0)
    pick = rng.choice(zc.size, n_stored_zeros, replace=False)
    cells = np.concatenate([cells, zc[pick]])
    genes = np.concatenate([genes, zg[pick]])
    values = np.concatenate([x[x != 0], np.where(rng.random(n_stored_zeros) < 0.5, 0.0, -0.0)]).astype(F32)
    order = rng.permutation(cells.size)
    return genes[order].astype(U32), values[order], cell_group[cells[order]].astype(U32)


@pytest.fixture(scope="module")
def dense():
    """300 cells in 4 groups × 40 genes: few distinct levels (many ties), continuous values,
    a gene with no entries, a fully dense gene, single NaNs in two genes, and a dense gene of
    signed values over 60 decades with ties and a NaN of each sign."""
    rng = np.random.default_rng(7)
    sizes = np.array([120, 90, 60, 30])
    cell_group = np.repeat(np.arange(4), sizes)
    rng.shuffle(cell_group)
    n, g = cell_group.size, 40
    levels = np.log1p(rng.integers(1, 6, (n, g))).astype(F32)
    smooth = rng.gamma(2.0, 1.0, (n, g)).astype(F32)
    x = np.where(rng.random((n, g)) < 0.5, levels, smooth)
    x *= rng.random((n, g)) < rng.uniform(0.02, 0.7, g)  # per-gene density
    x[:, 3] = 0.0
    x[:, 5] = levels[:, 5]
    x[17, 8] = np.nan
    x[200, 9] = np.nan
    signed = rng.choice([-1, 1], n) * 10.0 ** rng.uniform(-30, 30, n)
    signed[::7] = signed[3]
    x[:, 12] = np.where(rng.random(n) < 0.9, signed, 0.0)
    x[50, 12], x[60, 12] = np.nan, -np.float32(np.nan)
    return x.astype(F32), cell_group, sizes, rng


def test_rank_sums_match_dense_ranking(dense):
    x, cell_group, sizes, rng = dense
    sums, ties = mirel.wilcoxon_rank_sums(*sparse_entries(x, cell_group, rng, 500), x.shape[1], sizes.astype(U64))
    ref_sums, ref_ties = dense_reference(x, cell_group, sizes.size)
    assert sums.shape == (4, 40) and ties.shape == (40,)
    np.testing.assert_allclose(sums, ref_sums, rtol=1e-14)
    np.testing.assert_allclose(ties, ref_ties, rtol=1e-14)


def test_statistics_formed_by_caller_match_mannwhitneyu(dense):
    """One group against the rest: U = R − n(n+1)/2, tie-corrected normal approximation."""
    x, cell_group, sizes, rng = dense
    sums, ties = mirel.wilcoxon_rank_sums(*sparse_entries(x, cell_group, rng), x.shape[1], sizes.astype(U64))
    big = sizes.sum()
    for j in (0, 5, 11, 27):
        for g in range(sizes.size):
            n1, n2 = sizes[g], big - sizes[g]
            u = sums[g, j] - n1 * (n1 + 1) / 2
            sigma = np.sqrt(n1 * n2 / 12 * ((big + 1) - ties[j] / (big * (big - 1))))
            p = mirel.normal_pvalues(np.array([(u - n1 * n2 / 2) / sigma]))[0]
            col = x[:, j].astype(np.float64)  # scipy would work in float32 on float32 input
            ref = stats.mannwhitneyu(col[cell_group == g], col[cell_group != g], use_continuity=False,
                                     method="asymptotic")
            assert u == pytest.approx(ref.statistic, rel=1e-14)
            assert p == pytest.approx(ref.pvalue, rel=1e-12)


NAN, NEG_NAN = np.float32(np.nan), -np.float32(np.nan)


@pytest.mark.parametrize(
    "values, groups, sizes, want_sums, want_tie",
    [
        # zeros share rank 1.5; the two 5.0 share 3.5; 7.0 is rank 5
        ([5, 5, 7], [0, 1, 1], [3, 2], [6.5, 8.5], 12.0),
        # a negative value still ranks above every zero
        ([-1, 2], [0, 1], [2, 2], [4.5, 5.5], 6.0),
        # a NaN ranks last and a negative NaN first among the nonzeros; neither ties
        ([NAN, 1], [0, 1], [2, 2], [5.5, 4.5], 6.0),
        ([NEG_NAN, 1], [0, 1], [2, 2], [4.5, 5.5], 6.0),
        ([NAN, NAN], [0, 0], [2, 2], [7.0, 3.0], 6.0),
        # stored zeros of either sign are zeros; N − m = 1 gives no tie term for the zeros
        ([0.0, -0.0, 3, 4], [0, 1, 0, 1], [1, 2], [2.0, 4.0], 0.0),
    ],
)
def test_small_cases(values, groups, sizes, want_sums, want_tie):
    sums, ties = call(np.zeros(len(values)), values, groups, 1, sizes)
    np.testing.assert_array_equal(sums[:, 0], want_sums)
    assert ties[0] == want_tie


@pytest.mark.parametrize("sizes", [[3, 4], [1, 0]])
def test_gene_without_entries(sizes):
    big = sum(sizes)
    sums, ties = call([1], [2.0], [0], 2, sizes)  # gene 1 has the entry, gene 0 none
    np.testing.assert_array_equal(sums[:, 0], np.array(sizes) * (1 + big) / 2)
    assert ties[0] == (big**3 - big if big > 1 else 0.0)


@pytest.mark.parametrize(
    "genes, groups, sizes, message",
    [
        # A group with more nonzero entries in one gene than cells would leave a negative number
        # of zeros (an unsigned wrap gave rank sums near 1e38).
        ([1], [0], [0, 0], "group_sizes must be at least each group's number of nonzero entries in every gene"),
        ([0, 0, 1], [1, 1, 1], [5, 1], "group_sizes must be at least each group's number of nonzero entries in every gene"),
        ([], [], [2**63, 2**63], "group_sizes must add up to less than 2**64"),
    ],
)
def test_group_sizes_inconsistent_with_the_entries(genes, groups, sizes, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call(genes, np.ones(len(genes)), groups, 2, sizes)


@pytest.mark.parametrize("n_groups, n_genes", [(3, 0), (0, 0), (0, 2)])
def test_empty_inputs(n_groups, n_genes):
    sums, ties = call([], [], [], n_genes, np.zeros(n_groups))
    assert sums.shape == (n_groups, n_genes) and sums.dtype == np.float64
    np.testing.assert_array_equal(ties, np.zeros(n_genes))


def _args(**bad):
    args = dict(genes=np.array([0, 1, 1], U32), values=np.ones(3, F32), groups=np.array([0, 1, 0], U32),
                n_genes=2, group_sizes=np.array([2, 2], U64))
    args.update(bad)
    return args


def _strided(a):
    return np.repeat(a, 2)[::2]


@pytest.mark.parametrize(
    "bad, message",
    [  # each case also breaks a later check, so the order shows
        (dict(genes=_strided(np.array([0, 1, 5], U32)), values=np.ones(2, F32)), "genes must be C-contiguous"),
        (dict(values=_strided(np.ones(3, F32)), groups=np.zeros(2, U32)), "values must be C-contiguous"),
        (dict(groups=_strided(np.zeros(3, U32)), group_sizes=_strided(np.ones(2, U64))),
         "groups must be C-contiguous"),
        (dict(group_sizes=_strided(np.ones(2, U64)), values=np.ones(2, F32)), "group_sizes must be C-contiguous"),
        (dict(values=np.ones(2, F32), genes=np.array([0, 1, 2], U32)), "genes, values, groups must have equal length"),
        (dict(genes=np.array([0, 2, 1], U32), groups=np.array([0, 2, 0], U32)), "gene index out of range"),
        (dict(groups=np.array([0, 2, 0], U32)), "group index out of range"),
    ],
)
def test_errors(bad, message):
    with pytest.raises(ValueError) as e:
        mirel.wilcoxon_rank_sums(**_args(**bad))
    assert str(e.value) == message


def test_same_bytes_on_one_and_all_cpus():
    code = """
    import numpy as np, mirel
    rng = np.random.default_rng(3)
    n = 400_000
    genes = rng.integers(0, 500, n).astype(np.uint32)
    values = np.round(rng.gamma(1.0, 2.0, n), 1).astype(np.float32)
    groups = rng.integers(0, 7, n).astype(np.uint32)
    sums, ties = mirel.wilcoxon_rank_sums(genes, values, groups, 500, np.full(7, 60_000, np.uint64))
    result = sums.tobytes() + ties.tobytes()
    """
    assert run_pinned(code, {min(all_cpus())}) == run_pinned(code, None)

"""Chunks of a count matrix and a plain numpy reading of what the kernels should see: the one
place the test modules draw chunks and read them.

`make_chunk` draws one chunk in whole-matrix numbering (cells `first_cell …`, genes `0 …`) with
dropped cells and genes, several genes sharing a var, stored zeros and optionally NaN values;
`Chunk.from_csr` takes a block of rows of a scipy CSR matrix instead; `small_chunks` is the
property tests' strategy of chunks of every small shape. `kept` filters, renumbers
and transforms a chunk the way the chunk's definition reads, vectorised over entries, so that
the kernels' results can be checked against scipy/numpy; `group_totals` is the pseudobulk
reference on those entries (an indicator matrix times the counts).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp
from hypothesis import strategies as st

NO_GROUP = np.uint32(0xFFFFFFFF)  # the group id of a row in no group


@dataclass
class Chunk:
    cells: np.ndarray  # uint32, cell id of each entry (non-decreasing)
    genes: np.ndarray  # uint32
    values: np.ndarray  # float32
    cell_map: np.ndarray  # int64
    gene_map: np.ndarray  # int32
    first_cell: int
    n_cells: int  # chunk cells first_cell … first_cell + n_cells - 1

    @classmethod
    def from_csr(cls, m: sp.csr_matrix, cell_map: np.ndarray, gene_map: np.ndarray, lo: int = 0,
                 hi: int | None = None) -> "Chunk":
        """Rows [lo, hi) of `m` as cells lo … hi - 1, their entries as stored."""
        hi = m.shape[0] if hi is None else hi
        a, b = m.indptr[lo], m.indptr[hi]
        cells = np.repeat(np.arange(lo, hi, dtype=np.uint32), np.diff(m.indptr[lo:hi + 1]))
        return cls(cells, m.indices[a:b].astype(np.uint32), m.data[a:b].astype(np.float32), cell_map, gene_map,
                   lo, hi - lo)

    def part(self, lo: int, hi: int) -> "Chunk":
        """The chunk of this chunk's cells first_cell + lo … first_cell + hi - 1."""
        local = self.cells.astype(np.int64) - self.first_cell
        keep = (local >= lo) & (local < hi)
        return Chunk(self.cells[keep], self.genes[keep], self.values[keep], self.cell_map, self.gene_map,
                     self.first_cell + lo, hi - lo)

    def args(self, form: str, target_sum: float = 0.0, log1p: bool = False) -> tuple:
        """The nine chunk arguments in COO or CSR form (CSR rows as a slice of larger pointers)."""
        if form == "coo":
            return (self.genes, self.values, self.cell_map, self.gene_map, target_sum, log1p,
                    self.cells, None, 0)
        local = self.cells.astype(np.int64) - self.first_cell
        counts = np.bincount(local, minlength=self.n_cells)
        indptr = 1000 + np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        return (self.genes, self.values, self.cell_map, self.gene_map, target_sum, log1p,
                None, indptr, self.first_cell)


def make_chunk(rng: np.random.Generator, n_cells: int = 300, n_genes: int = 60, per_cell: int = 20,
               first_cell: int = 5, nan: bool = False, n_rows: int | None = None, ordered: bool = False) -> Chunk:
    """A chunk of `n_cells` cells with about `per_cell` entries each; some cells are empty.
    `ordered`: genes ascend within each cell and gene_map keeps their order (a sorted CSR
    matrix), so every cell's vars come out non-decreasing."""
    n_per = rng.poisson(per_cell, n_cells)
    n_per[rng.random(n_cells) < 0.05] = 0
    cells = np.repeat(np.arange(first_cell, first_cell + n_cells, dtype=np.uint32), n_per)
    genes = rng.integers(0, n_genes + 3, cells.size).astype(np.uint32)  # some beyond gene_map
    values = rng.negative_binomial(2, 0.3, cells.size).astype(np.float32)  # stored zeros too
    if nan:
        values[rng.random(cells.size) < 0.01] = np.nan
    # Cells: the last few ids fall beyond cell_map; some are dropped; rows shared by pairs.
    n_map = first_cell + n_cells - 3
    n_rows = n_rows if n_rows is not None else n_map // 2
    cell_map = rng.integers(0, n_rows, n_map).astype(np.int64)
    cell_map[rng.random(n_map) < 0.15] = -1
    # Genes: n_genes // 2 vars, so many vars take two genes; some genes dropped.
    gene_map = rng.integers(0, max(n_genes // 2, 1), n_genes).astype(np.int32)
    if ordered:
        order = np.lexsort((genes, cells))
        genes, values = genes[order], values[order]
        # Non-decreasing: neighbouring genes often share a var.
        gene_map = (np.cumsum(rng.random(n_genes) < 0.5) - 1).clip(0).astype(np.int32)
    gene_map[rng.random(n_genes) < 0.15] = -1
    return Chunk(cells, genes, values, cell_map, gene_map, first_cell, n_cells)


@st.composite
def small_chunks(draw) -> Chunk:
    """Chunks of every small shape, for property tests: empty cells and chunks, genes beyond
    the map and cells beyond theirs, maps that drop everything, cells sharing rows, stored
    zeros. Values are counts, so that any transform is exact to the last bit or to log1p's."""
    n_genes = draw(st.integers(1, 6))
    n_cells = draw(st.integers(0, 6))
    first_cell = draw(st.integers(0, 3))
    per_cell = draw(st.lists(st.integers(0, 4), min_size=n_cells, max_size=n_cells))
    nnz = sum(per_cell)
    cells = np.repeat(np.arange(first_cell, first_cell + n_cells, dtype=np.uint32), per_cell)
    genes = np.array(draw(st.lists(st.integers(0, n_genes + 1), min_size=nnz, max_size=nnz)), np.uint32)
    values = np.array(draw(st.lists(st.integers(0, 40), min_size=nnz, max_size=nnz)), np.float32)
    cell_map = np.array(draw(st.lists(st.integers(-1, 3), max_size=first_cell + n_cells + 1)), np.int64)
    gene_map = np.array(draw(st.lists(st.integers(-1, 3), min_size=n_genes, max_size=n_genes)), np.int32)
    return Chunk(cells, genes, values, cell_map, gene_map, first_cell, n_cells)


def extent(m: np.ndarray) -> int:
    return int(m.max()) + 1 if m.size and m.max() >= 0 else 0


@dataclass
class Kept:
    """The kept entries of a chunk in chunk order: the cell each came from, its row and var, and
    its transformed value."""
    cell: np.ndarray  # int64
    row: np.ndarray  # uint32
    var: np.ndarray  # uint32
    value: np.ndarray  # float32


def kept(c: Chunk, target_sum: float = 0.0, log1p: bool = False) -> Kept:
    """What the kernels see of the chunk, written plainly."""
    cells = c.cells.astype(np.int64)
    genes = c.genes.astype(np.int64)
    cell_ok = cells < c.cell_map.size
    cell_ok[cell_ok] = c.cell_map[cells[cell_ok]] >= 0
    gene_ok = genes < c.gene_map.size
    gene_ok[gene_ok] = c.gene_map[genes[gene_ok]] >= 0
    keep = cell_ok & gene_ok
    cell = cells[keep]
    value = c.values[keep]
    if target_sum > 0:
        # Per-cell total of the kept values in float64; cells with total <= 0 (or NaN) unscaled.
        uniq, inv = np.unique(cell, return_inverse=True)
        total = np.zeros(uniq.size)
        np.add.at(total, inv, value.astype(np.float64))
        with np.errstate(divide="ignore", invalid="ignore"):
            scale = np.where(total > 0, target_sum / total, 1.0)
        value = (value.astype(np.float64) * scale[inv]).astype(np.float32)
    if log1p:
        # Rounded from float64; the kernels use the platform's float32 log1p, which may be
        # 1 ulp away from this (numpy's own float32 log1p differs as often).
        value = np.log1p(value.astype(np.float64)).astype(np.float32)
    row = c.cell_map[cell].astype(np.uint32)
    var = c.gene_map[genes[keep]].astype(np.uint32)
    return Kept(cell, row, var, value.astype(np.float32))


def kept_entries(c: Chunk, target_sum: float = 0.0, log1p: bool = False):
    """(row, var, value) of every kept entry in chunk order, values transformed."""
    k = kept(c, target_sum, log1p)
    return k.row, k.var, k.value


def group_totals(group_of_row: np.ndarray, n_groups: int, row: np.ndarray, var: np.ndarray, value: np.ndarray,
                 n_rows: int, n_vars: int) -> np.ndarray:
    """The (n_groups, n_vars) sums of the entries' values over the rows of each group: a sparse
    (n_groups, n_rows) indicator matrix, with a 1 at (group, row) for every grouped row, times
    the (n_rows, n_vars) matrix of the entries (duplicates adding up)."""
    g = group_of_row[:n_rows]
    grouped = np.flatnonzero(g != NO_GROUP)
    indicator = sp.csr_matrix((np.ones(grouped.size), (g[grouped], grouped)), shape=(n_groups, n_rows))
    counts = sp.csr_matrix((value.astype(np.float64), (row, var)), shape=(n_rows, n_vars))
    return (indicator @ counts).toarray()


def assert_values_match(actual: np.ndarray, expected: np.ndarray, log1p: bool) -> None:
    """Equal values (NaN where NaN); within 1 ulp where a float32 log1p was taken."""
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan)
    if log1p:
        np.testing.assert_array_max_ulp(actual[~nan], expected[~nan], maxulp=1)
    else:
        np.testing.assert_array_equal(actual, expected)


def entries(c: Chunk, form: str, target_sum: float = 0.0, log1p: bool = False):
    """The kernels' own (row, var, value) lists of the chunk, from `materialize`, which
    test_gene_stats checks against `kept_entries`: the aggregations are then compared on
    exactly the values they saw."""
    import mirel

    return mirel.materialize(*c.args(form, target_sum, log1p))

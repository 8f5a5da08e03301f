"""The demo's embedded dataset: the benchmarks' seeded synthetic count matrix with cell types
(bench/cell_types.py), served to the pipeline in chunks of consecutive cells."""

from __future__ import annotations

from bench.cell_types import CELL_TYPES, Dataset, make

__all__ = ["CELL_TYPES", "Dataset", "make"]

"""deseq2_fit (size factors, dispersions, coefficients, Cook's distances, outlier refit and a
likelihood-ratio test) on a genes x samples count matrix with two conditions and a batch,
against pydeseq2 (DeseqDataSet.deseq2, its best n_cpus) and R's DESeq2 (the DESeq() call
timed inside R, not R's start-up).

    .venv/bin/python bench/deseq2.py [--genes 20000] [--samples 50] [--repeat 1]

pydeseq2 has no likelihood-ratio test: it runs the same pipeline up to the full-model
coefficients and Cook's distances, one reduced-model fit less than the other two.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "parity"))

import mirel  # noqa: E402
from common import Measure, load_average, measure, report, with_cpu  # noqa: E402


def make_counts(n_genes, n_samples, seed=0):
    """NB counts with a dispersion trend, 10% of genes changed by condition, a batch effect."""
    rng = np.random.default_rng(seed)
    cond = np.arange(n_samples) % 2
    batch = (np.arange(n_samples) // 2) % 2
    base = np.exp(rng.normal(4.0, 1.8, n_genes))
    disp = 0.05 + 2.0 / base
    lfc = np.where(rng.random(n_genes) < 0.1, rng.normal(0, 1.5, n_genes), 0.0)
    blfc = rng.normal(0, 0.3, n_genes)
    sf = np.exp(rng.normal(0, 0.25, n_samples))
    mean = base[:, None] * sf[None, :] * 2.0 ** (lfc[:, None] * cond + blfc[:, None] * batch)
    counts = rng.poisson(rng.gamma(1 / disp[:, None], mean * disp[:, None])).astype(np.float64)
    return counts, cond, batch


def run_mirel(counts, full, reduced):
    return mirel.deseq2_fit(counts, full, reduced=reduced)


def run_pydeseq2(counts, cond, batch, n_cpus):
    import pandas as pd
    from pydeseq2.dds import DeseqDataSet

    samples = [f"s{j}" for j in range(counts.shape[1])]
    df = pd.DataFrame(counts.T.astype(np.int64), index=samples, columns=[f"g{g}" for g in range(counts.shape[0])])
    meta = pd.DataFrame({"condition": np.where(cond == 1, "B", "A"), "batch": np.where(batch == 1, "b1", "b0")},
                        index=samples)
    dds = DeseqDataSet(counts=df, metadata=meta, design="~batch + condition", n_cpus=n_cpus, quiet=True)
    dds.deseq2()
    return {"dispersion": np.asarray(dds.var["dispersions"]), "dispGeneEst": np.asarray(dds.var["genewise_dispersions"])}


def run_r(counts, cond, batch):
    """Seconds of DESeq() inside R, peak resident MB of the R process, and its estimates."""
    from deseq2_cases import run_r as oracle

    case = dict(counts=counts, coldata={"batch": [f"b{b}" for b in batch], "cond": [f"c{c}" for c in cond]},
                full="~batch + cond", reduced="~batch", sf_type="ratio", fit_type="parametric",
                min_replicates_for_replace=7.0)
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    out = oracle(case)
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return float(out["seconds"]), (peak if peak > before else float("nan")) / 1024.0, out


def rel_diff(a, b):
    a, b = np.asarray(a, float), np.asarray(b, float)
    ok = np.isfinite(a) & np.isfinite(b)
    return float(np.max(np.abs(a[ok] - b[ok]) / np.maximum(np.abs(b[ok]), 1e-300))) if ok.any() else float("nan")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--genes", type=int, default=20_000)
    ap.add_argument("--samples", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--cpus", type=int, nargs="*", default=None, help="pydeseq2 n_cpus values to try")
    args = ap.parse_args()

    counts, cond, batch = make_counts(args.genes, args.samples)
    full = np.column_stack([np.ones(args.samples), batch, cond]).astype(np.float64)
    reduced = np.ascontiguousarray(full[:, :2])
    print(f"{args.genes:,} genes x {args.samples} samples; design ~ batch + condition, LRT against ~ batch")

    rows = [measure("mirel deseq2_fit", with_cpu(lambda: run_mirel(counts, full, reduced)), lambda r: r,
                    repeat=args.repeat, warmup=False)]
    ours = rows[0].summary[0]
    notes = {rows[0].name: f"cpu {rows[0].summary[1]:.2f} s; {int(ours['replace'].sum())} genes refitted"}

    try:
        import pydeseq2  # noqa: F401

        best = None
        for n in args.cpus or sorted({1, os.cpu_count() or 1}):
            m = measure(f"pydeseq2 deseq2() n_cpus={n}", with_cpu(lambda: run_pydeseq2(counts, cond, batch, n)),
                        lambda r: r, repeat=args.repeat, warmup=False)
            if best is None or m.seconds < best.seconds:
                best = m
        rows.append(best)
        peer = best.summary[0]
        notes[best.name] = (f"cpu {best.summary[1]:.2f} s; dispersion max rel diff "
                            f"{rel_diff(ours['dispersion'], peer['dispersion']):.1e}")
    except ImportError:
        print("pydeseq2 not installed: run bash bench/setup.sh")

    from deseq2_cases import r_available

    if shutil.which("Rscript") and r_available():
        seconds, peak, out = run_r(counts, cond, batch)
        rows.append(Measure("R DESeq2 DESeq()", seconds, peak))
        notes["R DESeq2 DESeq()"] = (f"peak = whole R process; dispersion max rel diff "
                                     f"{rel_diff(ours['dispersion'], out['mcols_dispersion']):.1e}, "
                                     f"LRT p max abs diff "
                                     f"{np.nanmax(np.abs(ours['LRTPvalue'] - out['mcols_LRTPvalue'])):.1e}")
    else:
        print("Rscript with DESeq2 not found: R timing skipped")
    print(load_average())
    report("DESeq2 fit with outlier refit and LRT", rows, notes)


if __name__ == "__main__":
    main()

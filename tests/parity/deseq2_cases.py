"""Cases for the DESeq2 parity tests, and the driver of R's DESeq2 (deseq2_oracle.R).

Run as a script to regenerate the recorded outputs under data/ (needs Rscript with DESeq2):
    python tests/parity/deseq2_cases.py
"""

from __future__ import annotations

import csv
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
ORACLE = HERE / "deseq2_oracle.R"


def _nb(rng, mean, disp):
    """Negative-binomial counts with the given means and dispersions (gamma-Poisson)."""
    lam = rng.gamma(1.0 / disp, mean * disp)
    return rng.poisson(lam).astype(np.float64)


def _simulate(rng, n_genes, sf, x, beta):
    """Counts of n_genes with log2 coefficients beta (n_genes, p) on model matrix x."""
    base = np.exp(rng.normal(4.0, 1.5, n_genes))
    disp = 0.04 + 1.5 / base
    mean = base[:, None] * sf[None, :] * 2.0 ** (beta @ x.T)
    return _nb(rng, mean, disp[:, None] * np.ones_like(mean))


def make_case(name: str) -> dict:
    """Inputs of one named case: counts, sample variables (coldata), the full and reduced
    formulas, sf_type, fit_type and min_replicates_for_replace."""
    rng = np.random.default_rng(sum(map(ord, name)))
    case = dict(sf_type="ratio", fit_type="parametric", min_replicates_for_replace=7.0, reduced="~1")
    if name in ("two_group", "poscounts"):
        m, n = 8, 300
        cond = np.repeat([0.0, 1.0], m // 2)
        x = np.column_stack([np.ones(m), cond])
        beta = np.zeros((n, 2))
        beta[: n // 10, 1] = rng.choice([-2.0, 2.0], n // 10)
        counts = _simulate(rng, n, np.exp(rng.normal(0, 0.3, m)), x, beta)
        if name == "poscounts":
            # Sparse like the pseudobulk of a rare cell type: every gene has a zero somewhere.
            drop = rng.random(counts.shape) < 0.35
            drop[np.arange(n), rng.integers(0, m, n)] = True
            counts[drop] = 0.0
            case["sf_type"] = "poscounts"
        counts[5] = 0.0  # an all-zero gene
        case.update(counts=counts, coldata={"cond": ["a" if c == 0 else "b" for c in cond]}, full="~cond")
    elif name == "two_factor":
        m, n = 12, 300
        cond = np.tile([0.0, 1.0], m // 2)
        batch = np.repeat([0, 1, 2], m // 3)
        x = np.column_stack([np.ones(m), cond, batch == 1, batch == 2]).astype(np.float64)
        beta = np.zeros((n, 4))
        beta[: n // 10, 1] = rng.choice([-1.5, 1.5], n // 10)
        beta[:, 2:] = rng.normal(0, 0.3, (n, 2))
        counts = _simulate(rng, n, np.exp(rng.normal(0, 0.3, m)), x, beta)
        case.update(counts=counts, full="~batch + cond", reduced="~batch",
                    coldata={"cond": ["a" if c == 0 else "b" for c in cond], "batch": [f"b{b}" for b in batch]})
    elif name == "outlier":
        m, n = 14, 200
        cond = np.repeat([0.0, 1.0], m // 2)
        x = np.column_stack([np.ones(m), cond])
        beta = np.zeros((n, 2))
        beta[: n // 10, 1] = rng.choice([-2.0, 2.0], n // 10)
        counts = _simulate(rng, n, np.exp(rng.normal(0, 0.2, m)), x, beta)
        for g in range(30, 40):  # one huge count in each of ten genes
            counts[g, rng.integers(0, m)] = np.round(counts[g].mean() * 50 + 200)
        case.update(counts=counts, coldata={"cond": ["a" if c == 0 else "b" for c in cond]}, full="~cond")
    else:
        raise KeyError(name)
    return case


CASES = ("two_group", "two_factor", "outlier", "poscounts")


def r_available() -> bool:
    if shutil.which("Rscript") is None:
        return False
    proc = subprocess.run(["Rscript", "-e", "suppressMessages(library(DESeq2))"], capture_output=True, check=False)
    return proc.returncode == 0


def _write_counts(path: Path, a: np.ndarray):
    with open(path, "w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow([f"s{i + 1}" for i in range(a.shape[1])])
        for row in a:
            w.writerow([str(int(v)) for v in row])


def _read_numbers(path: Path) -> np.ndarray:
    rows = [line.strip().split(",") for line in path.read_text().splitlines() if line.strip()]
    return np.array([[np.nan if v == "NA" else float(v) for v in r] for r in rows], dtype=np.float64)


def run_r(case: dict, workdir: Path | None = None) -> dict:
    """Runs R's DESeq2 on the case and returns its estimates as arrays."""
    own = workdir is None
    d = Path(tempfile.mkdtemp()) if own else workdir
    try:
        _write_counts(d / "counts.csv", case["counts"])
        with open(d / "coldata.csv", "w", newline="") as fh:
            w = csv.writer(fh)
            w.writerow(list(case["coldata"]))
            w.writerows(zip(*case["coldata"].values()))
        if case.get("size_factors") is not None:
            (d / "size_factors.csv").write_text("\n".join(repr(float(v)) for v in case["size_factors"]) + "\n")
        (d / "options.csv").write_text(
            f"full,{case['full']}\nreduced,{case['reduced']}\n"
            f"sf_type,{case['sf_type']}\nfit_type,{case['fit_type']}\n"
            f"min_replicates_for_replace,{case['min_replicates_for_replace']!r}\n")
        subprocess.run(["Rscript", str(ORACLE), str(d)], check=True, capture_output=True)
        out = {}
        lines = (d / "out_mcols.csv").read_text().splitlines()
        header = lines[0].split(",")
        cols = list(zip(*[l.split(",") for l in lines[1:]]))
        for name, col in zip(header, cols):
            vals = [np.nan if v == "NA" else (1.0 if v == "TRUE" else 0.0 if v == "FALSE" else float(v)) for v in col]
            out["mcols_" + name] = np.array(vals)
        out["size_factors"] = _read_numbers(d / "out_size_factors.csv")[:, 0]
        out["full"] = _read_numbers(d / "out_full.csv")
        out["reduced"] = _read_numbers(d / "out_reduced.csv")
        out["beta"] = _read_numbers(d / "out_beta.csv")
        out["se"] = _read_numbers(d / "out_se.csv")
        out["cooks"] = _read_numbers(d / "out_cooks.csv")
        out["mu"] = _read_numbers(d / "out_mu.csv")
        out["hat"] = _read_numbers(d / "out_hat.csv")
        out["robust_disp"] = _read_numbers(d / "out_robust_disp.csv")[:, 0]
        if (d / "out_replace_counts.csv").exists():
            out["replaceCounts"] = _read_numbers(d / "out_replace_counts.csv")
        trend = dict(line.split(",", 1) for line in (d / "out_trend.csv").read_text().splitlines())
        out["trend"] = np.array([float(trend[k]) for k in sorted(trend) if k.startswith("coef")])
        out["fitType"] = np.array(trend["fitType"])
        out["dispPriorVar"] = np.array(float(trend["dispPriorVar"]))
        out["varLogDispEsts"] = np.array(float(trend["varLogDispEsts"]))
        out["seconds"] = np.array(float((d / "out_time.csv").read_text()))
        return out
    finally:
        if own:
            shutil.rmtree(d, ignore_errors=True)


def record():
    DATA.mkdir(exist_ok=True)
    for name in CASES:
        case = make_case(name)
        out = run_r(case)
        inputs = {k: np.asarray(v) for k, v in case.items() if k != "coldata"}
        np.savez_compressed(DATA / f"deseq2_{name}.npz", **{"in_" + k: v for k, v in inputs.items()},
                            **{"r_" + k: v for k, v in out.items()})
        print(name, "recorded", file=sys.stderr)


if __name__ == "__main__":
    record()

"""lowess with default arguments (f = 2/3, iter = 3, delta = 1% of the range of x) against
statsmodels' lowess (given the same delta, so that it fits as few points) and R's lowess,
timed inside R.

    .venv/bin/python bench/lowess.py [--sizes 10000 100000] [--repeat 3]

mirel and statsmodels are measured in forked children (best wall time, CPU time of the last
run, peak resident memory); R reports the best elapsed and CPU (user + system) time of its
runs and the peak of its own heap above where the runs started, as R's gc() counts it (not the
process's resident set).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mirel  # noqa: E402
from common import Measure, load_average, measure, report, with_cpu  # noqa: E402

R_TIMER = r"""
args <- commandArgs(trailingOnly = TRUE)
n <- as.integer(args[2]); repeats <- as.integer(args[3])
con <- file(args[1], "rb")
x <- readBin(con, "double", n = n, size = 8, endian = "little")
y <- readBin(con, "double", n = n, size = 8, endian = "little")
close(con)
fit <- lowess(x, y)  # warm-up
base_mb <- sum(gc(reset = TRUE)[, 2])  # "used" Mb before the timed runs
best <- c(Inf, Inf)
for (k in seq_len(repeats)) {
  t <- system.time(fit <- lowess(x, y), gcFirst = FALSE)
  best <- pmin(best, c(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]]))
}
heap_mb <- sum(gc()[, 6]) - base_mb  # "max used" Mb since the reset, above the start
writeBin(as.double(fit$y), args[4], size = 8, endian = "little")
cat(best[1], best[2], heap_mb, "\n")
"""


def data(n: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(0, 100, n))
    y = np.sin(x / 8) + 0.05 * x + rng.standard_t(3, n) * 0.3
    return x, y


def r_lowess(x: np.ndarray, y: np.ndarray, repeat: int) -> Measure | None:
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        src, script, fit = Path(tmp) / "xy.bin", Path(tmp) / "time.R", Path(tmp) / "fit.bin"
        src.write_bytes(x.astype("<f8").tobytes() + y.astype("<f8").tobytes())
        script.write_text(R_TIMER)
        out = subprocess.run([rscript, "--vanilla", str(script), str(src), str(x.size), str(repeat), str(fit)],
                             check=True, capture_output=True, text=True).stdout.split()
        wall, cpu, heap = map(float, out)
        return Measure("R lowess (timed in R)", wall, heap, (np.fromfile(fit, "<f8"), cpu))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    try:
        from statsmodels.nonparametric.smoothers_lowess import lowess as sm_lowess
    except ImportError:
        sm_lowess = None
        print("statsmodels not installed: run bash bench/setup.sh")
    if shutil.which("Rscript") is None:
        print("Rscript not found: R's lowess is left out")

    for n in args.sizes:
        x, y = data(n)
        delta = 0.01 * (x[-1] - x[0])
        rows = [measure("mirel lowess", with_cpu(lambda: mirel.lowess(x, y)), lambda r: r, repeat=args.repeat)]
        ref = rows[0].summary[0]
        if sm_lowess is not None:
            # statsmodels: same f, iter and delta, but no 0.001/0.999 snapping of the weights
            # and its own window rule, so its values differ slightly.
            rows.append(measure("statsmodels lowess",
                                with_cpu(lambda: sm_lowess(y, x, frac=2 / 3, it=3, delta=delta, is_sorted=True,
                                                           return_sorted=False)),
                                lambda r: r, repeat=args.repeat))
        r = r_lowess(x, y, args.repeat)
        if r is not None:
            rows.append(r)
        notes = {}
        for m in rows:
            note = f"cpu {m.summary[1]:.3f} s"
            if m is not rows[0]:
                note += f"; max abs diff {np.max(np.abs(m.summary[0] - ref)):.1e}"
            notes[m.name] = note
        if r is not None:
            notes[r.name] += "; memory = R heap max used"
        print(load_average())
        report(f"lowess, n = {n:,}, defaults (f = 2/3, iter = 3, delta = 1% of range)", rows, notes)


if __name__ == "__main__":
    main()

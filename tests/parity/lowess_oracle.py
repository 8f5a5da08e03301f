"""Cases for the lowess parity tests, and the bridge to R's own lowess (lowess_oracle.R).

Run as a script to record R's fits of the fixed cases into data/lowess_r.json, so that the
parity test compares against R without R installed:

    python tests/parity/lowess_oracle.py
"""

from __future__ import annotations

import json
import math
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
RECORDED = HERE / "data" / "lowess_r.json"
SCRIPT = HERE / "lowess_oracle.R"


def case(name, x, y, f=2 / 3, iter=3, delta=None):
    return {"name": name, "x": [float(v) for v in x], "y": [float(v) for v in y],
            "f": float(f), "iter": int(iter), "delta": delta}


def fixed_cases() -> list[dict]:
    """Random, tied, noisy-with-outlier and straight-line data for several f, iter and delta.

    R refuses delta <= 0, so "no interpolation" is a delta of 1e-9, below every gap of x.
    """
    rng = np.random.default_rng(20261213)
    out = []

    x = np.sort(rng.uniform(0, 10, 80))
    y = np.sin(x) + rng.normal(0, 0.3, x.size)
    for f, it, delta in [(2 / 3, 3, None), (0.3, 3, None), (0.1, 0, None), (0.5, 5, 1e-9),
                         (0.25, 3, 0.5), (0.2, 1, 100.0), (0.001, 3, None), (1.5, 2, None)]:
        out.append(case(f"random f={f:.3g} iter={it} delta={delta}", x, y, f, it, delta))

    xt = np.sort(np.round(rng.uniform(0, 5, 60) * 2) / 2)  # many ties: steps of 0.5
    yt = xt**2 / 5 + rng.normal(0, 0.5, xt.size)
    for f, it, delta in [(2 / 3, 3, None), (0.2, 2, 1e-9), (0.05, 3, None), (0.3, 0, 0.7)]:
        out.append(case(f"tied f={f:.3g} iter={it} delta={delta}", xt, yt, f, it, delta))

    xo = np.linspace(0, 1, 50)
    yo = 2 * xo + 1 + rng.normal(0, 0.05, xo.size)
    yo[20] += 10
    for f, it in [(2 / 3, 3), (2 / 3, 0), (0.4, 1), (0.3, 6)]:
        out.append(case(f"outlier f={f:.3g} iter={it}", xo, yo, f, it))

    xl = np.sort(rng.uniform(-3, 7, 40))
    for f, it, delta in [(2 / 3, 3, None), (0.5, 3, 1e-9), (0.1, 0, 1e-9)]:
        out.append(case(f"line f={f:.3g} iter={it} delta={delta}", xl, 3 - 0.5 * xl, f, it, delta))

    out.append(case("two points", [1.0, 4.0], [2.0, -1.0]))
    out.append(case("three points", [0.0, 1.0, 3.0], [1.0, 5.0, 2.0], 1.0, 3, 1e-9))
    # NaN in y poisons the fits whose window holds it; R sorts a NaN x last, where ours
    # already is.
    ynan = np.array([1, 3, 2, 5, 4, 6, 7, 8, 10, 9, 11, 12], float)
    ynan[6] = math.nan
    out.append(case("nan in y", np.arange(12.0), ynan, 0.4))
    out.append(case("nan x last", [1, 2, 3, 4, 5, math.nan], [1, 2, 3, 4, 5, 7], delta=0.05))
    return out


def random_cases(seed: int) -> list[dict]:
    """Fresh larger cases for the live comparison."""
    rng = np.random.default_rng(seed)
    out = []
    for n, f, it in [(500, 2 / 3, 3), (300, 0.1, 4), (1000, 0.05, 2)]:
        x = np.sort(rng.gamma(2.0, 1.0, n))
        if n == 300:
            x = np.round(x, 1)
        y = np.log1p(x) + rng.standard_t(3, n) * 0.2
        out.append(case(f"live n={n} f={f:.3g} iter={it}", x, y, f, it))
    return out


def r_fits(cases: list[dict]) -> list[list[float]] | None:
    """R's fitted values for each case, or None when Rscript is not installed."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = Path(tmp) / "cases.bin", Path(tmp) / "fits.bin"
        parts = [np.array([len(cases)], "<f8")]
        for c in cases:
            delta = math.nan if c["delta"] is None else c["delta"]
            parts.append(np.array([len(c["x"]), c["f"], c["iter"], delta], "<f8"))
            parts += [np.asarray(c["x"], "<f8"), np.asarray(c["y"], "<f8")]
        src.write_bytes(b"".join(p.tobytes() for p in parts))
        subprocess.run([rscript, "--vanilla", str(SCRIPT), str(src), str(dst)], check=True,
                       capture_output=True)
        fits = np.fromfile(dst, "<f8")
    out, at = [], 0
    for c in cases:
        out.append(fits[at:at + len(c["x"])].tolist())
        at += len(c["x"])
    assert at == fits.size
    return out


def main() -> int:
    cases = fixed_cases()
    fits = r_fits(cases)
    if fits is None:
        print("Rscript not found", file=sys.stderr)
        return 1
    for c, fit in zip(cases, fits):
        c["r_fit"] = fit
    version = subprocess.run([shutil.which("Rscript"), "--version"], capture_output=True, text=True)
    RECORDED.parent.mkdir(exist_ok=True)
    # Python's json writes NaN as a bare NaN token and reads it back.
    RECORDED.write_text(json.dumps({"r_version": (version.stdout or version.stderr).strip(),
                                    "cases": cases}, indent=0) + "\n")
    print(f"wrote {len(cases)} cases to {RECORDED}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

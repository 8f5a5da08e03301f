"""Shared harness of the benchmarks: time and peak memory of each contender, side by side.

Every contender runs in a forked child process, so its peak memory is its own: the child
resets the kernel's high-water mark of its resident set, runs the contender, and reports
the best wall time over the repeats and the peak resident memory above where it started.
Inputs built by the parent before the fork are shared, not counted.

The parent itself must never run a parallel mirel call: oneTBB starts its worker threads on
first use, a forked child inherits the pool's state but none of its threads, and every
contender forked after that would run mirel on one core. Inputs that need mirel are built
in a child too (`in_child`).
"""

from __future__ import annotations

import ctypes
import os
import pickle
import platform
import time
from dataclasses import dataclass
from typing import Any, Callable


@dataclass
class Measure:
    name: str
    seconds: float
    peak_mb: float
    summary: Any = None


def _status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def measure(name: str, fn: Callable[[], Any], summarize: Callable[[Any], Any] = lambda r: None,
            repeat: int = 3, warmup: bool = True) -> Measure:
    """Runs fn() `repeat` times in a forked child; summarize(result) travels back to the parent."""
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        os.close(rd)
        code = 0
        try:
            if warmup:
                fn()
                # Hand the warm-up's freed memory back to the system, or it would stay resident
                # and hide the measured runs' peak.
                ctypes.CDLL("libc.so.6").malloc_trim(0)
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # reset the resident-set high-water mark
            base = _status_kb("VmRSS")
            best = float("inf")
            result = None
            for _ in range(repeat):
                result = None
                t = time.perf_counter()
                result = fn()
                best = min(best, time.perf_counter() - t)
            peak = max(_status_kb("VmHWM") - base, 0) / 1024.0
            payload = pickle.dumps(Measure(name, best, peak, summarize(result)))
        except BaseException as e:  # report, never hang the parent
            payload = pickle.dumps(e)
            code = 1
        with os.fdopen(wr, "wb") as w:
            w.write(payload)
        os._exit(code)
    os.close(wr)
    with os.fdopen(rd, "rb") as r:
        data = r.read()
    os.waitpid(pid, 0)
    out = pickle.loads(data)
    if isinstance(out, BaseException):
        raise out
    return out


def in_child(fn: Callable[[], Any]) -> Any:
    """fn() run once in a forked child, its result pickled back: keeps the parent's thread pool
    unstarted (see above)."""
    return measure("input", fn, lambda r: r, repeat=1, warmup=False).summary


def with_cpu(fn: Callable[[], Any]) -> Callable[[], Any]:
    """fn's result with the CPU seconds (all threads) of the call: on a busy machine the wall
    time of a parallel contender says little on its own."""
    def run():
        c = time.process_time()
        r = fn()
        return r, time.process_time() - c
    return run


def load_average() -> str:
    return "load average (1, 5, 15 min): " + ", ".join(f"{v:.1f}" for v in os.getloadavg())


def machine() -> str:
    return f"{platform.machine()}, {os.cpu_count()} cpus, Python {platform.python_version()}"


def report(title: str, rows: list[Measure], extra: dict[str, str] | None = None) -> None:
    """Prints the contenders with their time and memory as ratios to the first (mirel)."""
    ref = rows[0]
    print(f"\n{title}  [{machine()}]")
    print(f"  {'contender':<34}{'time s':>10}{'x mirel':>9}{'peak MB':>10}{'x mirel':>9}  note")
    for m in rows:
        tr = m.seconds / ref.seconds if ref.seconds > 0 else float("nan")
        mr = m.peak_mb / ref.peak_mb if ref.peak_mb > 0 else float("nan")
        note = (extra or {}).get(m.name, "")
        print(f"  {m.name:<34}{m.seconds:>10.3f}{tr:>9.2f}{m.peak_mb:>10.1f}{mr:>9.2f}  {note}")

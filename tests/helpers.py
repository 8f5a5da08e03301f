"""Helpers shared by the test modules."""

from __future__ import annotations

import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np

import mirel


def internal_failure():
    """The module's exception type for broken internal preconditions (not a module attribute)."""
    try:
        mirel.qc(*([None] * 15))
    except TypeError:
        pass
    z = np.zeros(1)
    u = np.zeros(1, np.uint32)
    e = np.zeros(0, np.uint32)
    try:  # the same array as two outputs
        mirel.qc(e, np.zeros(0, np.float32), np.zeros(1, np.int64), np.zeros(1, np.int32), 0.0, False,
                 e, None, 0, np.zeros(1, bool), z, u, z, u, z)
    except BaseException as exc:  # noqa: BLE001 - this is the point
        return type(exc)
    raise AssertionError("expected a borrow conflict")


def run_pinned(code: str, cpus: set[int] | None, env_extra: dict | None = None):
    """Runs `code` in a fresh interpreter pinned to `cpus` (None: unpinned) before mirel is
    imported, and returns the pickled value the code assigns to `result`. The code may import
    the test modules' helpers (chunk_data).

    Thread-count independence is checked one way throughout: the same code on one core,
    `run_pinned(code, {min(all_cpus())})` (the first this process may use: core 0 may not
    be), and unpinned, `run_pinned(code, None)`, which inherits every core of this process."""
    prelude = f"import sys\nsys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
    if cpus is not None:
        prelude += f"import os\nos.sched_setaffinity(0, {sorted(cpus)!r})\n"
    script = prelude + textwrap.dedent(code) + "\nimport pickle, sys\nsys.stdout.buffer.write(pickle.dumps(result))\n"
    env = dict(os.environ, **(env_extra or {}))
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, env=env, check=False)
    if proc.returncode != 0:
        raise AssertionError(proc.stderr.decode())
    return pickle.loads(proc.stdout)


def all_cpus() -> set[int]:
    return set(os.sched_getaffinity(0))

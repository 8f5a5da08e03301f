"""Fuzzing every function with mutated valid arguments (see fuzz_driver.py).

The loop runs in a child process, so that a crash (a segmentation fault, an abort) fails this
test with the call that caused it instead of killing the test run. The default budget keeps
the suite fast; MIREL_FUZZ_EXAMPLES sets a long run, MIREL_FUZZ_SEED another sequence.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("hypothesis")

DRIVER = Path(__file__).with_name("fuzz_driver.py")


@pytest.mark.parametrize("part", range(2))
def test_mutated_arguments(tmp_path, part):
    examples = int(os.environ.get("MIREL_FUZZ_EXAMPLES", "300"))
    run_seed = int(os.environ.get("MIREL_FUZZ_SEED", "0")) * 2 + part
    case_file = tmp_path / "case.txt"
    proc = subprocess.run([sys.executable, str(DRIVER), str(examples), str(run_seed), str(case_file)],
                          capture_output=True, text=True, check=False)
    if proc.returncode < 0:
        last = case_file.read_text() if case_file.exists() else "(none)"
        pytest.fail(f"the fuzz loop died with signal {-proc.returncode} at: {last}\n{proc.stderr[-3000:]}")
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-5000:]

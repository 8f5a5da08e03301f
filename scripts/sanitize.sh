#!/usr/bin/env bash
# Builds mirel with AddressSanitizer and UndefinedBehaviorSanitizer into .venv-sanitize and runs
# the test suite under them. Any report (memory error, undefined behaviour) aborts the run; the
# exit code is pytest's. Extra arguments go to pytest. Not part of CI: it is slow; run it before
# resolving a change to the C++ code.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x .venv-sanitize/bin/python ]; then
    python3 -m venv .venv-sanitize
fi
.venv-sanitize/bin/python -m pip install -q --upgrade pip >/dev/null
.venv-sanitize/bin/python -m pip install -q \
    -C cmake.define.MIREL_SANITIZE=ON -C cmake.build-type=RelWithDebInfo -C build-dir=build/sanitize ".[test]"

# The interpreter is not instrumented, so the runtimes must be loaded before it starts. Leak
# checking is off: the interpreter keeps memory alive until exit by design.
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
export LD_PRELOAD="$asan:$ubsan"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_odr_violation=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONMALLOC=malloc
exec .venv-sanitize/bin/python -m pytest tests -x -q -p no:cacheprovider "$@"

#!/usr/bin/env bash
# Builds mirel into .venv and runs the test suite. pytest's own exit code is the result,
# so a run that collects no test (exit 5) fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
exec .venv/bin/python -m pytest tests "$@"

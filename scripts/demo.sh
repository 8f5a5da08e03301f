#!/usr/bin/env bash
# Builds mirel into .venv and runs the end-to-end analysis demo on the embedded dataset.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q matplotlib
exec .venv/bin/python demo/analysis.py "$@"

#!/usr/bin/env bash
# Creates .venv (once) and builds and installs mirel into it from this checkout.
# Extra arguments name pip extras to install as well, e.g. `setup.sh test`.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
extras=""
if [ $# -gt 0 ]; then extras="[$(IFS=,; echo "$*")]"; fi
.venv/bin/python -m pip install -q ".${extras}"

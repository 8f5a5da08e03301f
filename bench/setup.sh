#!/usr/bin/env bash
# Builds mirel into .venv and installs the peer tools the benchmarks compare against.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
.venv/bin/python -m pip install -q scanpy scikit-learn faiss-cpu pynndescent psutil pydeseq2 statsmodels harmonypy pandas umap-learn igraph leidenalg

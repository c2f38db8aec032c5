#!/usr/bin/env bash
# Configures and builds a Release tree in build/, with CMAKE_BUILD_PARALLEL_LEVEL
# jobs (all cores when unset).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build build -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

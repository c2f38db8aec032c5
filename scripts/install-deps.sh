#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (gdal-bin and GNU parallel for the documented recipes, help2man for the
# manual pages).
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libopenblas-dev liblapacke-dev libglib2.0-dev
  libmatio-dev libgdal-dev libcli11-dev nlohmann-json3-dev libzip-dev
  python3-numpy python3-venv python3-dev
  gdal-bin parallel help2man man-db
)
bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"

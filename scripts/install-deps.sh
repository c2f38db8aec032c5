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
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

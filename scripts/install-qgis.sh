#!/usr/bin/env bash
# Installs Debian's QGIS for the QGIS provider's tests (qgis/): qgis_process,
# QGIS's Python module and its GDAL bindings, SciPy (the tests read the
# bundled MATLAB scene), and Xvfb for the documentation's screenshots.
set -euo pipefail
packages=(qgis python3-qgis qgis-providers python3-gdal python3-scipy xvfb xauth)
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

#!/usr/bin/env bash
# Installs Debian's QGIS for the QGIS provider's tests (qgis/): qgis_process,
# QGIS's Python module and its GDAL bindings, SciPy (the tests read the
# bundled MATLAB scene), and Xvfb for the documentation's screenshots.
set -euo pipefail
packages=(qgis python3-qgis qgis-providers python3-gdal python3-scipy xvfb xauth)
bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"

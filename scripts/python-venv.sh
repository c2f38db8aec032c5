#!/usr/bin/env bash
# Creates the project's Python environment (.venv by default, or $1) with
# Debian's Python and installs the package elm-hsi into it with its test
# extras, at the versions of python/constraints.txt. Running it again reuses
# the environment and recompiles only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${1:-.venv}"
python=/usr/bin/python3
[ -x "$python" ] || { echo "python-venv.sh: $python not found (Debian's python3 and python3-venv)" >&2; exit 1; }
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
"${pip[@]}" install -c python/constraints.txt scikit-build-core nanobind
# The build requirements are in the environment already: no isolated
# build environment to download again on every install.
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  "${pip[@]}" install -c python/constraints.txt --no-build-isolation ".[test]"
echo "python-venv.sh: elm-hsi installed in $venv"

#!/bin/sh
# The QGIS provider's tests, run by CTest (argument: the test file, e.g.
# test_qgis_process.py): skipped (77) with a message when QGIS
# (qgis_process and Python's qgis module) is not installed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# QGIS's Python is the system's: the module comes from Debian's python3-qgis.
python=""
for p in /usr/bin/python3 python3; do
  if command -v "$p" >/dev/null 2>&1 && "$p" -c "import qgis.core" >/dev/null 2>&1; then
    python=$p
    break
  fi
done
if ! command -v qgis_process >/dev/null 2>&1 || [ -z "$python" ]; then
  echo "qgis_provider skipped: QGIS is not installed (qgis_process and python3-qgis;" \
       "scripts/install-qgis.sh installs them)"
  exit 77
fi
export QT_QPA_PLATFORM=offscreen
# Qt's and the tests' temporary files go to a private folder, removed
# afterwards, so that a run leaves nothing in /tmp.
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/elm-qgis-tests-XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
trap 'exit 1' INT TERM HUP
"$python" -m unittest discover -s "$here" -p "${1:-test_*.py}" -v

#!/bin/sh
# Runs the Python package's tests with the project's venv; exits 77 (CTest's
# "skipped") with a message when the venv or the installed package is missing.
# Usage: run-tests.sh VENV [pytest arguments]
venv="$1"
shift
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c "import elm_hsi._engine" 2>/dev/null; then
  echo "Python tests skipped: no venv with elm-hsi at $venv (run scripts/python-venv.sh)"
  exit 77
fi
cd "$root" || exit 1
# pytest's tmp_path folders and Dask's scratch space go to a private folder,
# removed afterwards, so that a run leaves nothing in /tmp.
TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/elm-python-tests-XXXXXX") || exit 1
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT
trap 'exit 1' INT TERM HUP
"$venv/bin/python" -m pytest -p no:cacheprovider -q python/tests "$@"

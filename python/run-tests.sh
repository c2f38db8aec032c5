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
exec "$venv/bin/python" -m pytest -p no:cacheprovider -q python/tests "$@"

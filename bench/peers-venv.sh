#!/usr/bin/env bash
# Creates bench/.venv with the benchmarks' peers: hpelm, scikit-elm and
# scikit-learn (for its SVC), with NumPy. Only the benchmarks use it; the
# build and the tests never do. Versions pinned to a set known to work
# together (scikit-elm imports dask.distributed and pandas).
#
#   bash bench/peers-venv.sh [PYTHON]    # default python3
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
python="${1:-python3}"
venv="$here/.venv"
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet \
  numpy==2.4.6 scipy==1.17.1 scikit-learn==1.9.1 \
  hpelm==1.0.10 tables==3.11.1 fasteners==0.20 nose==1.3.7 six==1.17.0 \
  scikit-elm==0.21a0 "dask[array,dataframe,distributed]==2026.11.0"
"$venv/bin/python" -c "import hpelm, skelm, sklearn; print('bench/.venv ready:', sklearn.__version__)"

#!/bin/bash
# A scene classified as a Slurm job array: task i maps rows
# [i * ROWS, (i + 1) * ROWS) into OUTDIR/rows-FIRST.tif, a GeoTIFF placed where
# the window lies; the last task's window ends with the scene.
#
#   export PATH="$PWD/build/bin:$PATH"   # or the tools installed (cmake --install); the tasks inherit PATH
#   rows=$(gdalinfo SCENE | sed -n 's/^Size is [0-9]*, *//p')   # SCENE: for ENVI the data file, not the .hdr
#   sbatch --array=0-$(( (rows + 511) / 512 - 1 )) scripts/elm-predict-array.slurm MODEL.npz SCENE OUTDIR 512
#   # when every task is done (or sbatch --dependency=afterok:JOBID ...):
#   gdalbuildvrt OUTDIR/map.vrt OUTDIR/rows-*.tif
#   gdal_translate -co TILED=YES -co COMPRESS=DEFLATE OUTDIR/map.vrt map.tif
#
# Without Slurm, a task runs as: SLURM_ARRAY_TASK_ID=i bash scripts/elm-predict-array.slurm ...
#
#SBATCH --job-name=elm-predict
#SBATCH --cpus-per-task=4
#SBATCH --mem=2G
#SBATCH --time=01:00:00
set -euo pipefail
if [[ $# -ne 4 || -z ${SLURM_ARRAY_TASK_ID:-} ]]; then
  echo "usage: sbatch --array=0-N $0 MODEL.npz SCENE OUTDIR ROWS_PER_TASK" >&2
  exit 2
fi
if ! command -v elm-predict >/dev/null; then
  echo "$0: elm-predict is not on PATH: install the tools (cmake --install build --prefix DIR) or" \
       "add build/bin to PATH before sbatch" >&2
  exit 127
fi
model=$1 scene=$2 out=$3 rows=$4
first=$((SLURM_ARRAY_TASK_ID * rows))
mkdir -p "$out"
exec elm-predict "$model" "$scene" --rows "$first:$((first + rows))" \
  --threads "${SLURM_CPUS_PER_TASK:-1}" -q --map "$out/rows-$(printf %08d "$first").tif"

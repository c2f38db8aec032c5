#!/bin/bash
# A scene classified as a Slurm job array: task i maps rows
# [i * ROWS, (i + 1) * ROWS) into OUTDIR/rows-FIRST.tif, a GeoTIFF placed where
# the window lies; the last task's window ends with the scene.
#
#   rows=$(gdalinfo -json SCENE | python3 -c 'import json,sys; print(json.load(sys.stdin)["size"][1])')
#   sbatch --array=0-$(( (rows + 511) / 512 - 1 )) scripts/elm-predict-array.slurm MODEL.npz SCENE OUTDIR 512
#   # when every task is done (or sbatch --dependency=afterok:JOBID ...):
#   gdalbuildvrt OUTDIR/map.vrt OUTDIR/rows-*.tif
#   gdal_translate -co TILED=YES -co COMPRESS=DEFLATE OUTDIR/map.vrt map.tif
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
model=$1 scene=$2 out=$3 rows=$4
first=$((SLURM_ARRAY_TASK_ID * rows))
mkdir -p "$out"
exec elm-predict "$model" "$scene" --rows "$first:$((first + rows))" \
  --threads "${SLURM_CPUS_PER_TASK:-1}" -q --map "$out/rows-$(printf %08d "$first").tif"

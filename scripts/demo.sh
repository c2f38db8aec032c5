#!/usr/bin/env bash
# Installs what the build needs, builds the tools and the Python package, and
# runs the main jobs on the bundled sample scene: the plug-in through
# elm-classify, then a model trained with elm-train (seeded) and applied with
# elm-predict. Outputs go to build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/python-venv.sh
scene=data/salinasA/SalinasA_corrected.mat
gt=data/salinasA/SalinasA_gt.mat
out=build/demo
mkdir -p "$out"
./build/bin/elm-classify "$scene" "$gt" --map "$out/classify.png" --report "$out/classify.json"
./build/bin/elm-train "$scene" "$gt" --seed 1 --model "$out/salinasA.npz" --report "$out/train.json"
./build/bin/elm-predict "$out/salinasA.npz" "$scene" --ground-truth "$gt" \
  --map "$out/predict.tif" --map "$out/predict.png" --report "$out/predict.json"
echo "demo: outputs in $out"

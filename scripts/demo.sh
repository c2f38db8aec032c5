#!/usr/bin/env bash
# Installs what the build needs, builds, and runs the main job on the
# bundled sample scene.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
./build/tools/elm-classify data/salinasA/SalinasA_corrected.mat data/salinasA/SalinasA_gt.mat \
  --map build/salinasA.png --report build/salinasA.json

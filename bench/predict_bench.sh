#!/usr/bin/env bash
# elm-predict's figures, side by side in one run with the same BLAS threads:
#  1. a scene larger than 4 GB as doubles (Salinas-A tiled 20 x 18: 1494 x 1720
#     x 204, an ENVI int16 file of 1 GB made in a temporary folder and removed
#     at the end) mapped window by window: peak resident memory against the
#     model + two windows + 150 MB, and the streamed run's time against the
#     in-memory classification of the same pixels (read whole, one call);
#  2. with bench/.venv (made by bench/peers-venv.sh), hpelm's predict against
#     elm-predict on the Pavia-sized synthetic scene, same neurons.
# Usage: bash bench/predict_bench.sh [BUILD_DIR]   (THREADS=1 NEURONS=500 TILES="20 18" PEERS_PY=...)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
THREADS=${THREADS:-1}
NEURONS=${NEURONS:-500}
read -r TX TY <<<"${TILES:-20 18}"
TMP=$(mktemp -d "${TMPDIR:-/tmp}/elm-predict-bench.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
export OPENBLAS_NUM_THREADS=$THREADS OMP_NUM_THREADS=$THREADS MKL_NUM_THREADS=$THREADS

# Peak RSS (KiB) and wall seconds of a command, from GNU time.
measure() {
  local out=$1
  shift
  /usr/bin/time -v -o "$out.time" "$@" >"$out.log" 2>&1
  awk -F': ' '/Maximum resident set size/ {rss=$2} /Elapsed \(wall clock\)/ {
      n = split($2, t, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + t[i]; wall = s }
    END { printf "%d %.3f\n", rss, wall }' "$out.time"
}

echo "== model: elm-train on Salinas-A, $NEURONS neurons, seed 1"
"$BUILD/bin/elm-train" data/salinasA/SalinasA_corrected.mat data/salinasA/SalinasA_gt.mat \
  --model "$TMP/salinas.npz" --neurons "$NEURONS" --seed 1 --threads "$THREADS" >"$TMP/train.log"

echo "== scene: Salinas-A tiled $TX x $TY"
"$BUILD/bench/elm_predict_bench" tile salinasA "$TX" "$TY" "$TMP/big.hdr"

read -r rss_stream wall_stream < <(measure "$TMP/stream" "$BUILD/bin/elm-predict" \
  "$TMP/salinas.npz" "$TMP/big.hdr" --map "$TMP/big.tif" --report "$TMP/stream.json" -q \
  --threads "$THREADS")
read -r rss_memory wall_memory < <(measure "$TMP/memory" "$BUILD/bench/elm_predict_bench" \
  inmemory "$TMP/salinas.npz" "$TMP/big.hdr" "$THREADS")

python3 - "$TMP" "$rss_stream" "$wall_stream" "$rss_memory" "$wall_memory" "$THREADS" <<'EOF'
import json, sys
tmp, rss_s, wall_s, rss_m, wall_m, threads = sys.argv[1:]
r = json.load(open(f"{tmp}/stream.json"))
m = json.loads(open(f"{tmp}/memory.log").read().strip().splitlines()[-1])
model = r["models"][0]
L, d, K = model["neurons"], model["bands"], len(model["classes"])
model_mb = 8 * (L * d + L + L * K) / 2**20
window_mb = 8 * r["parameters"]["block_rows"] * r["scene"]["width"] * d / 2**20
bound = model_mb + 2 * window_mb + 150
peak = int(rss_s) / 1024
t = r["times"]
print(f"BLAS threads {threads}; scene {r['scene']['height']} x {r['scene']['width']} x {d} "
      f"= {r['pixels'] * d * 8 / 1e9:.2f} GB as doubles; model {L} neurons, {K} classes; "
      f"windows of {r['parameters']['block_rows']} rows ({window_mb:.1f} MiB)")
print("| run | wall (s) | classification (s) | read (s) | write (s) | peak RSS (MiB) |")
print("|---|---|---|---|---|---|")
print(f"| elm-predict, streamed | {float(wall_s):.2f} | {t['classification_seconds']:.2f} | "
      f"{t['read_seconds']:.2f} | {t['write_seconds']:.2f} | {peak:.0f} |")
print(f"| in memory, one call | {float(wall_m):.2f} | {m['classification_seconds']:.2f} | "
      f"{m['read_seconds']:.2f} | - | {int(rss_m) / 1024:.0f} |")
print(f"peak RSS {peak:.0f} MiB against model + two windows + 150 MiB = {bound:.0f} MiB: "
      f"{'met' if peak <= bound else 'missed'}")
ratio = float(wall_s) / m["classification_seconds"]
ratio_engine = t["classification_seconds"] / m["classification_seconds"]
print(f"streamed whole run / in-memory classification = {ratio:.2f}x "
      f"(engine alone {ratio_engine:.2f}x): {'met' if ratio <= 1.2 else 'missed'} (target 1.2x)")
EOF

PY=${PEERS_PY:-bench/.venv/bin/python}  # the peers' venv (bench/peers-venv.sh)
if [[ ! -x $PY ]]; then
  echo "== hpelm: skipped (no bench/.venv; make it with bash bench/peers-venv.sh)"
  exit 0
fi
echo "== hpelm against elm-predict: Pavia-sized scene, $NEURONS neurons, $THREADS BLAS threads"
"$BUILD/bench/elm_predict_bench" export pavia "$TMP"
"$BUILD/bin/elm-train" "$TMP/image.npy" "$TMP/labels.npy" --model "$TMP/pavia.npz" \
  --neurons "$NEURONS" --seed 1 --threads "$THREADS" >"$TMP/train-pavia.log"
read -r _ wall_ours < <(measure "$TMP/ours" "$BUILD/bin/elm-predict" "$TMP/pavia.npz" \
  "$TMP/image.npy" --map "$TMP/pavia.tif" --report "$TMP/ours.json" -q --threads "$THREADS")
"$PY" bench/predict_peer_hpelm.py "$TMP" "$NEURONS" >"$TMP/hpelm.json"
python3 - "$TMP" "$wall_ours" <<'EOF'
import json, sys
tmp, wall = sys.argv[1], float(sys.argv[2])
ours = json.load(open(f"{tmp}/ours.json"))["times"]["classification_seconds"]
peer = json.load(open(f"{tmp}/hpelm.json"))
print("| Pavia-sized, predict of every pixel | seconds |")
print("|---|---|")
print(f"| hpelm ELM.predict | {peer['predict_seconds']:.3f} |")
print(f"| elm-predict, classification | {ours:.3f} |")
print(f"| elm-predict, whole process (read, classify, write the GeoTIFF) | {wall:.3f} |")
r = peer["predict_seconds"] / ours
print(f"hpelm / elm-predict classification = {r:.1f}x; whole process {peer['predict_seconds'] / wall:.1f}x: "
      f"{'met' if r >= 5 else 'missed'} (target 5x)")
EOF

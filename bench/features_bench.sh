#!/usr/bin/env bash
# The spectral-spatial features' figures:
#  1. their cost: forming the features of a whole scene against classifying
#     them, for the default recipe (gauss:2) and mean:5, on the 16-class
#     Indian Pines scene and the Pavia-sized synthetic scene, models of
#     elm-train's defaults otherwise (target: features at most 0.2x the
#     classification, with the same threads);
#  2. elm-predict streaming a gauss:2 model over the Indian Pines scene
#     tiled small and large (ENVI int16 files made in a temporary folder,
#     removed at the end): its peak resident memory stays near the model,
#     two windows of features and one of input rows with their halo,
#     whatever the scene's size; every input row is read once (the bytes
#     read against the file's); wall time, median of REPEATS runs. With
#     BEFORE=path/to/another/elm-predict, that binary is run alternately
#     with the build's, for a comparison in one session. Then, features
#     only (elm_features_bench stream, gauss:2 with and without --pca 30),
#     the rows asked of the scene per row formed in elm-predict's windows:
#     one reader keeping the rows (and components) the window before read,
#     against a reader per window that reads and projects its halo again,
#     and that both give the same bits.
# Usage: bash bench/features_bench.sh [BUILD_DIR]
#        (THREADS="1 4" TILES="3 3 9 9" REPEATS=3 BEFORE=)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
THREAD_COUNTS=${THREADS:-1 4}
read -r SX SY LX LY <<<"${TILES:-3 3 9 9}"
TMP=$(mktemp -d "${TMPDIR:-/tmp}/elm-features-bench.XXXXXX")
trap 'rm -rf "$TMP"' EXIT
IP=data/indianPines16

"$BUILD/bench/elm_predict_bench" export pavia "$TMP" >/dev/null
for spatial in gauss:2 mean:5; do
  tag=${spatial%%:*}
  "$BUILD/bin/elm-train" "$IP/IP_200_M.mat" "$IP/Indian_pines_gt.mat" --spatial "$spatial" \
    --seed 1 --model "$TMP/indian16-$tag.npz" >/dev/null
  "$BUILD/bin/elm-train" "$TMP/image.npy" "$TMP/labels.npy" --spatial "$spatial" --seed 1 \
    --model "$TMP/pavia-$tag.npz" >/dev/null
done
"$BUILD/bin/elm-train" "$IP/IP_200_M.mat" "$IP/Indian_pines_gt.mat" --spatial gauss:2 --pca 30 \
  --seed 1 --model "$TMP/indian16-pca.npz" >/dev/null

echo "== cost: features of the whole scene against its classification (best of 5)"
: >"$TMP/cost.jsonl"
for threads in $THREAD_COUNTS; do
  for scene in indian16 pavia; do
    image=$IP/IP_200_M.mat
    [[ $scene == pavia ]] && image=$TMP/image.npy
    for tag in gauss mean; do
      OPENBLAS_NUM_THREADS=$threads "$BUILD/bench/elm_features_bench" "$TMP/$scene-$tag.npz" \
        "$image" "$threads" 5 | sed "s/^{/{\"scene\": \"$scene\", /" >>"$TMP/cost.jsonl"
    done
  done
done
python3 - "$TMP/cost.jsonl" <<'EOF'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
print("| scene | recipe | features | neurons | threads | features (s) | classification (s) | ratio |")
print("|---|---|---|---|---|---|---|---|")
for r in rows:
    print(f"| {r['scene']} {r['pixels']} px x {r['bands']} | {r['spatial']} | {r['features']} | "
          f"{r['neurons']} | {r['threads']} | {r['features_seconds']:.4f} | "
          f"{r['classification_seconds']:.4f} | {r['ratio']:.3f} |")
worst = max(r["ratio"] for r in rows)
print(f"largest ratio {worst:.3f}: {'met' if worst <= 0.2 else 'missed'} (target 0.2)")
EOF

echo "== streaming: elm-predict with the gauss:2 model, Indian Pines tiled $SX x $SY and $LX x $LY"
# Per run: peak RSS (KiB, GNU time), wall seconds and the bytes read through
# read calls (rchar of the shell that waits for elm-predict, which the
# kernel adds the child's to), to count how often each input row is read.
measure() {
  /usr/bin/time -f "%M %e" -o "$TMP/time" \
    sh -c '"$@" >"$0/run.log" 2>&1 || exit 1; grep "^rchar" /proc/$$/io >"$0/io"' "$TMP" "$@"
  echo "$(cat "$TMP/time") $(awk '{print $2}' "$TMP/io")"
}
: >"$TMP/memory.jsonl"
: >"$TMP/stream.jsonl"
for tiles in "$SX $SY" "$LX $LY"; do
  read -r tx ty <<<"$tiles"
  "$BUILD/bench/elm_predict_bench" tile indian16 "$tx" "$ty" "$TMP/big.hdr" >/dev/null
  bytes=$(stat -c %s "$TMP/big")
  for model in indian16-gauss indian16-pca; do
    OPENBLAS_NUM_THREADS=1 "$BUILD/bench/elm_features_bench" stream "$TMP/$model.npz" \
      "$TMP/big.hdr" 1 "${REPEATS:-3}" >>"$TMP/stream.jsonl"
  done
  for ((rep = 0; rep < ${REPEATS:-3}; ++rep)); do
    for build in after ${BEFORE:+before}; do
      predict=$BUILD/bin/elm-predict
      [[ $build == before ]] && predict=$BEFORE
      read -r rss wall rchar < <(measure "$predict" "$TMP/indian16-gauss.npz" "$TMP/big.hdr" \
        --map "$TMP/big.tif" --report "$TMP/big.json" -q --threads 1)
      # The bytes read but the model file's, against the scene file's.
      python3 - "$TMP/big.json" "$build" "$rss" "$wall" \
        "$((rchar - $(stat -c %s "$TMP/indian16-gauss.npz")))" "$bytes" >>"$TMP/memory.jsonl" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))
m = r["models"][0]
print(json.dumps({"build": sys.argv[2], "rss_kib": int(sys.argv[3]), "wall": float(sys.argv[4]),
                  "reads": int(sys.argv[5]) / int(sys.argv[6]),
                  "rows": r["scene"]["height"], "cols": r["scene"]["width"],
                  "bands": r["scene"]["bands"], "block": r["parameters"]["block_rows"],
                  "neurons": m["neurons"], "features": m["bands"], "classes": len(m["classes"])}))
EOF
      rm -f "$TMP/big.tif"
    done
  done
  rm -f "$TMP/big"
done
python3 - "$TMP/memory.jsonl" <<'EOF'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
print("| scene (rows x cols x bands) | as doubles (GB) | build | window rows | file bytes read "
      "per scene byte | wall (s, median) | bound (MiB) | peak RSS (MiB) |")
print("|---|---|---|---|---|---|---|---|")
ok = True
for key in dict.fromkeys((r["rows"], r["cols"], r["build"]) for r in runs):
    group = [r for r in runs if (r["rows"], r["cols"], r["build"]) == key]
    r = group[0]
    w, d, F, block = r["cols"], r["bands"], r["features"], r["block"]
    halo = 6  # gauss:2
    model = 8 * r["neurons"] * (F + 1 + r["classes"]) / 2**20
    windows = 2 * 8 * block * w * F / 2**20       # two windows of features
    raw = 8 * (block + 2 * halo) * w * d / 2**20  # one window of input rows with the halo
    bound = model + windows + raw + 150
    rss = max(g["rss_kib"] for g in group) / 1024
    reads = max(g["reads"] for g in group)
    if r["build"] == "after":
        ok = ok and rss <= bound and reads < 1.05
    print(f"| {r['rows']} x {w} x {d} | {r['rows'] * w * d * 8 / 1e9:.2f} | {r['build']} | "
          f"{block} | {reads:.2f} | {statistics.median(g['wall'] for g in group):.2f} | "
          f"{bound:.0f} | {rss:.0f} |")
print("peak RSS within model + two feature windows + an input window with its halo + 150 MiB, "
      f"every input row read once: {'met' if ok else 'missed'}")
EOF
python3 - "$TMP/stream.jsonl" <<'EOF'
import json, sys
print("Rows asked of the scene per row of features (elm-predict's windows, features only, best of "
      "REPEATS):")
print("| scene | recipe | window rows | halo | kept: rows read per row | s | again: rows read per "
      "row | s | same bits |")
print("|---|---|---|---|---|---|---|---|---|")
ok = True
for line in open(sys.argv[1]):
    r = json.loads(line)
    ok = ok and r["same_bits"] and r["kept_rows_read_per_row"] == 1.0
    print(f"| {r['rows']} x {r['cols']} x {r['bands']} | {r['spatial']}{r['pca']} | "
          f"{r['window_rows']} | {r['halo']} | "
          f"{r['kept_rows_read_per_row']:.2f} | {r['kept_seconds']:.2f} | "
          f"{r['again_rows_read_per_row']:.2f} | {r['again_seconds']:.2f} | {r['same_bits']} |")
print(f"every input row read once, the same bits as windows read on their own: "
      f"{'met' if ok else 'missed'}")
EOF

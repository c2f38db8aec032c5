#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a
# bounded time (seconds, default 60) on a copy of its committed corpus.
# New inputs land in build-fuzz/corpus/NAME; copy the ones that found
# something into fuzz/corpus/NAME, with a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DELM_BUILD_FUZZ=ON -DELM_BUILD_TESTS=OFF -DELM_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"
export LD_LIBRARY_PATH="$PWD/build-fuzz/elm:$PWD/build-fuzz/host"
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp"  # each with its reason
for target in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  work=build-fuzz/corpus/$name
  mkdir -p "$work" build-fuzz/artifacts/$name
  cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  echo "== $name: ${seconds}s"
  (cd build-fuzz/artifacts/$name && "$OLDPWD/$target" -max_total_time="$seconds" -max_len=4096 \
     -timeout=20 -rss_limit_mb=4096 "$OLDPWD/$work") 2>&1 | tail -n 3
done

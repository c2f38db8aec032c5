#!/usr/bin/env bash
# run_doc_blocks.py fails a page whose runnable block fails (also inside a
# pipeline, or in a later block), passes a page whose blocks pass with state
# carried from block to block, and leaves unmarked blocks alone.
# Usage: runner_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
dir=$(mktemp -d "${TMPDIR:-/tmp}/elm-doc-runner-XXXXXX")
trap 'rm -rf "$dir"' EXIT
run() { python3 "$src/tests/docs/run_doc_blocks.py" "$1" --source-dir "$src" --build-dir "$build" >/dev/null 2>&1; }
page() { printf '%s\n' "$@" > "$dir/page.md"; }
fence='```'

page '<!-- runnable -->' "${fence}sh" 'x=1; test -d data' "$fence" 'text' \
     "${fence}sh" 'false  # not marked: not run' "$fence" \
     '<!-- runnable -->' '' "${fence}sh" '[ "$x" = 1 ] && command -v elm-train' "$fence"
run "$dir/page.md" || { echo "a passing page failed"; exit 1; }

page '<!-- runnable -->' "${fence}sh" 'true' "$fence" '<!-- runnable -->' "${fence}sh" 'false' 'true' "$fence"
if run "$dir/page.md"; then echo "a failing command in a later block passed"; exit 1; fi

page '<!-- runnable -->' "${fence}sh" 'false | cat' "$fence"
if run "$dir/page.md"; then echo "a failing command inside a pipeline passed"; exit 1; fi

page '<!-- runnable -->' 'not a block'
if run "$dir/page.md"; then echo "a marker without a block passed"; exit 1; fi
echo "runner: passes, failures and markers as expected"

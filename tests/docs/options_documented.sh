#!/usr/bin/env bash
# Every long option a tool's --help lists is named (in backquotes) on the
# tool's page, docs/<tool>.md, so that the manual keeps up with the tools.
# Usage: options_documented.sh BIN_DIR DOCS_DIR
set -euo pipefail
bin=$1 docs=$2
status=0
for tool in elm-classify elm-train elm-predict elm-info; do
  help=$("$bin/$tool" --help)
  for opt in $(grep -oE '(^|[ ,])--[a-z][a-z0-9-]*' <<<"$help" | sed 's/^[ ,]*//' | sort -u); do
    if ! grep -qE -- "\`[^\`]*${opt}([^a-z0-9-]|$)" "$docs/$tool.md"; then
      echo "$tool: $opt is in --help but not in docs/$tool.md" >&2
      status=1
    fi
  done
done
exit $status

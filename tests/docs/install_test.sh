#!/usr/bin/env bash
# cmake --install to a fresh prefix: the tools run from there (the plug-in
# found under ../lib) and their manual pages are where man looks.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/elm-install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for tool in elm-classify elm-train elm-predict elm-info; do
  "$prefix/bin/$tool" --version >/dev/null
  page="$prefix/share/man/man1/$tool.1"
  [ -s "$page" ] || { echo "no manual page $page" >&2; exit 1; }
  grep -q '^\.SH OPTIONS' "$page" || { echo "$page lists no options" >&2; exit 1; }
  if command -v man >/dev/null; then
    env -u MANPATH PATH="$prefix/bin:$PATH" man -P cat "$tool" 2>/dev/null | grep -q -- '--version' ||
      { echo "man $tool does not show the installed page" >&2; exit 1; }
  fi
done
# The manual beside them.
[ -s "$prefix/share/doc/elm_plugin/docs/tutorial.md" ] || { echo "the manual is not installed" >&2; exit 1; }
# The installed elm-info loads the installed plug-in.
"$prefix/bin/elm-info" | grep -q '^name:'
echo "installed to a fresh prefix: tools run, manual pages found by man"

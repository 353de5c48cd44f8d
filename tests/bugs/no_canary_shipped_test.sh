#!/usr/bin/env bash
# The targets and the program as the tree builds them hold no canary of the
# planted bugs: no symbol of it, none of its strings.
# Usage: tests/bugs/no_canary_shipped_test.sh BINARY...
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
here="$zev_root/tests/bugs"
for binary in "$@"; do
  if [ ! -s "$binary" ]; then
    fail "no binary $binary"
    continue
  fi
  # A binary with no symbol table would hide the symbols.
  if [ "$(nm "$binary" 2>/dev/null | wc -l)" -lt 100 ]; then
    fail "$binary has no symbol table to look in"
    continue
  fi
  marks="$("$here/canary_marks.sh" "$binary")"
  if [ -n "$marks" ]; then
    fail "$binary holds the canary:"
    printf '%s\n' "$marks" | head -n 10
  fi
done
finish "no canary in $# binaries"

#!/usr/bin/env bash
# The targets and the program as the tree builds them hold no canary of the
# planted bugs: no symbol of it, none of its strings.
# Usage: tests/bugs/no_canary_shipped_test.sh BINARY...
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
failures=0
for binary in "$@"; do
  if [ ! -s "$binary" ]; then
    echo "FAIL: no binary $binary"
    failures=$((failures + 1))
    continue
  fi
  # A binary with no symbol table would hide the symbols.
  if [ "$(nm "$binary" 2>/dev/null | wc -l)" -lt 100 ]; then
    echo "FAIL: $binary has no symbol table to look in"
    failures=$((failures + 1))
    continue
  fi
  marks="$("$here/canary_marks.sh" "$binary")"
  if [ -n "$marks" ]; then
    echo "FAIL: $binary holds the canary:"
    printf '%s\n' "$marks" | head -n 10
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "no canary in $# binaries"

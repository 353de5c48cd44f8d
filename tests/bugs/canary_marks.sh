#!/usr/bin/env bash
# Prints what of the canary (fuzz/bugs/zev_canary.h) a binary holds: its
# symbols (nm) and its strings ("ZEV-BUG", the table's magic, the
# environment variable's name), one a line; nothing for a binary without it.
# Usage: tests/bugs/canary_marks.sh BINARY
set -euo pipefail
binary="$1"
[ -f "$binary" ] || {
  echo "no binary $binary" >&2
  exit 2
}
{ nm -C "$binary" 2>/dev/null || true; } | grep -E 'zev_canary' | sed 's/^/symbol: /' || true
strings -a "$binary" | grep -E 'ZEV-BUG|ZEVCANRY|ZEV_CANARY_TABLE' | sort -u | sed 's/^/string: /' || true

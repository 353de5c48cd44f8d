#!/usr/bin/env bash
# Lays out a scratch working directory for `zev` as the fuzz targets lay out
# the root their inputs' names resolve beneath, so that an input replays
# through `zev` as through a target. What the root holds is ZEV_ROOT_LAYOUT
# (src/root_layout.h); a build's zevfuzz_layout, made from that table and the
# same fixtures, does the work (see fuzz/zevfuzz_layout.cpp).
#
# Usage: fuzz/layout.sh DIR
#
# DIR is created if needed; what an earlier layout left in it is made again.
# ZEV_LAYOUT names the zevfuzz_layout to run; without it, the newest of the
# tree's builds (build/*/zevfuzz_layout), which every build of zev makes.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
layout="${ZEV_LAYOUT:-}"
if [ -z "$layout" ]; then
  layout="$(ls -t "$root"/build/*/zevfuzz_layout 2>/dev/null | head -n 1 || true)"
fi
if [ -z "$layout" ] || [ ! -x "$layout" ]; then
  echo "$0: no zevfuzz_layout${layout:+ at $layout}: build one (cmake --build --preset fuzz --target zev) or name it in ZEV_LAYOUT" >&2
  exit 1
fi
exec "$layout" "$1"

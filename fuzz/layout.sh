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
# ZEV_LAYOUT names the zevfuzz_layout to run: the one of the build whose
# programs will use DIR (every build of zev makes one, e.g.
# build/fuzz/zevfuzz_layout). No other build's is taken in its place.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
layout="${ZEV_LAYOUT:-}"
if [ -z "$layout" ]; then
  echo "$0: ZEV_LAYOUT names no zevfuzz_layout: name your build's (ZEV_LAYOUT=build/fuzz/zevfuzz_layout $0 $1)" >&2
  exit 1
fi
if [ ! -x "$layout" ]; then
  echo "$0: no zevfuzz_layout at $layout: build it (cmake --build BUILD_DIR --target zevfuzz_layout)" >&2
  exit 1
fi
exec "$layout" "$1"

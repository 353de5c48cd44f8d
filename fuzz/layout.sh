#!/usr/bin/env bash
# Lays out a scratch working directory for `zev` as the fuzz targets lay out
# the root their inputs' names resolve beneath, so that an input replays
# through `zev` as through a target: the store-file fixtures of tests/stores,
# which seeds and fuzz inputs open by name, and the root's other entries,
#   link.zev      a link to dir/good.zev
#   dangling.zev  a link to nowhere.zev, which does not exist
#   fifo.zev      a FIFO (a target holds it open for reading, so its saves
#                 there succeed; `zev` finds no reader and reports that)
#   dir/good.zev  a writable copy of good.zev
#
# Usage: fuzz/layout.sh DIR
#
# DIR is created if needed; what an earlier layout left in it is made again.
# The fixtures are copied in with every write bit cleared; fuzz/confine.sh
# binds such files read-only, so no input can damage a fixture inside the
# confinement, not even as root.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"

mkdir -p -- "$dir"
for fixture in "$root"/tests/stores/*.zev; do
  target="$dir/$(basename "$fixture")"
  # A fixture left read-only by an earlier layout is replaced, not written to.
  rm -f -- "$target"
  cp -- "$fixture" "$target"
  chmod a-w -- "$target"
done
rm -rf -- "$dir/link.zev" "$dir/dangling.zev" "$dir/fifo.zev" "$dir/dir"
ln -s dir/good.zev "$dir/link.zev"
ln -s nowhere.zev "$dir/dangling.zev"
mkfifo -m 0600 "$dir/fifo.zev"
mkdir -m 0700 "$dir/dir"
install -m 0600 "$root/tests/stores/good.zev" "$dir/dir/good.zev"

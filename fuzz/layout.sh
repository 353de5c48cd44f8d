#!/usr/bin/env bash
# Lays out a scratch working directory for the fuzz target: the store-file
# fixtures of tests/stores, which seeds and fuzz inputs open by name.
#
# Usage: fuzz/layout.sh DIR
#
# DIR is created if needed. The fixtures are copied in with every write bit
# cleared; fuzz/confine.sh binds such files read-only, so no input can damage
# a fixture inside the confinement, not even as root.
set -euo pipefail
case "${1:-}" in -h | --help)
  # The comment at the top of this file, without its marks.
  sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
  exit 0
  ;;
esac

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

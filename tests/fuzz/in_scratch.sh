#!/usr/bin/env bash
# Runs a command confined in a fresh scratch layout that is removed afterwards,
# laid out by ZEVFUZZ_LAYOUT, the zevfuzz_layout of the command's own build;
# the command finds it in ZEV_LAYOUT too, for layouts of its own.
# Usage: tests/fuzz/in_scratch.sh ZEVFUZZ_LAYOUT COMMAND [ARG...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ $# -lt 2 ]; then
  echo "usage: $0 ZEVFUZZ_LAYOUT COMMAND [ARG...]" >&2
  exit 2
fi
ZEV_LAYOUT="$1"
export ZEV_LAYOUT
shift

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zev-scratch-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
"$root/fuzz/layout.sh" "$scratch"
status=0
# The layout's directory is bound in for the command's own layouts, in case
# the build is under /tmp, which the confinement hides.
"$root/fuzz/confine.sh" "$scratch" --ro "$(dirname "$ZEV_LAYOUT")" -- "$@" || status=$?
exit "$status"

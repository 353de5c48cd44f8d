#!/usr/bin/env bash
# Under a file-size limit the store target checks what fits and passes over
# the rest: a store file, or a save of one, larger than the limit is no
# property violation and no crash. Runs the seeds and a store of 2,000 entries
# (about 100 KB) under `ulimit -f 1`.
#
# Usage: tests/fuzz/store_size_limit_test.sh ZEVFUZZ_STORE
# Exits 77 (skipped) when bubblewrap cannot run here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
target="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

need_confinement "and the target runs only confined"

scratch="$(mktemp -d "$(pwd -P)/zev-store-fsize-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/inputs"
cp "$root"/fuzz/corpus_store/* "$scratch/inputs/"
{
  printf 'A'
  for ((i = 0; i < 2000; i++)); do printf 'u%06d:0a0b0c0d:%032x\n' "$i" "$i"; done
} >"$scratch/inputs/large_store"

status=0
"$root/fuzz/confine.sh" "$scratch" --ro "$(dirname "$target")" -- /bin/bash -c \
  "ulimit -f 1; exec \"$target\" inputs/*" >"$scratch/log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -a -q -E 'violated|deadly signal|Unable to' "$scratch/log"; then
  fail "status $status under ulimit -f 1"
  grep -a -v -E '^(Running|Executed|INFO)' "$scratch/log" | head -n 20
fi
finish "$(find "$scratch/inputs" -type f | wc -l) inputs under a 1 KiB file-size limit: no violation, no crash"

#!/usr/bin/env bash
# When the input's temporary file cannot be set up, the entry crashes with a
# message that names the real reason, and leaves no file behind: the file
# would hold the input, passwords and all. Runs with a private /dev/shm (the
# entry's temporary directory), limited two ways:
#
#   file-size limit   an input larger than `ulimit -f` is written short
#   full device       an input larger than the room left on /dev/shm
#
# Usage: tests/fuzz/setup_failure_test.sh ZEVFUZZ
# Exits 77 (skipped) when bubblewrap cannot run here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
zevfuzz="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

need bwrap
bwrap --ro-bind / / --dev /dev --proc /proc --size 1048576 --tmpfs /dev/shm true 2>/dev/null ||
  skip "bubblewrap cannot set up a sandbox with a sized tmpfs here"

scratch="$(mktemp -d "$(pwd -P)/zev-setup-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# A valid script, long enough for either limit.
for i in $(seq 1 6000); do printf 'list %06d\n' "$i"; done >"$scratch/input"
size="$(stat -c %s "$scratch/input")"

# label, tmpfs size in bytes, shell prefix, the reason the message must name
check() {
  local label="$1" room="$2" prefix="$3" reason="$4" out left
  out="$(bwrap --ro-bind / / --dev /dev --proc /proc --size "$room" --tmpfs /dev/shm \
    --bind "$scratch" "$scratch" --chdir "$scratch" --die-with-parent -- \
    /bin/bash -c "$prefix; \"$zevfuzz\" input >/dev/null 2>stderr; echo \"status \$?\"; find /dev/shm -mindepth 1" 2>&1)"
  left="$(printf '%s\n' "$out" | grep -c '/input-' || true)"
  if ! grep -a -q -F "Unable to create / setup temporary file: : $reason" "$scratch/stderr"; then
    fail "[$label]: the message does not name '$reason':"
    grep -a 'Unable' "$scratch/stderr" || tail -n 5 "$scratch/stderr"
  fi
  printf '%s\n' "$out" | grep -q '^status [1-9]' ||
    fail "[$label]: the target did not stop abnormally: $out"
  [ "$left" -eq 0 ] || fail "[$label]: the input's file was left behind: $out"
}

# 64 KiB of file size and plenty of room: the write stops at the limit.
check file-size-limit 16777216 "ulimit -f 64" "short write (65536 of $size bytes)"
# Room for the working directory (22 fixtures of a page each) but not the input.
check full-device 131072 ":" "short write"

finish "a failed set-up names its reason and leaves nothing behind"

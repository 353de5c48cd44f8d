#!/usr/bin/env bash
# Inotify is how the workspace sees what an input changed in its root. Where
# none is to be had (the user's fs.inotify.max_user_instances all taken, as a
# preloaded shim makes it), the target runs no input: it says why, naming the
# limit, ends with status 1 and leaves no workspace behind.
#
# Usage: tests/fuzz/no_inotify_test.sh ZEVFUZZ NO_INOTIFY_SHIM
# Exits 77 (skipped) when bubblewrap cannot run here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
password="$(zev_fixture_password)"
zevfuzz="$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")"
shim="$(cd "$(dirname "$2")" && pwd -P)/$(basename "$2")"

need_confinement "and the target runs only confined"

scratch="$(mktemp -d "$(pwd -P)/zev-no-inotify-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
printf 'init kept.zev %s\nsave\n' "$password" >"$scratch/input"
# The shim goes in by a path without blanks: LD_PRELOAD splits at them.
cp "$shim" "$scratch/no_inotify_shim.so"

status=0
"$zev_root/fuzz/confine.sh" "$scratch" --ro "$(dirname "$zevfuzz")" -- /bin/bash -c \
  "LD_PRELOAD=\"\$PWD/no_inotify_shim.so\" \"$zevfuzz\" input >out 2>err; echo \$? >status
   find /dev/shm /tmp -maxdepth 1 -name 'zevfuzz-*' >left" || status=$?
[ "$status" -eq 0 ] || fail_now "the box failed with status $status"
grep -q -F "no_inotify_shim: inotify_init1 refused" "$scratch/err" ||
  fail "the shim did not refuse inotify: $(head -n 3 "$scratch/err")"
[ "$(cat "$scratch/status")" = 1 ] || fail "status $(cat "$scratch/status"), not 1"
grep -q -F "fs.inotify.max_user_instances" "$scratch/err" ||
  fail "the message does not name the limit: $(tail -n 3 "$scratch/err")"
grep -q -F "Running" "$scratch/err" && fail "an input ran: $(grep -F Running "$scratch/err")"
[ ! -e "$scratch/kept.zev" ] || fail "the input's save landed in the scratch directory"
[ ! -s "$scratch/left" ] || fail "a workspace was left behind: $(cat "$scratch/left")"
finish "without inotify the target refuses to run, naming the limit, and leaves nothing"

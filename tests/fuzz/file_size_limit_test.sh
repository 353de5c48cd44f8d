#!/usr/bin/env bash
# Under a file-size limit the fuzz target goes on: a save larger than the
# limit fails with "File too large" and status 13, keeps the store, and the
# session runs to its end. Fixtures larger than the limit are left out of the
# input's directory rather than laid out cut short.
#
# Usage: tests/fuzz/file_size_limit_test.sh ZEVFUZZ
# Exits 77 (skipped) when bubblewrap cannot run here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
password="$(zev_fixture_password)"
root="$zev_root"
zevfuzz="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

need_confinement "and the target runs only confined"

scratch="$(mktemp -d "$(pwd -P)/zev-fsize-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
{
  echo "init big.zev $password"
  # 30 entries of 48 bytes or more: well over 1 KiB once saved.
  for name in $(printf '%s\n' {a..f}{a..e}ser | head -n 30); do
    echo "add $name Gu3stWord"
  done
  echo "save"
  echo "list"
  echo "clear"
  echo "open long_line.zev $password"
  echo "open good.zev $password"
  echo "list"
} >"$scratch/input"

# Only the target runs under the limit: its output goes through pipes to
# writers that have none, or the transcript itself would be cut at 1 KiB.
out="$("$root/fuzz/confine.sh" "$scratch" --ro "$(dirname "$zevfuzz")" -- /bin/bash -c \
  "(ulimit -f 1; exec \"$zevfuzz\" input 2> >(cat >stderr)) | cat >stdout; echo \"status \${PIPESTATUS[0]}\"")"
expect() { # label, file, fixed string
  grep -a -q -F -- "$3" "$scratch/$2" || fail "[$1]: no '$3' in $2"
}
[ "$out" = "status 0" ] || fail "[exit]: $out"
expect save-fails stdout "<< 'save' -- failure (error code 13) !"
expect reason stderr "big.zev: File too large"
expect store-kept stdout "31 users"
expect big-fixture-left-out stdout "Could not open file 'long_line.zev' for reading!"
expect small-fixture-kept stdout "3 users"
expect session-ends stdout "Unexpected end of input"
[ "$failures" -eq 0 ] || tail -n 30 "$scratch/stdout"
finish "a file-size limit fails the save cleanly and the session goes on"

#!/usr/bin/env bash
# fuzz/confine.sh refuses the root directory as its directory and as a --rw or
# --ro directory, however the name reaches it ("//", "/.", "/tmp/..", a
# relative path up, symbolic links), with a message naming it and status 2,
# and runs nothing then. Directories of their own, through a link or named
# "-", are taken.
# Usage: tests/tools/confine_refuses_root_test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
confine="$root/fuzz/confine.sh"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-confine-root-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

mkdir scratch other ./-
ln -s / to-root
ln -s to-root to-link-to-root
ln -s scratch to-scratch
# Up from here to the root, and some more: ".." of the root is the root.
up="$(printf '../%.0s' $(seq 40))"

roots=(/ // /// /. /./ //. /tmp/.. "/tmp/../" "$tmp/$up" "$up" "$up." to-root to-root/ to-link-to-root
  to-scratch/../../../../../../../../../../../../../../../../../../../../../../..)

# label | DIR | options before "--" (one word each) | refused or runs
cases=()
for path in "${roots[@]}"; do
  cases+=("directory $path|$path||refused")
  cases+=("--rw $path|scratch|--rw $path|refused")
  cases+=("--ro $path|scratch|--ro $path|refused")
done
cases+=(
  "--rw / after a good --ro|scratch|--ro other --rw /|refused"
  "--ro / after a good --rw|scratch|--rw other --ro //|refused"
  "a directory of its own|scratch||runs"
  "a link to a directory of its own|to-scratch||runs"
  "a directory named -|-||runs"
  "--rw and --ro of their own|scratch|--rw other --ro to-scratch --ro -|runs"
)

for row in "${cases[@]}"; do
  IFS="|" read -r label dir words expect <<<"$row"
  options=()
  [ -z "$words" ] || read -r -a options <<<"$words"
  got=0
  # OLDPWD is the root, so that a "-" taken as "cd -" would land there.
  OLDPWD=/ "$confine" "$dir" ${options[@]+"${options[@]}"} -- echo ran >out 2>err || got=$?
  if [ "$expect" = refused ]; then
    [ "$got" -eq 2 ] || fail "$label: status $got, expected 2"
    [ ! -s out ] || fail "$label: the command ran: $(cat out)"
    # The message names what was refused as it was given: the directory,
    # or the last option and its path.
    shown="$dir"
    [ ${#options[@]} -eq 0 ] || shown="${options[-2]} ${options[-1]}"
    grep -qxF -- "$confine: refusing $shown: it is the root directory; give a directory of its own" err ||
      fail "$label: standard error: $(cat err)"
  else
    [ "$got" -eq 0 ] || fail "$label: status $got, expected 0 ($(cat err))"
    [ "$(cat out)" = ran ] || fail "$label: the command did not run: $(cat out)"
  fi
done
finish

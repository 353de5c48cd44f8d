#!/usr/bin/env bash
# Two sessions open one store, each adds a user, and both save at once, many
# times over. Whatever the interleaving, no update is lost and the session
# whose file changed under it hears exactly that: "changed since it was
# opened", never a bare system error. Each pair's scripts reach its sessions
# through FIFOs written only once both sessions are running, so that their
# opens and saves overlap. Every name is relative to a scratch directory.
# Usage: tests/save/race_test.sh ZEV [PAIRS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
zev="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
pairs="${2:-120}"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-race-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
printf 'init s.zev S3cretKey\nsave\nquit\n' | "$zev" >/dev/null

# One pair in directory $1: the store copied in, both sessions started on
# their FIFOs, then both scripts written.
race() {
  local dir="$1"
  mkdir "$dir"
  cp s.zev "$dir/s.zev"
  mkfifo "$dir/a.in" "$dir/b.in"
  (cd "$dir" && "$zev" <a.in >a.out 2>a.err) &
  local a=$!
  (cd "$dir" && "$zev" <b.in >b.out 2>b.err) &
  local b=$!
  exec {to_a}>"$dir/a.in" {to_b}>"$dir/b.in"
  printf 'open s.zev S3cretKey\nadd alfa Alf4Word\nsave\nclear\nquit\n' >&"$to_a"
  printf 'open s.zev S3cretKey\nadd bravo Br4voWord\nsave\nclear\nquit\n' >&"$to_b"
  exec {to_a}>&- {to_b}>&-
  wait "$a" "$b"
}

for ((i = 0; i < pairs; i += 8)); do
  for ((j = i; j < i + 8 && j < pairs; j++)); do race "pair$j" & done
  wait
done

changed="ZEV error! File 's.zev' changed since it was opened!"
both=0
for ((j = 0; j < pairs; j++)); do
  dir="pair$j"
  saved=""
  for s in a b; do
    if grep -q "<< 'save' -- success.$" "$dir/$s.out"; then
      saved+="$s"
    elif ! grep -qxF "$changed" "$dir/$s.out" || [ -s "$dir/$s.err" ] ||
      grep -q "Could not" "$dir/$s.out"; then
      fail "$dir, session $s: $(grep -a -A2 "Command: 'save'" "$dir/$s.out") $(cat "$dir/$s.err")"
    fi
  done
  users="$(cut -d: -f1 "$dir/s.zev" | tr '\n' ' ')"
  case "$saved" in
  a) [ "$users" = "admin alfa " ] || fail "$dir: A won, the file holds $users" ;;
  b) [ "$users" = "admin bravo " ] || fail "$dir: B won, the file holds $users" ;;
  ab) both=$((both + 1))
    # One after the other: the second read the first one's file.
    [ "$users" = "admin alfa bravo " ] || [ "$users" = "admin bravo alfa " ] ||
      fail "$dir: both saved, and the file holds $users (an update lost)" ;;
  *) fail "$dir: neither session saved" ;;
  esac
  [ "$(ls -A "$dir" | tr '\n' ' ')" = "a.err a.in a.out b.err b.in b.out s.zev " ] ||
    fail "$dir: left $(ls -A "$dir")"
done
finish "$pairs pairs, $((pairs - both)) raced"

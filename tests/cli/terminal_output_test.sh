#!/usr/bin/env bash
# What reaches a terminal: a store whose user names hold escape sequences (a
# title, a screen clear, DEL, a carriage return, C1's CSI and OSC raw and in
# UTF-8, a right-to-left override, valid UTF-8) is opened and listed, and
# missing files of such names are opened, their reasons on standard error.
# Whichever of standard output and standard error is a terminal shows every
# byte but printable ASCII and the line feed as "\xHH"; the other, a file or
# a pipe, gets the very bytes. Each terminal's text is the raw output with
# that escape applied, and holds nothing but printable ASCII and line feeds.
# Usage: tests/cli/terminal_output_test.sh ZEV
# Exits 77 (skipped) without a pseudo-terminal (script of util-linux), perl
# or the confinement (the session opens a name with an escape sequence).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
zev="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
need script perl
need_confinement "the session opens a name that holds an escape sequence"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-terminal-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
script -qec true /dev/null </dev/null >/dev/null 2>&1 || skip "no pseudo-terminal here"
confine="$zev_root/fuzz/confine.sh"

# The admin line as zev writes it, then lines of names a hand (or another
# program) put there: the store is read as it is.
printf 'init s.zev Gu3stWord\nsave\nquit\n' >init.in
"$zev" <init.in >/dev/null
hash=':0011aabb:00112233445566778899aabbccddeeff'
printf 't\033]0;pw\007%s\nc\033[2J%s\nd\177\r%s\n' "$hash" "$hash" "$hash" >>s.zev
printf 'e\2332J%s\nf\302\2332J%s\no\302\2350;t\a%s\n' "$hash" "$hash" "$hash" >>s.zev
printf 'caf\303\251%s\nr\342\200\256xe%s\n' "$hash" "$hash" >>s.zev
{
  printf 'open s.zev Gu3stWord\nlist\nclear\nopen m\033[1m.zev Gu3stWord\nbogus\001\n'
  printf 'open caf\303\251.zev Gu3stWord\nopen x\302\233.zev Gu3stWord\nquit\n'
} >session.in

# on_terminal COMMAND: runs COMMAND (a shell line) with a pseudo-terminal as
# its standard streams, in raw mode (no carriage return added before a line
# feed, nothing echoed), and writes what the terminal got.
on_terminal() {
  script -qec "stty raw -echo && $1" /dev/null </dev/null
}

# The escape a terminal is to show, applied to raw output.
escaped() {
  perl -0777 -pe 's/([^\x20-\x7e\n])/sprintf("\\x%02x", ord $1)/ge' "$1"
}

# zev over the session, confined, its standard streams as the caller set them.
session="'$confine' '$tmp' -- '$zev' <session.in"

# Neither stream a terminal: the bytes as they are.
got=0
"$confine" "$tmp" -- "$zev" <session.in 2>raw.err | cat >raw.out || got=$?
[ "$got" -eq 0 ] || fail "to a pipe: status $got"
grep -qF $'t\033]0;pw\007:' raw.out || fail "to a pipe: the name changed: $(cat -v raw.out)"
grep -qF $'m\033[1m.zev: ' raw.err || fail "to a file: the reason changed: $(cat -v raw.err)"
grep -qF $'o\302\2350;t\a:' raw.out || fail "to a pipe: a UTF-8 name changed: $(cat -v raw.out)"
grep -qF $'caf\303\251.zev: ' raw.err || fail "to a file: a UTF-8 reason changed: $(cat -v raw.err)"

# Standard output a terminal, standard error a file; then the other way.
got=0
on_terminal "$session 2>tty1.err" >tty1.out || got=$?
[ "$got" -eq 0 ] || fail "output to a terminal: status $got"
got=0
on_terminal "$session >tty2.out" >tty2.err || got=$?
[ "$got" -eq 0 ] || fail "error to a terminal: status $got"

for shown in tty1.out tty2.err; do
  raw="raw.${shown#*.}"
  [ "$(cat "$shown")" = "$(escaped "$raw")" ] ||
    fail "$shown: the terminal got $(cat -v "$shown"), expected $(escaped "$raw" | cat -v)"
  perl -0777 -ne 'exit(/[^\x20-\x7e\n]/ ? 1 : 0)' "$shown" ||
    fail "$shown: a byte outside printable ASCII reached the terminal: $(cat -v "$shown")"
done
# The forms a reader sees, spelled out once: C1 in UTF-8, and valid UTF-8.
grep -qF "'x\\xc2\\x9b.zev'" tty1.out || fail "tty1.out: the CSI name: $(cat tty1.out)"
grep -qF "caf\\xc3\\xa9.zev: " tty2.err || fail "tty2.err: the UTF-8 reason: $(cat tty2.err)"
cmp -s tty1.err raw.err || fail "error to a file beside a terminal: $(cat -v tty1.err)"
cmp -s tty2.out raw.out || fail "output to a file beside a terminal: $(cat -v tty2.out)"

finish

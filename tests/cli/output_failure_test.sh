#!/usr/bin/env bash
# Standard output that cannot be written: the session still runs to its end,
# then the program says why on one line of standard error and exits with 1.
# --help and --version alike. Standard error that cannot be written: the same
# status, with nothing said anywhere (where would it go), but only when
# something was written to it. A written transcript ends with 0 and nothing
# on standard error, and a broken pipe still ends the program by SIGPIPE.
# Standard error whose file reports a lost write only at a close (LATE_SHIM
# makes it so) ends with 1 too.
# Usage: tests/cli/output_failure_test.sh ZEV [LATE_SHIM]
# Exits 77 (skipped) without /dev/full.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
zev="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
late_shim="${2:-}"
[ -c /dev/full ] || skip "no /dev/full here"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-output-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

printf 'help\nquit\n' >short.in
# Far more than a stdio buffer: the first writes fail long before the end.
for _ in $(seq 400); do echo help; done >long.in
echo quit >>long.in
# A store saved while the transcript is lost: the session must still do it.
printf 'init kept.zev Gu3stWord\nadd guest Fr1endly\nsave\nquit\n' >save.in
# A file that cannot be opened: its reason goes to standard error.
printf 'open missing.zev Gu3stWord\nquit\n' >missing.in

full='zev: write error: No space left on device'
closed='zev: write error: Bad file descriptor'
# label; arguments ("-" for none); standard input; standard output and
# standard error (each full, closed or file); status; the whole of standard
# error when it is a file
cases=(
  "session to a full device;-;short.in;full;file;1;$full"
  "long session to a full device;-;long.in;full;file;1;$full"
  "session with a save to a full device;-;save.in;full;file;1;$full"
  "session to a closed output;-;short.in;closed;file;1;$closed"
  "help to a full device;--help;short.in;full;file;1;$full"
  "version to a full device;--version;short.in;full;file;1;$full"
  "help to a closed output;--help;short.in;closed;file;1;$closed"
  "session to a file;-;long.in;file;file;0;"
  "help to a file;--help;short.in;file;file;0;"
  "version to a file;--version;short.in;file;file;0;"
  "system error to a full device;-;missing.in;file;full;1;"
  "system error to a closed error output;-;missing.in;file;closed;1;"
  "usage to a full device;--bogus;short.in;closed;full;1;"
  "usage to a closed error output;--bogus;short.in;full;closed;1;"
  "write error to a full device;-;short.in;full;full;1;"
  "write error to a closed error output;-;short.in;closed;closed;1;"
  "nothing for a full error device;-;long.in;file;full;0;"
  "nothing for a closed error output;--version;short.in;file;closed;0;"
)
# redirect FD TARGET: the redirection of FD to TARGET (full, closed or file),
# its file named "out" or "err" after the descriptor.
redirect() {
  case "$2" in
  full) echo "$1>/dev/full" ;;
  closed) echo "$1>&-" ;;
  file) [ "$1" = 1 ] && echo "1>out" || echo "2>err" ;;
  esac
}
for row in "${cases[@]}"; do
  IFS=";" read -r label words input output error status err <<<"$row"
  args=()
  [ "$words" = "-" ] || read -r -a args <<<"$words"
  rm -f kept.zev out err
  got=0
  eval "\"\$zev\" \${args[@]+\"\${args[@]}\"} <\"\$input\" $(redirect 1 "$output") $(redirect 2 "$error")" ||
    got=$?
  [ "$got" -eq "$status" ] || fail "$label: status $got, expected $status"
  if [ "$error" = file ] && [ "$(cat err)" != "$err" ]; then
    fail "$label: standard error: $(cat err)"
  fi
  if [ "$output" = file ] && [ ! -s out ]; then
    fail "$label: nothing written"
  fi
done

# The session whose standard error was lost ran to its end all the same.
"$zev" <missing.in >out 2>/dev/full || true
grep -q "<< 'quit' -- success." out || fail "standard error lost: transcript $(cat out)"

# The session that saved ran to its end: the store is on disk, whole.
"$zev" <save.in >/dev/full 2>/dev/null || true
[ "$(cut -d: -f1 kept.zev 2>/dev/null | tr '\n' ' ')" = "admin guest " ] ||
  fail "save with the transcript lost: store file $(cat kept.zev 2>&1)"

# A file that takes every write and reports one lost at its close: standard
# error's is lost output, although standard error itself is never closed;
# standard output's is said. The same shim over another file changes
# nothing. Row: the failing file; status; its last line of standard error.
if [ -n "$late_shim" ]; then
  reason='zev: write error: Input/output error'
  : >other
  for row in "err;1;missing.zev: No such file or directory" "out;1;$reason" \
    "other;0;missing.zev: No such file or directory"; do
    IFS=";" read -r failing status last <<<"$row"
    rm -f out err
    got=0
    LD_PRELOAD="$late_shim" ZEV_SHIM_LATE_ERROR="$PWD/$failing" "$zev" <missing.in >out 2>err ||
      got=$?
    [ "$got" -eq "$status" ] || fail "$failing lost at its close: status $got, expected $status"
    grep -q "<< 'quit' -- success." out || fail "$failing lost at its close: transcript $(cat out)"
    [ "$(tail -n 1 err)" = "$last" ] || fail "$failing lost at its close: standard error $(cat err)"
  done
fi

# A reader that goes away: SIGPIPE ends the program, with nothing said.
got=0
(
  "$zev" <long.in 2>err | head -c 1 >/dev/null
  exit "${PIPESTATUS[0]}"
) || got=$?
[ "$got" -eq $((128 + 13)) ] || fail "broken pipe: status $got, expected $((128 + 13))"
[ ! -s err ] || fail "broken pipe: standard error: $(cat err)"
# With SIGPIPE ignored the write fails instead, and that is reported.
got=0
(
  trap '' PIPE
  "$zev" <long.in 2>err | head -c 1 >/dev/null
  exit "${PIPESTATUS[0]}"
) || got=$?
[ "$got" -eq 1 ] || fail "broken pipe, SIGPIPE ignored: status $got, expected 1"
[ "$(cat err)" = "zev: write error: Broken pipe" ] ||
  fail "broken pipe, SIGPIPE ignored: standard error: $(cat err)"

finish

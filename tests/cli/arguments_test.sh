#!/usr/bin/env bash
# The program's arguments: --help and --version answer and end with 0, any
# other argument is refused with the usage on standard error and status 2, and
# with no argument the session runs over standard input.
# Usage: tests/cli/arguments_test.sh ZEV VERSION
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
zev="$1"
version="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-args-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

usage_line='usage: zev [--help | --version]'
# label; arguments (one word each, "-" for none); status; first line of
# standard output; first line of standard error
cases=(
  "help;--help;0;$usage_line;"
  "version;--version;0;zev $version;"
  "unknown option;--verbose;2;;$usage_line"
  "short option;-h;2;;$usage_line"
  "a file name;store.zev;2;;$usage_line"
  "help and more;--help extra;2;;$usage_line"
  "version twice;--version --version;2;;$usage_line"
  "empty argument;;2;;$usage_line"
  "no argument;-;0;ZEV command (e.g. 'help') [1]: >> Command: 'quit' [ ];"
)
for row in "${cases[@]}"; do
  IFS=";" read -r label words status out err <<<"$row"
  if [ "$words" = "-" ]; then
    args=()
  elif [ -z "$words" ]; then
    args=("")
  else
    read -r -a args <<<"$words"
  fi
  got=0
  # Standard input from a file, not a pipe: zev's own status, never that of a
  # writer it left unread (SIGPIPE).
  "$zev" ${args[@]+"${args[@]}"} <<<'quit' >"$tmp/out" 2>"$tmp/err" || got=$?
  [ "$got" -eq "$status" ] || fail "$label: status $got, expected $status"
  [ "$(head -n 1 "$tmp/out")" = "$out" ] || fail "$label: standard output: $(head -n 1 "$tmp/out")"
  [ "$(head -n 1 "$tmp/err")" = "$err" ] || fail "$label: standard error: $(head -n 1 "$tmp/err")"
  # A refused or answered argument runs no session: standard input stays unread.
  if [ "$status" -ne 0 ] || [ "$words" != "-" ]; then
    ! grep -q 'ZEV command' "$tmp/out" || fail "$label: a session ran"
  fi
done
finish

#!/usr/bin/env bash
# Every user-facing script (scripts/, bench/, fuzz/ and fuzz/targets/, each
# one with a #! line: the sourced libraries have none) answers --help, and
# -h, with its usage on standard output and status 0, and does nothing else:
# no file appears in the directory it runs from, and it is done within
# seconds (a script that built or installed first would not be).
# Usage: tests/tools/scripts_help_test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-help-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

scripts=()
for script in "$zev_root"/scripts/*.sh "$zev_root"/bench/*.sh "$zev_root"/fuzz/*.sh \
  "$zev_root"/fuzz/targets/*.sh; do
  [ "$(head -c 2 "$script")" = '#!' ] && scripts+=("$script")
done
[ ${#scripts[@]} -ge 10 ] || fail "only ${#scripts[@]} scripts found"
for script in "${scripts[@]}"; do
  name="${script#"$zev_root"/}"
  for option in --help -h; do
    status=0
    timeout 20 bash "$script" "$option" >out 2>err || status=$?
    [ "$status" -eq 0 ] || fail "$name $option: status $status: $(head -n 3 err | tr '\n' ' ')"
    grep -q '^Usage:' out || fail "$name $option: no 'Usage:' line in: $(head -n 3 out | tr '\n' ' ')"
    [ ! -s err ] || fail "$name $option: standard error: $(head -n 3 err | tr '\n' ' ')"
    left="$(find . -mindepth 1 ! -name out ! -name err)"
    [ -z "$left" ] || fail "$name $option left $left behind"
    rm -rf ./* ./.[!.]* 2>/dev/null || true
  done
done
finish "${#scripts[@]} scripts answer --help and -h with their usage"

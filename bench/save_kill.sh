#!/usr/bin/env bash
# Kills `zev` with SIGKILL again and again while it saves a large store, and
# counts what is left behind: temporary files (.zevsave-*) beside the store,
# and whether the store file stayed whole (every entry, the last line ended).
#
# Usage: bench/save_kill.sh ZEV DIR [KILLS [ENTRIES]]
#
# DIR is where the store is made and saved (a tmpfs such as /dev/shm, or a
# directory on the disk); it must be empty or absent, and is removed at the
# end. Each round starts `zev` on "open, save" and kills it at a random moment
# between the end of the open and the end of the save, timed beforehand. Run
# it confined (fuzz/confine.sh), like every probe that writes by name.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
password="$(zev_fixture_password)"

usage() {
  echo "usage: $0 ZEV DIR [KILLS [ENTRIES]]" >&2
  exit 2
}
[ $# -ge 2 ] && [ $# -le 4 ] || usage
zev="$(cd "$(dirname "$1")" 2>/dev/null && pwd)/$(basename "$1")" || zev="$1"
dir="$2"
kills="${3:-60}"
entries="${4:-200000}"
# ENTRIES counts the administrator's line too.
[[ "$kills" =~ ^[1-9][0-9]*$ ]] && [[ "$entries" =~ ^[1-9][0-9]*$ ]] || usage
[ -x "$zev" ] || {
  echo "$0: no program at $1 (a relative path is seen from where the script runs)" >&2
  exit 2
}
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
[ -z "$(ls -A "$dir")" ] || {
  echo "$0: $dir is not empty" >&2
  exit 2
}
trap 'rm -rf -- "$dir"' EXIT
cd "$dir"

# The admin line from zev itself, then generated users.
printf 'init big.zev %s\nsave\n' "$password" | "$zev" >/dev/null
awk -v n="$entries" 'BEGIN { for (i = 1; i < n; i++) printf "u%06d:0a0b0c0d:%032x\n", i, i }' >>big.zev
[ "$(wc -l <big.zev)" -eq "$entries" ] || exit 1

now_us() { echo $(($(date +%s%N) / 1000)); }
# The median of three runs, so that one slow run does not skew every delay.
session_us() {
  local start times=()
  for _ in 1 2 3; do
    start="$(now_us)"
    printf '%s' "$1" | "$zev" >/dev/null 2>&1
    times+=($(($(now_us) - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 2p
}
open_script="open big.zev $password"$'\nclear\n'
save_script="open big.zev $password"$'\nsave\n'
open_us="$(session_us "$open_script")"
save_us="$(session_us "$save_script")"
[ "$save_us" -gt "$open_us" ] || save_us=$((open_us + 1000))

landed=0
broken=0
for ((round = 0; round < kills; round++)); do
  delay_us=$((open_us + (RANDOM * 32768 + RANDOM) % (save_us - open_us)))
  printf '%s' "$save_script" | "$zev" >/dev/null 2>&1 &
  pid=$!
  sleep "$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))"
  if kill -0 "$pid" 2>/dev/null; then
    landed=$((landed + 1))
  fi
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  lines="$(wc -l <big.zev)"
  if [ "$lines" -ne "$entries" ] || [ "$(tail -c 1 big.zev | od -An -c | tr -d ' ')" != '\n' ]; then
    broken=$((broken + 1))
  fi
done
left="$(find . -maxdepth 1 -name '.zevsave-*' | wc -l)"
largest="$(find . -maxdepth 1 -name '.zevsave-*' -printf '%s\n' | sort -n | tail -n 1)"
fs="$(stat -f -c %T .)"
printf 'file system %s: %d kills (%d while zev ran), open %d ms, open+save %d ms\n' \
  "$fs" "$kills" "$landed" $((open_us / 1000)) $((save_us / 1000))
printf '  temporary files left: %d (largest %s bytes); store file broken after %d kills\n' \
  "$left" "${largest:-0}" "$broken"

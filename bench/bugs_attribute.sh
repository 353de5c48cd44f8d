#!/usr/bin/env bash
# Attributes the crashes one trial of bench/bugs.sh kept to the planted bugs:
# each is replayed, confined, through the libFuzzer build of all bugs
# (scripts/bugs.sh run all), and belongs to the bug whose canary line came
# last before its report. The crashes go earliest first, until every bug that
# the trial's canary table counts as triggered (and that zevfuzz can report:
# not ZB10, whose wrong result only zevfuzz_store sees) has a crash, or LIMIT
# crashes were replayed.
#
# Usage: bench/bugs_attribute.sh TRIAL_DIR NAME TABLE [LIMIT]
#   TRIAL_DIR  holds start_ns and the crashes: libFuzzer's artifacts/*,
#              AFL++'s corpus/default/crashes/id:* (or crashes/id:*)
#   NAME       CONFIG-START-NUMBER, for the lines written
#   TABLE      the trial's canary table
#   LIMIT      at most this many replays (default 300)
# Writes one line per crash replayed on standard output:
#   config,start,trial,seconds,crash,attributed,"report"
# with `seconds` the crash's time from the trial's start: AFL++'s time: field
# in its name, the file's modification time for libFuzzer's.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
[ $# -ge 3 ] || {
  sed -n '10,15p' "$0" | sed 's/^# //' >&2
  exit 2
}
dir="$1" name="$2" table="$3" limit="${4:-300}"
start_ns="$(cat "$dir/start_ns")"
IFS=- read -r config start number <<<"$name"

# What zevfuzz can report of the bugs the trial triggered.
mapfile -t waiting < <(/usr/bin/python3 bench/bugs_report.py --triggered "$table" |
  while read -r bug; do
    [ "$(awk -F'\t' -v id="$bug" '$1 == id { print $3 }' fuzz/bugs/catalogue.tsv)" = zevfuzz ] &&
      echo "$bug"
  done)

list="$(mktemp)"
trap 'rm -f -- "$list"' EXIT
for file in "$dir"/artifacts/* "$dir"/corpus/default/crashes/id:* "$dir"/crashes/id:*; do
  [ -f "$file" ] || continue
  case "$file" in
  */crashes/id:*)
    ms="$(sed -n 's/.*,time:\([0-9]*\).*/\1/p' <<<"$(basename "$file")")"
    seconds_in="$(awk -v ms="${ms:-0}" 'BEGIN { printf "%.3f", ms / 1000 }')"
    ;;
  *)
    seconds_in="$(awk -v m="$(find "$file" -printf '%T@')" -v s="$start_ns" \
      'BEGIN { printf "%.3f", m - s / 1e9 }')"
    ;;
  esac
  printf '%s\t%s\n' "$seconds_in" "$file" >>"$list"
done

replayed=0
while IFS=$'\t' read -r seconds_in file; do
  [ "$replayed" -lt "$limit" ] && [ ${#waiting[@]} -gt 0 ] || break
  replayed=$((replayed + 1))
  verdict="$(timeout 120 scripts/bugs.sh run all "$file" --target zevfuzz 2>/dev/null ||
    printf 'unattributed\t-\t-\treplay failed')"
  IFS=$'\t' read -r attributed _status _triggered report <<<"$verdict"
  printf '%s,%s,%s,%s,%s,%s,"%s"\n' "$config" "$start" "$number" "$seconds_in" \
    "$(basename "$file" | tr ',' ';')" "$attributed" "${report//\"/\'}"
  remaining=()
  for bug in "${waiting[@]}"; do
    [ "$bug" = "$attributed" ] || remaining+=("$bug")
  done
  waiting=(${remaining[@]+"${remaining[@]}"})
done < <(sort -g "$list")

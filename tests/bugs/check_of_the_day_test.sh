#!/usr/bin/env bash
# Two planted bugs a day, chosen by the day of the year (ZEV_BUGS_OF_THE_DAY
# names others, say "ZB03 ZB09"), through scripts/bugs.sh check: each built
# alone and all of them at once, each proof of concept reported as its own
# bug by both builds, and run clean through the shipped targets of this
# build (SHIPPED_DIR). The bug builds hold the canary that the shipped ones
# must not (the positive control of tests/bugs/canary_marks.sh).
# Usage: tests/bugs/check_of_the_day_test.sh SHIPPED_DIR BUGS_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
shipped="$1"
export ZEV_BUGS_DIR="$2"
cd "$root"

need_confinement "and no planted bug runs unconfined"

mapfile -t ids < <(scripts/bugs.sh list)
if [ -n "${ZEV_BUGS_OF_THE_DAY:-}" ]; then
  read -r -a chosen <<<"$ZEV_BUGS_OF_THE_DAY"
else
  # Day d checks bugs d mod n and one more a step of 1 + (d / n) mod (n - 1)
  # further on: two distinct bugs, every pair within n (n - 1) days.
  day=$((10#$(date +%j)))
  n=${#ids[@]}
  first=$((day % n))
  second=$(((first + 1 + (day / n) % (n - 1)) % n))
  chosen=("${ids[$first]}" "${ids[$second]}")
fi
echo "bugs of the day: ${chosen[*]}"
status=0
scripts/bugs.sh check "${chosen[@]}" --shipped "$shipped" || status=$?
[ "$status" -eq 0 ] || fail_now "scripts/bugs.sh check ${chosen[*]} ended with $status"
for id in "${chosen[@]}" all; do
  binary="$(scripts/bugs.sh dir "$id")/zevfuzz"
  [ -x "$binary" ] || binary="$(scripts/bugs.sh dir "$id")/zevfuzz_store"
  [ -n "$(tests/bugs/canary_marks.sh "$binary")" ] ||
    fail_now "the build of $id ($binary) shows no canary: the shipped binaries' check proves nothing"
done
echo "checked ${chosen[*]}"

#!/usr/bin/env bash
# Two planted bugs a day, chosen by the day of the year (ZEV_BUGS_OF_THE_DAY
# names others, say "ZB03 ZB09"), through scripts/bugs.sh check: each built
# alone and all of them at once, each proof of concept reported as its own
# bug by both builds, and run clean through the shipped targets of this
# build (SHIPPED_DIR). The bug builds hold the canary that the shipped ones
# must not (the positive control of tests/bugs/canary_marks.sh).
# Usage: tests/bugs/check_of_the_day_test.sh SHIPPED_DIR BUGS_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
shipped="$1"
export ZEV_BUGS_DIR="$2"
cd "$root"

if ! command -v bwrap >/dev/null; then
  echo "SKIP: bubblewrap is not installed, and no planted bug runs unconfined"
  exit 77
fi
probe="$(mktemp -d "${TMPDIR:-/tmp}/zev-bugs-probe.XXXXXX")"
if fuzz/confine.sh "$probe" -- /bin/true 2>&1 | grep -q 'bubblewrap cannot run'; then
  rm -rf -- "$probe"
  echo "SKIP: bubblewrap cannot run here, and no planted bug runs unconfined"
  exit 77
fi
rm -rf -- "$probe"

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
if [ "$status" -ne 0 ]; then
  echo "FAIL: scripts/bugs.sh check ${chosen[*]} ended with $status"
  exit 1
fi
for id in "${chosen[@]}" all; do
  binary="$(scripts/bugs.sh dir "$id")/zevfuzz"
  [ -x "$binary" ] || binary="$(scripts/bugs.sh dir "$id")/zevfuzz_store"
  if [ -z "$(tests/bugs/canary_marks.sh "$binary")" ]; then
    echo "FAIL: the build of $id ($binary) shows no canary: the shipped binaries' check proves nothing"
    exit 1
  fi
done
echo "checked ${chosen[*]}"

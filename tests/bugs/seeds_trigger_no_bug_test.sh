#!/usr/bin/env bash
# No seed triggers a planted bug: every seed of every target's corpus, run
# through the trigger build of every bug of the catalogue that is not retired
# (one build of them all: a trigger build takes each bug's fix once its canary
# has fired, so no bug hides another), fires no canary. A seed that fires one
# makes "time to trigger from the seeds" time the replay of the seeds rather
# than search; each is named with the bug it fires. The same replay of every
# bug's proof of concept through its own target fires that bug, so that a
# replay that could see no canary fails too. And each near miss of
# tests/bugs/near_misses/ (ZBnn_what.txt: a way to ZBnn's fault that the
# depth of the catalogue rules out, such as a fixture in place of a store the
# input makes) reaches ZBnn's canary and fires none.
# Usage: tests/bugs/seeds_trigger_no_bug_test.sh BUGS_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
export ZEV_BUGS_DIR="$1"
cd "$root"
source fuzz/targets/material.sh

need_confinement "and no planted bug runs unconfined"

build="$(scripts/bugs.sh build all --mode trigger --targets "${ZEV_FUZZ_TARGETS[*]}")" ||
  fail_now "the trigger build of every bug failed"
mapfile -t active < <(scripts/bugs.sh list)
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-seeds-bugs.XXXXXX")"
trap 'rm -rf -- "$work"' EXIT

# The canary lines of one run, as "BUG<TAB>FILE" for each input that fired a
# bug: libFuzzer names each file it runs ("Running: FILE") before its run.
fired_by() {
  awk '/^Running: / { input = $2; next }
       /^ZEV-BUG [^ ]+ triggered$/ && input != "" && !seen[$2 "\t" input]++ { print $2 "\t" input }' "$1"
}

# replay TARGET LOG FILE...: the files through TARGET of the trigger build, as
# libFuzzer replays a corpus, each once; fails unless every one ran.
replay() {
  local target="$1" log="$2" status=0 ran
  shift 2
  fuzz/confine.sh "$work" --ro "$root/fuzz" -- "$build/$target" -runs=1 -close_fd_mask=1 \
    "$@" >/dev/null 2>"$log" </dev/null || status=$?
  [ "$status" -eq 0 ] || {
    tail -n 20 "$log"
    fail "$target ended with status $status through the trigger build"
  }
  ran="$(grep -c '^Running: ' "$log" || true)"
  [ "$ran" -eq $# ] || fail "$target ran $ran of its $# inputs"
}

seeds_run=0
for target in "${ZEV_FUZZ_TARGETS[@]}"; do
  corpus="$root/$(zev_target_corpus "$target")"
  mapfile -t seeds < <(find "$corpus" -maxdepth 1 -type f | sort)
  [ ${#seeds[@]} -gt 0 ] || fail_now "no seeds in $corpus"
  replay "$target" "$work/$target.log" "${seeds[@]}"
  seeds_run=$((seeds_run + ${#seeds[@]}))
  while IFS=$'\t' read -r bug seed; do
    fail "$target: the seed ${seed##*/} triggers $bug"
  done < <(fired_by "$work/$target.log")

  # The positive control: each bug of this target, by its proof of concept.
  own=()
  pocs=()
  for id in "${active[@]}"; do
    [ "$(/usr/bin/python3 scripts/lab.py catalogue fuzz/bugs/catalogue.tsv field "$id" target)" = "$target" ] || continue
    own+=("$id")
    pocs+=("$root/fuzz/bugs/$id/$(/usr/bin/python3 scripts/lab.py catalogue fuzz/bugs/catalogue.tsv field "$id" poc)")
  done
  [ ${#pocs[@]} -gt 0 ] || continue
  replay "$target" "$work/$target-pocs.log" "${pocs[@]}"
  fired="$(fired_by "$work/$target-pocs.log")"
  for i in "${!own[@]}"; do
    grep -qxF "${own[$i]}"$'\t'"${pocs[$i]}" <<<"$fired" ||
      fail "$target: ${own[$i]}'s proof of concept fires no ${own[$i]} in this replay"
  done
done
# near_miss FILE: FILE through zevfuzz with a canary table of its own; prints
# the bug it names, its reached count and the bugs triggered.
near_miss() {
  local file="$1" bug table
  bug="$(basename "$file")"
  bug="${bug%%_*}"
  table="$work/table-$bug"
  ZEV_CANARY_TABLE="$table" fuzz/confine.sh "$work" --ro "$root/tests" -- "$build/zevfuzz" \
    -runs=1 -close_fd_mask=1 "$file" >/dev/null 2>&1 </dev/null || true
  PYTHONPATH="$root/scripts" /usr/bin/python3 - "$table" "$bug" "${active[@]}" <<'PYTHON'
import sys
from zevlab import counters
table, bug, bugs = sys.argv[1], sys.argv[2], sys.argv[3:]
counts = counters.read_canary(table, bugs)
reached = counts[bug][0] if bug in counts else 0
print(bug, reached, ",".join(counters.triggered(table, bugs)) or "-")
PYTHON
}

misses=0
for file in "$root"/tests/bugs/near_misses/*; do
  read -r bug reached fired < <(near_miss "$file")
  misses=$((misses + 1))
  [ "$reached" -gt 0 ] || fail "the near miss ${file##*/} never reaches $bug's canary"
  [ "$fired" = - ] || fail "the near miss ${file##*/} triggers $fired"
done
[ "$misses" -gt 0 ] || fail "no near misses in tests/bugs/near_misses"

finish "$misses near misses trigger nothing; $seeds_run seeds of ${#ZEV_FUZZ_TARGETS[@]} targets trigger none of ${#active[@]} bugs (${active[*]})"

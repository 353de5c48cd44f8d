#!/usr/bin/env bash
# Fuzzes the entry with AFL++ for a bounded time and plots its progress.
#
# Usage: scripts/afl.sh [--grammar] [SECONDS]      (default 300)
#
# With --grammar, afl-fuzz mutates with zevfuzz_grammar's mutator alone: the
# library fuzz/targets/afl_grammar_mutator.cpp makes of it (built plainly,
# preset plain, in build/plain), loaded through AFL_CUSTOM_MUTATOR_LIBRARY with
# AFL_CUSTOM_MUTATOR_ONLY=1, as zevfuzz_grammar's own mutations replace
# libFuzzer's.
#
# Builds zevfuzz with afl-clang-fast++ -fsanitize=fuzzer (AFL++'s libFuzzer
# driver, with ASan and UBSan; preset afl) in build/afl, then runs afl-fuzz on one core
# from fuzz/corpus with fuzz/zevfuzz.dict in a fresh run directory
# scratch/afl-<time>/:
#   work/      the directory the target starts in
#   findings/  afl-fuzz's output: queue, crashes, hangs, fuzzer_stats
#   plots/     afl-plot's index.html and PNG pictures of coverage over time
#   afl.log    afl-fuzz's own output when not on a terminal
# The fuzzer runs under fuzz/confine.sh, so with bubblewrap nothing outside the
# run directory can be written.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source fuzz/targets/material.sh
source scripts/lib.sh

grammar=0
if [ "${1:-}" = --grammar ]; then
  grammar=1
  shift
fi
seconds="${1:-300}"
if [ $# -gt 1 ] || ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [--grammar] [SECONDS]" >&2
  exit 2
fi

# Before anything is built or made, so that a missing corpus leaves nothing behind.
if [ ! -d fuzz/corpus ]; then
  echo "zev: no seed corpus in fuzz/corpus" >&2
  exit 1
fi

scripts/deps.sh build afl afl-plot

build="$root/build/afl"
# afl-clang-fast++ is clang++ underneath, so the project's Clang check holds.
cmake --preset afl >/dev/null
# The fuzz entry is harness, left out of the coverage map (fuzz/afl_denylist.txt,
# which the preset names); the list is read when a unit compiles, so every
# unit compiles afresh.
cmake --build --preset afl --target zevfuzz --clean-first -j"$(nproc)" >/dev/null
target="$build/zevfuzz"
mutator=()
if [ "$grammar" -eq 1 ]; then
  library="$(zev_afl_mutator)"
  mutator=(AFL_CUSTOM_MUTATOR_LIBRARY="$library" AFL_CUSTOM_MUTATOR_ONLY=1)
fi

run="$(zev_new_run afl)"
mkdir -p "$run/findings"
mkdir -p "$run/work"
# The dictionary and the input size bound of the libFuzzer options apply to
# AFL++ too.
options=(-i "$root/fuzz/corpus" -o "$run/findings" -V "$seconds")
while IFS= read -r flag; do
  case "$flag" in
  -dict=*) options+=(-x "${flag#-dict=}") ;;
  -max_len=*) options+=(-G "${flag#-max_len=}") ;;
  esac
done < <(zev_target_flags zevfuzz)

# Frequency scaling is not afl-fuzz's business on a shared machine; a core
# pattern that pipes to a crash reporter only slows crash detection down.
export AFL_SKIP_CPUFREQ=1
if [[ "$(cat /proc/sys/kernel/core_pattern 2>/dev/null)" == \|* ]]; then
  export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
fi

with=""
[ "$grammar" -eq 0 ] || with=" with zevfuzz_grammar's mutator"
echo "zev: AFL++$with for ${seconds} s in $run" >&2
status=0
if [ -t 1 ]; then
  env ${mutator[@]+"${mutator[@]}"} fuzz/confine.sh "$run/work" --rw "$run/findings" -- \
    afl-fuzz "${options[@]}" -- "$target" || status=$?
else
  env AFL_NO_UI=1 ${mutator[@]+"${mutator[@]}"} fuzz/confine.sh "$run/work" --rw "$run/findings" -- \
    afl-fuzz "${options[@]}" -- "$target" >"$run/afl.log" 2>&1 || status=$?
fi
stats="$run/findings/default/fuzzer_stats"
if [ "$status" -ne 0 ] || [ ! -f "$stats" ]; then
  echo "zev: afl-fuzz failed (status $status)" >&2
  [ -f "$run/afl.log" ] && tail -n 20 "$run/afl.log" >&2
  exit 1
fi

field() { sed -n "s/^$1 *: //p" "$stats"; }

# afl-fuzz records its first point of progress a minute into the run; a
# shorter run has too few points to draw.
plots="no plots: AFL++ records progress only after the first minute, run longer"
if afl-plot "$run/findings/default" "$run/plots" >"$run/afl-plot.log" 2>&1; then
  plots="$run/plots/index.html ($(cd "$run/plots" && echo *.png))"
fi

crashes=()
for kind in crashes hangs; do
  for file in "$run/findings/default/$kind"/id:*; do
    [ -e "$file" ] && crashes+=("$file")
  done
done

echo
echo "AFL++ summary"
echo "  run time       $(field run_time) s"
echo "  executions     $(field execs_done) ($(field execs_per_sec) per second)"
echo "  corpus         $(field corpus_count) inputs ($(field corpus_found) found in this run)"
echo "  edges          $(field edges_found) of $(field total_edges) ($(field bitmap_cvg) of the map)"
echo "  stability      $(field stability)"
echo "  crashes        $(field saved_crashes), hangs $(field saved_hangs)"
echo "  queue          $run/findings/default/queue"
echo "  plots          $plots"
if [ ${#crashes[@]} -gt 0 ]; then
  echo
  echo "Reproduce each in the run's working directory:"
  for file in "${crashes[@]}"; do
    printf '  fuzz/confine.sh %q -- %q %q\n' "$run/work" "$target" "$file"
  done
fi
echo
printf 'Coverage of what this run found: scripts/coverage.sh %q\n' "$run/findings/default/queue"

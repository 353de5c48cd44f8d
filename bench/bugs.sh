#!/usr/bin/env bash
# Time to bug: every configuration of the engine comparison (bench/engines.sh)
# and AFL++ with zevfuzz_grammar's mutator fuzz the trigger build of the tree
# with every planted bug of a catalogue at once (scripts/bugs.sh build all
# --mode trigger), in the manner of a ground-truth bug benchmark: N trials of
# T seconds each, from the seed corpus and from an empty one. In a trigger
# build a canary that fires records its bug and saves the input, and the
# program takes the bug's fix, so that no engine pays for crashes and the
# times measure search alone. Each bug is timed by its canary
# (fuzz/bugs/zev_canary.h) from the trial's start: when it was first reached
# and first triggered; it is detected when the input that triggered it first,
# replayed through the crash build of that bug alone, gets a report
# attributed to it.
#
# Usage: bench/bugs.sh [--seconds T] [--trials N] [--jobs J] [--out DIR]
#                      [--configs "C..."] [--starts "seeds empty"]
#                      [--catalogue FILE] [--without-bugs]
#   --seconds  fuzzing time of each trial (default 180)
#   --trials   trials per configuration and start (default 5)
#   --jobs     trials fuzzing at once (default 8; each takes about a core)
#   --out      results directory (default build/bugs-bench/results-<time>);
#              inside the tree only under build/
#   --configs  a subset of the configurations below, in their order
#   --starts   seeds, empty or both (default both)
#   --catalogue  the bugs (default fuzz/bugs/catalogue.tsv, patches beside
#              it as ID/ID.patch); ids of any form that ends in a number
#   --without-bugs  the same trials of the tree without any bug, built alike
#              (scripts/bugs.sh build none), for the engines' rates on it
# The defaults, 6 configurations x 2 starts x 5 trials x 180 s on 8 jobs,
# take about 23 minutes of fuzzing, and a few more to build and to replay.
#
# Configurations (trial n runs with seed n in each):
#   libfuzzer       zevfuzz, libFuzzer's own mutations, no dictionary
#   libfuzzer_dict  zevfuzz with fuzz/zevfuzz.dict
#   grammar         zevfuzz_grammar (its mutator; fuzz/zevfuzz.dict, which its
#                   options name, for the byte-level share)
#   aflpp_dict      zevfuzz built with afl-clang-fast++, afl-fuzz -x dict
#   aflpp_cmplog    the same with a CmpLog build (-c), no dictionary
#   aflpp_grammar   the AFL++ build with zevfuzz_grammar's mutator as a custom
#                   mutator library, alone (AFL_CUSTOM_MUTATOR_ONLY=1), -x dict
# "seeds" starts from fuzz/corpus (libFuzzer reads it beside its own corpus
# directory, afl-fuzz takes it as -i); "empty" from an empty corpus directory
# (libFuzzer) or a single line feed (afl-fuzz, which needs one input). Only
# the builds that the configurations chosen run are made.
#
# libFuzzer runs as one process for the trial (-max_total_time), AFL++ with
# -V; each trial runs confined (fuzz/confine.sh), its canary table and saved
# inputs in its own directory (ZEV_CANARY_TABLE, ZEV_CANARY_INPUTS), and is
# stopped 30 s past its time. Its outcome in trials.csv: ok; stalled, when it
# had to be stopped (or, for AFL++, its statistics went unwritten for the
# last 120 s); or the engine's exit status when not 0. Executions per second
# are over the trial's own wall time. The tables are read every minute while
# the trials run, for the progress lines, and at the end.
#
# The analysis (bench/bugs_report.py, Python with matplotlib and SciPy)
# writes to the results directory:
#   summary.md     per bug and configuration: reached and triggered in k of
#                  N trials, the median time to trigger (Kaplan-Meier,
#                  censored at T), detected in k of N; per configuration the
#                  bugs triggered per trial and a two-sided Mann-Whitney U test
#                  of them against plain libFuzzer; the trials that did not
#                  end well
#   bugs.png       bugs triggered over time, median and range per configuration
#   times.csv      every trial's time to reach, trigger and detect each bug
#   trials.csv     outcome, executions and rate of every trial
#   detections.csv every saved input replayed, with the bug its report names
# and the saved inputs themselves in inputs/TRIAL/ID.
{
# The whole script is one block that bash reads before it runs any of it: a
# run lasts half an hour, and an edit of this file meanwhile must not change it.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/lib.sh

usage() {
  sed -n '15,17p' "$0" | sed 's/^# //' >&2
  exit 2
}
all_configs=(libfuzzer libfuzzer_dict grammar aflpp_dict aflpp_cmplog aflpp_grammar)
seconds=180
trials=5
jobs=8
out=""
configs=("${all_configs[@]}")
starts=(seeds empty)
catalogue="$root/fuzz/bugs/catalogue.tsv"
planted=all
while [ $# -gt 0 ]; do
  if [ "$1" = --without-bugs ]; then
    planted=none
    shift
    continue
  fi
  [ $# -ge 2 ] || usage
  case "$1" in
  --seconds) seconds="$2" ;;
  --trials) trials="$2" ;;
  --jobs) jobs="$2" ;;
  --out) out="$2" ;;
  --configs) read -r -a configs <<<"$2" ;;
  --starts) read -r -a starts <<<"$2" ;;
  --catalogue) catalogue="$(realpath -e -- "$2")" || usage ;;
  *) usage ;;
  esac
  shift 2
done
for number in "$seconds" "$trials" "$jobs"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || usage
done
for config in "${configs[@]}"; do
  [[ " ${all_configs[*]} " == *" $config "* ]] || usage
done
for start in "${starts[@]}"; do
  case "$start" in seeds | empty) ;; *) usage ;; esac
done
runs() { [[ " ${configs[*]} " == *" $1"* ]]; }

out="${out:-$root/build/bugs-bench/results-$(date +%Y%m%d-%H%M%S)}"
out="$(zev_results_dir "$out")" || exit 2

scripts/deps.sh build afl confine python plots
zev_confinement_works || {
  echo "zev: bubblewrap cannot run here, and the planted bugs are fuzzed only confined" >&2
  exit 1
}
mkdir -p "$out/tables" "$out/inputs"
mapfile -t bugs < <(python3 scripts/bugs_catalogue.py "$catalogue" ids)
bugs_sh=(scripts/bugs.sh --catalogue "$catalogue")

if [ "$planted" = all ]; then
  echo "zev: building every bug at once in trigger builds, and each alone in a crash build" >&2
else
  echo "zev: building the tree without any bug, as the trigger builds are built" >&2
fi
libfuzzer_build="" afl_build="" cmplog_build="" mutator=""
runs libfuzzer || runs grammar &&
  libfuzzer_build="$("${bugs_sh[@]}" build "$planted" --mode trigger --targets "zevfuzz zevfuzz_grammar")"
runs aflpp_ && afl_build="$("${bugs_sh[@]}" build "$planted" --mode trigger --engine afl --targets zevfuzz)"
runs aflpp_cmplog &&
  cmplog_build="$("${bugs_sh[@]}" build "$planted" --mode trigger --engine afl-cmplog --targets zevfuzz)"
runs aflpp_grammar && mutator="$(zev_afl_mutator)"
# The crash builds that the saved inputs are replayed through, side by side.
builds=()
[ "$planted" = all ] || bugs=()
for bug in ${bugs[@]+"${bugs[@]}"}; do
  "${bugs_sh[@]}" build "$bug" --targets zevfuzz >/dev/null &
  builds+=($!)
done
for pid in ${builds[@]+"${builds[@]}"}; do
  wait "$pid" || {
    echo "zev: a crash build failed" >&2
    exit 1
  }
done

parent=/dev/shm
[ -d /dev/shm ] && [ -w /dev/shm ] || parent="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "$parent/zev-bugs-bench.XXXXXX")"
cleanup() {
  zev_stop_running
  rm -rf -- "$scratch"
}
trap cleanup EXIT

# The grace a trial has past its time before it is stopped and called
# stalled, and the silence of AFL++'s statistics that is called so too.
grace=30
silence=120

# trial_command CONFIG START NUMBER DIR: the engine's command line, into the
# array `command`.
trial_command() {
  local config="$1" start="$2" number="$3" dir="$4"
  case "$config" in
  libfuzzer | libfuzzer_dict | grammar)
    local target="$libfuzzer_build/zevfuzz"
    [ "$config" = grammar ] && target="$libfuzzer_build/zevfuzz_grammar"
    command=("$target" -max_total_time="$seconds" -seed="$number" -max_len=4096 -timeout=10
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
    [ "$config" = libfuzzer ] || command+=(-dict="$root/fuzz/zevfuzz.dict")
    command+=("$dir/corpus")
    if [ "$start" = seeds ]; then
      command+=("$root/fuzz/corpus")
    fi
    ;;
  aflpp_*)
    local input="$dir/in"
    if [ "$start" = seeds ]; then
      input="$root/fuzz/corpus"
    else
      printf '\n' >"$dir/in/line_feed"
    fi
    command=(env AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1
      AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_SKIP_CRASHES=1)
    [ "$config" = aflpp_grammar ] &&
      command+=(AFL_CUSTOM_MUTATOR_LIBRARY="$mutator" AFL_CUSTOM_MUTATOR_ONLY=1)
    command+=(afl-fuzz -i "$input" -o "$dir/corpus" -V "$seconds" -s "$number" -G 4096)
    case "$config" in
    aflpp_cmplog) command+=(-c "$cmplog_build/zevfuzz" -- "$afl_build/zevfuzz") ;;
    *) command+=(-x "$root/fuzz/zevfuzz.dict" -- "$afl_build/zevfuzz") ;;
    esac
    ;;
  esac
}

# One trial of CONFIG from START with seed NUMBER, in $scratch/CONFIG-START-NUMBER.
run_trial() {
  local config="$1" start="$2" number="$3"
  local dir="$scratch/$config-$start-$number" command
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/work" "$dir/in" "$dir/inputs"
  trial_command "$config" "$start" "$number" "$dir"
  : >"$dir/canary"
  date +%s%N >"$dir/start_ns"
  local status=0
  ZEV_CANARY_TABLE="$dir/canary" ZEV_CANARY_INPUTS="$dir/inputs" \
    timeout -k 10 $((seconds + grace)) \
    fuzz/confine.sh "$dir/work" --rw "$dir" -- "${command[@]}" >"$dir/fuzz.log" 2>&1 ||
    status=$?
  date +%s%N >"$dir/end_ns"
  echo "$status" >"$dir/status"
  cp "$dir/canary" "$out/tables/$config-$start-$number.bin"
  mkdir -p "$out/inputs/$config-$start-$number"
  cp -r "$dir/inputs/." "$out/inputs/$config-$start-$number/"
}

names=()
for ((n = 1; n <= trials; n++)); do
  for start in "${starts[@]}"; do
    for config in "${configs[@]}"; do names+=("$config-$start-$n"); done
  done
done
echo "zev: ${#names[@]} trials of $seconds s, $jobs at a time; scratch in $scratch" >&2
# The tables, read while the trials run.
(
  while sleep 60; do
    /usr/bin/python3 bench/bugs_report.py --progress "$scratch" --catalogue "$catalogue" || true
  done
) &
monitor=$!
for name in "${names[@]}"; do
  IFS=- read -r config start number <<<"$name"
  zev_start_bounded "$jobs" run_trial "$config" "$start" "$number"
done
zev_wait_running
kill "$monitor" 2>/dev/null || true
wait "$monitor" 2>/dev/null || true

echo "zev: replaying the saved inputs through the crash builds" >&2
# detect NAME: every input trial NAME saved, through the crash build of its
# bug alone; into detections.csv.NAME.
detect() {
  local file bug verdict attributed report
  for file in "$out/inputs/$1"/*; do
    [ -f "$file" ] || continue
    bug="$(basename "$file")"
    verdict="$(timeout 120 "${bugs_sh[@]}" run "$bug" "$file" --target zevfuzz 2>/dev/null ||
      printf 'unattributed\t-\t-\treplay failed')"
    IFS=$'\t' read -r attributed _ _ report <<<"$verdict"
    IFS=- read -r config start number <<<"$1"
    printf '%s,%s,%s,%s,%s,"%s"\n' "$config" "$start" "$number" "$bug" "$attributed" "${report//\"/\'}"
  done >"$out/detections.csv.$1"
}
for name in "${names[@]}"; do
  zev_start_bounded "$jobs" detect "$name"
done
zev_wait_running
{
  echo "config,start,trial,bug,attributed,report"
  for name in "${names[@]}"; do cat "$out/detections.csv.$name"; done
} >"$out/detections.csv"
rm -f "$out"/detections.csv.*

# trial_executions DIR CONFIG: the executions of a trial, as its engine counts
# them: AFL++'s statistics, libFuzzer's final statistics or else its last
# status line.
trial_executions() {
  if [[ "$2" == aflpp_* ]]; then
    sed -n 's/^execs_done *: //p' "$1/corpus/default/fuzzer_stats" 2>/dev/null || true
  else
    local runs
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$1/fuzz.log" | tail -n 1)"
    [ -n "$runs" ] || runs="$(grep -a -o '^#[0-9]*' "$1/fuzz.log" | tail -n 1 | tr -dc 0-9 || true)"
    echo "$runs"
  fi
}

# trial_outcome DIR CONFIG STATUS: ok, stalled or "exit N".
trial_outcome() {
  local dir="$1" config="$2" status="$3" stats="$1/corpus/default/fuzzer_stats"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo stalled
  elif [[ "$config" == aflpp_* ]] && [ -f "$stats" ] &&
    [ $(($(cat "$dir/end_ns") / 1000000000 - $(stat -c %Y "$stats"))) -gt "$silence" ]; then
    echo stalled
  elif [ "$status" -ne 0 ]; then
    echo "exit $status"
  else
    echo ok
  fi
}

echo "config,start,trial,outcome,start_ns,end_ns,executions,exec_per_second" >"$out/trials.csv"
for name in "${names[@]}"; do
  dir="$scratch/$name"
  IFS=- read -r config start number <<<"$name"
  start_ns="$(cat "$dir/start_ns")" end_ns="$(cat "$dir/end_ns")"
  executions="$(trial_executions "$dir" "$config")"
  rate=""
  [ -z "$executions" ] || rate=$((executions * 1000000000 / (end_ns - start_ns)))
  outcome="$(trial_outcome "$dir" "$config" "$(cat "$dir/status")")"
  echo "$config,$start,$number,$outcome,$start_ns,$end_ns,${executions:-},$rate" >>"$out/trials.csv"
  # A trial that did not end well keeps its log.
  if [ "$outcome" != ok ] || [ -z "$executions" ] || [ "$executions" = 0 ]; then
    echo "zev: $name: ${outcome}, ${executions:-no} executions; the end of its log:" >&2
    tail -n 5 "$dir/fuzz.log" | sed 's/^/  /' >&2
    mkdir -p "$out/logs" && cp "$dir/fuzz.log" "$out/logs/$name.log"
  fi
done
cp "$catalogue" "$out/catalogue.tsv"

# Debian's interpreter, which has the packages installed above.
/usr/bin/python3 bench/bugs_report.py "$out" --seconds "$seconds"
echo
echo "Results in $out: summary.md, bugs.png, times.csv, trials.csv, detections.csv, inputs/"
exit
}

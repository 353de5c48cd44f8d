#!/usr/bin/env bash
# Time to bug: every configuration of the engine comparison (bench/engines.sh)
# and AFL++ with zevfuzz_grammar's mutator fuzz the build of the tree with
# every planted bug of fuzz/bugs/ at once (scripts/bugs.sh build all), in
# the manner of a ground-truth bug benchmark: N trials of T seconds each,
# from the seed corpus and from an empty one, and each bug timed by its
# canary (fuzz/bugs/zev_canary.h) from the trial's start: when it was first
# reached, when first triggered, and when a crash the trial kept was first
# attributed to it.
#
# Usage: bench/bugs.sh [--seconds T] [--trials N] [--jobs J] [--out DIR]
#                      [--configs "C..."] [--starts "seeds empty"]
#                      [--replays N] [--keep-crashes]
#   --seconds  fuzzing time of each trial (default 180)
#   --trials   trials per configuration and start (default 5)
#   --jobs     trials fuzzing at once (default 8; each takes about a core)
#   --out      results directory (default build/bugs-bench/results-<time>);
#              inside the tree only under build/
#   --configs  a subset of the configurations below, in their order
#   --starts   seeds, empty or both (default both)
#   --replays  crashes replayed per trial at most (default 300)
#   --keep-crashes  the crashes every trial kept, into DIR/crashes/
# The defaults, 6 configurations x 2 starts x 5 trials x 180 s on 8 jobs,
# take about 23 minutes of fuzzing, and a few more to build and to replay
# the crashes.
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
# (libFuzzer) or a single line feed (afl-fuzz, which needs one input).
#
# Every trial keeps going after a crash: libFuzzer runs -fork=1 with
# -ignore_crashes, -ignore_timeouts and -ignore_ooms, AFL++ does so by itself
# (with its own default of no leak detection, so AFL++ never reports ZB04).
# Every trial runs confined (fuzz/confine.sh), its canary table in its own
# directory (ZEV_CANARY_TABLE); the tables are read every minute while the
# trials run, for the progress lines, and at the end. The crashes a trial
# kept (libFuzzer's artifacts, AFL++'s crashes/) are replayed, earliest first,
# through the libFuzzer build of all bugs, each attributed to the bug whose
# canary came last before its report, until every bug the trial triggered
# has one or --replays were replayed (bench/bugs_attribute.sh).
#
# The analysis (bench/bugs_report.py, Python with matplotlib and SciPy)
# writes to the results directory:
#   summary.md     per bug and configuration: reached and triggered in k of
#                  N trials, the median time to trigger (Kaplan-Meier,
#                  censored at T), crashes attributed; per configuration the
#                  bugs triggered per trial and a two-sided Mann-Whitney U test
#                  of them against plain libFuzzer
#   bugs.png       bugs triggered over time, median and range per configuration
#   times.csv      every trial's time to reach, trigger and detect each bug
#   trials.csv     status, executions and rate of every trial
#   crashes.csv    every replayed crash with its attribution
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/lib.sh

usage() {
  sed -n '11,13p' "$0" | sed 's/^# //' >&2
  exit 2
}
all_configs=(libfuzzer libfuzzer_dict grammar aflpp_dict aflpp_cmplog aflpp_grammar)
seconds=180
trials=5
jobs=8
out=""
configs=("${all_configs[@]}")
starts=(seeds empty)
replays=300
keep=""
while [ $# -gt 0 ]; do
  if [ "$1" = --keep-crashes ]; then
    keep=yes
    shift
    continue
  fi
  [ $# -ge 2 ] || usage
  case "$1" in
  --replays) replays="$2" ;;
  --seconds) seconds="$2" ;;
  --trials) trials="$2" ;;
  --jobs) jobs="$2" ;;
  --out) out="$2" ;;
  --configs) read -r -a configs <<<"$2" ;;
  --starts) read -r -a starts <<<"$2" ;;
  *) usage ;;
  esac
  shift 2
done
for number in "$seconds" "$trials" "$jobs" "$replays"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || usage
done
for config in "${configs[@]}"; do
  [[ " ${all_configs[*]} " == *" $config "* ]] || usage
done
for start in "${starts[@]}"; do
  case "$start" in seeds | empty) ;; *) usage ;; esac
done

out="${out:-$root/build/bugs-bench/results-$(date +%Y%m%d-%H%M%S)}"
out="$(zev_results_dir "$out")" || exit 2

scripts/deps.sh build afl confine python plots
zev_confinement_works || {
  echo "zev: bubblewrap cannot run here, and the planted bugs are fuzzed only confined" >&2
  exit 1
}
mkdir -p "$out/tables"
[ -z "$keep" ] || keep="$out/crashes"

echo "zev: building every bug at once for libFuzzer and AFL++, and the AFL++ mutator" >&2
libfuzzer_build="$(scripts/bugs.sh build all --targets "zevfuzz zevfuzz_grammar")"
afl_build="$(scripts/bugs.sh build all --engine afl --targets zevfuzz)"
cmplog_build="$(scripts/bugs.sh build all --engine afl-cmplog --targets zevfuzz)"
mutator="$(zev_afl_mutator)"

parent=/dev/shm
[ -d /dev/shm ] && [ -w /dev/shm ] || parent="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "$parent/zev-bugs-bench.XXXXXX")"
cleanup() {
  zev_stop_running
  rm -rf -- "$scratch"
}
trap cleanup EXIT

# One trial of CONFIG from START with seed NUMBER, in $scratch/CONFIG-START-NUMBER.
run_trial() {
  local config="$1" start="$2" number="$3"
  local dir="$scratch/$config-$start-$number"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/work" "$dir/in"
  local -a command
  case "$config" in
  libfuzzer | libfuzzer_dict | grammar)
    local target="$libfuzzer_build/zevfuzz"
    [ "$config" = grammar ] && target="$libfuzzer_build/zevfuzz_grammar"
    command=("$target" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
      -max_total_time="$seconds" -seed="$number" -max_len=4096 -timeout=10 -close_fd_mask=3
      -artifact_prefix="$dir/artifacts/")
    [ "$config" = libfuzzer ] || command+=(-dict="$root/fuzz/zevfuzz.dict")
    command+=("$dir/corpus")
    [ "$start" = seeds ] && command+=("$root/fuzz/corpus")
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
  : >"$dir/canary"
  date +%s%N >"$dir/start_ns"
  local status=0
  # A trial that outlives its time by a minute is stopped.
  ZEV_CANARY_TABLE="$dir/canary" timeout -k 10 $((seconds + 60)) \
    fuzz/confine.sh "$dir/work" --rw "$dir" -- "${command[@]}" >"$dir/fuzz.log" 2>&1 ||
    status=$?
  date +%s%N >"$dir/end_ns"
  echo "$status" >"$dir/status"
  cp "$dir/canary" "$out/tables/$config-$start-$number.bin"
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
    /usr/bin/python3 bench/bugs_report.py --progress "$scratch" || true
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

echo "zev: attributing the crashes the trials kept" >&2
# attribute NAME: trial NAME's crashes, through the libFuzzer build of all bugs
# (bench/bugs_attribute.sh); into crashes.csv.NAME.
attribute() {
  bench/bugs_attribute.sh "$scratch/$1" "$1" "$out/tables/$1.bin" "$replays" \
    >"$out/crashes.csv.$1"
  if [ -n "$keep" ]; then
    mkdir -p "$keep/$1"
    cp -r "$scratch/$1/artifacts" "$keep/$1/" 2>/dev/null || true
    cp -r "$scratch/$1/corpus/default/crashes" "$keep/$1/" 2>/dev/null || true
    cp "$scratch/$1/start_ns" "$scratch/$1/end_ns" "$keep/$1/"
  fi
}
for name in "${names[@]}"; do
  zev_start_bounded "$jobs" attribute "$name"
done
zev_wait_running
{
  echo "config,start,trial,seconds,crash,attributed,report"
  for name in "${names[@]}"; do cat "$out/crashes.csv.$name"; done
} >"$out/crashes.csv"
rm -f "$out"/crashes.csv.*

echo "config,start,trial,status,start_ns,end_ns,executions,exec_per_second" >"$out/trials.csv"
for name in "${names[@]}"; do
  dir="$scratch/$name"
  IFS=- read -r config start number <<<"$name"
  if [[ "$config" == aflpp_* ]]; then
    stats="$dir/corpus/default/fuzzer_stats"
    executions="$(sed -n 's/^execs_done *: //p' "$stats" 2>/dev/null || true)"
    rate="$(sed -n 's/^execs_per_sec *: //p' "$stats" 2>/dev/null || true)"
  else
    # Fork mode's status lines: "#N: cov: ... exec/s: E ..." with N the
    # executions of every job so far.
    executions="$(grep -a -o '^#[0-9]*: cov:' "$dir/fuzz.log" | tail -n 1 | tr -dc 0-9 || true)"
    rate=""
    [ -n "$executions" ] && rate="$(awk -v e="$executions" -v s="$seconds" 'BEGIN { printf "%.0f", e / s }')"
  fi
  echo "$config,$start,$number,$(cat "$dir/status"),$(cat "$dir/start_ns"),$(cat "$dir/end_ns"),${executions:-},${rate:-}" >>"$out/trials.csv"
  # A trial that fuzzed nothing says why in its log.
  if [ -z "$executions" ] || [ "$executions" = 0 ]; then
    echo "zev: $name executed nothing; the end of its log:" >&2
    tail -n 5 "$dir/fuzz.log" | sed 's/^/  /' >&2
    mkdir -p "$out/logs" && cp "$dir/fuzz.log" "$out/logs/$name.log"
  fi
done
cp fuzz/bugs/catalogue.tsv "$out/"

# Debian's interpreter, which has the packages installed above.
/usr/bin/python3 bench/bugs_report.py "$out" --seconds "$seconds"
echo
echo "Results in $out: summary.md, bugs.png, times.csv, trials.csv, crashes.csv"

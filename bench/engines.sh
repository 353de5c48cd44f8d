#!/usr/bin/env bash
# Fuzzing engines compared in the manner of a fuzzer benchmark: every
# configuration fuzzes from an empty corpus for a fixed time, several trials
# each, and every trial's inputs are measured through one and the same
# coverage build, so that the engines are judged by the lines of src/ that
# their inputs reach and not by their own counters.
#
# Usage: bench/engines.sh [--seconds N] [--trials N] [--jobs 1|2] [--out DIR]
#   --seconds  fuzzing time of each trial (default 60)
#   --trials   trials per configuration (default 5)
#   --jobs     trials fuzzing at once, at most 2 (default 2)
#   --out      results directory (default build/engines/results-<time>);
#              inside the tree only under build/
#
# Configurations (trial n runs with seed n in each):
#   libfuzzer         zevfuzz, libFuzzer's own mutations, no dictionary
#   libfuzzer_dict    zevfuzz with fuzz/zevfuzz.dict
#   grammar           zevfuzz_grammar (its mutator, and the dictionary its
#                     options name: fuzz/zevfuzz.dict)
#   aflpp_dict        zevfuzz built with afl-clang-fast++, afl-fuzz -x dict
#   aflpp_cmplog      the same with a CmpLog build (-c), no dictionary
# libFuzzer starts from an empty corpus directory, afl-fuzz (which needs one
# input) from a single line feed. Every fuzzing build has ASan and UBSan.
#
# Each trial runs confined (fuzz/confine.sh) in a fresh scratch directory; its
# corpus (libFuzzer's directory, AFL++'s queue) is snapshotted at 1, 2, 3, 5
# seconds and then every 5. The snapshots are measured cumulatively, as a
# benchmark counts every input a fuzzer ever kept: the inputs first seen in a
# snapshot are replayed once through the coverage build (scripts/coverage.sh
# makes it) and their profile merged into the trial's so far.
#
# The analysis (bench/engines_report.py, Python with matplotlib and SciPy)
# writes to the results directory:
#   coverage.png   line coverage over time: median and range per configuration
#   summary.md     final coverage, median [min, max]; time to 95% of the
#                  reachable lines; two-sided Mann-Whitney U against libfuzzer
#   samples.csv    every sample: configuration, trial, seconds, inputs, lines
# "Reachable" lines are those the seed corpus reaches (bench/README.md says
# what that leaves out); src/ whole is reported beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/lib.sh

usage() {
  echo "usage: $0 [--seconds N] [--trials N] [--jobs 1|2] [--out DIR]" >&2
  exit 2
}
seconds=60
trials=5
jobs=2
out=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
  --seconds) seconds="$2" ;;
  --trials) trials="$2" ;;
  --jobs) jobs="$2" ;;
  --out) out="$2" ;;
  *) usage ;;
  esac
  shift 2
done
for number in "$seconds" "$trials" "$jobs"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] || usage
done
[ "$jobs" -le 2 ] || usage

builds="$root/build/engines"
out="${out:-$builds/results-$(date +%Y%m%d-%H%M%S)}"
out="$(zev_results_dir "$out")" || exit 2
mkdir -p "$out"

llvm="$(zev_llvm_version)"
scripts/deps.sh build coverage afl python plots
scripts/deps.sh confine 2>/dev/null || true
cov="llvm-cov-$llvm"

echo "zev: building the fuzzing builds (presets fuzz, afl, afl-cmplog) and the coverage build" >&2
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target zevfuzz zevfuzz_grammar -j4 >/dev/null
# afl-clang-fast++ is clang++ underneath, so the project's Clang check holds.
# The presets' denylist keeps the harness and the digest out of AFL++'s map,
# as build.sh and scripts/afl.sh do; afl-cmplog adds AFL_LLVM_CMPLOG.
for variant in afl afl-cmplog; do
  cmake --preset "$variant" >/dev/null
  cmake --build --preset "$variant" --target zevfuzz -j4 >/dev/null
done
# The seeds' coverage, measured by the build of the preset coverage, which
# measures every trial too; its reports in build/engines/coverage.
ZEV_COVERAGE_DIR="$builds/coverage" scripts/coverage.sh fuzz/corpus >"$out/seeds.txt"
measurer="$root/build/coverage/zevfuzz"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zev-engines.XXXXXX")"
cleanup() {
  zev_stop_running
  rm -rf -- "$scratch"
}
trap cleanup EXIT

configs=(libfuzzer libfuzzer_dict grammar aflpp_dict aflpp_cmplog)
sample_times=(1 2 3)
for ((t = 5; t <= seconds; t += 5)); do sample_times+=("$t"); done
[ "${sample_times[-1]}" -eq "$seconds" ] || sample_times+=("$seconds")

# Hard links: a file that libFuzzer replaces later stays in the snapshot. A
# copy that meets a file just removed is taken again.
snapshot() {
  local corpus="$1" snap="$2" tries
  for ((tries = 0; tries < 5; tries++)); do
    cp -al "$corpus" "$snap" 2>/dev/null && return 0
    rm -rf -- "$snap"
    sleep 0.01
  done
  mkdir -p "$snap"
}

# One trial of CONFIG with seed NUMBER; snapshots in $scratch/CONFIG-NUMBER/snapshots/T.
run_trial() {
  local config="$1" number="$2"
  local dir="$scratch/$config-$number"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/snapshots" "$dir/work" "$dir/in"
  local command corpus="$dir/corpus"
  case "$config" in
  libfuzzer | libfuzzer_dict | grammar)
    local target=zevfuzz
    [ "$config" = grammar ] && target=zevfuzz_grammar
    command=("$root/build/fuzz/$target" -max_total_time="$seconds" -seed="$number" -max_len=4096
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
    [ "$config" = libfuzzer ] || command+=(-dict="$root/fuzz/zevfuzz.dict")
    command+=("$dir/corpus")
    ;;
  aflpp_*)
    mkdir -p "$dir/in"
    printf '\n' >"$dir/in/line_feed"
    command=(env AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
      AFL_SKIP_CRASHES=1 afl-fuzz -i "$dir/in" -o "$dir/corpus" -V "$seconds" -s "$number" -G 4096)
    if [ "$config" = aflpp_dict ]; then
      command+=(-x "$root/fuzz/zevfuzz.dict" -- "$root/build/afl/zevfuzz")
    else
      command+=(-c "$root/build/afl-cmplog/zevfuzz" -- "$root/build/afl/zevfuzz")
    fi
    corpus="$dir/corpus/default/queue"
    ;;
  esac
  local start now t
  start="$(date +%s%N)"
  fuzz/confine.sh "$dir/work" --rw "$dir/corpus" --rw "$dir/artifacts" --rw "$dir/in" -- \
    "${command[@]}" >"$dir/fuzz.log" 2>&1 &
  local pid=$!
  for t in "${sample_times[@]}"; do
    while now="$(date +%s%N)" && [ $(((now - start) / 1000000)) -lt $((t * 1000)) ] &&
      kill -0 "$pid" 2>/dev/null; do
      sleep 0.05
    done
    if [ -d "$corpus" ]; then
      snapshot "$corpus" "$dir/snapshots/$t"
    else
      mkdir -p "$dir/snapshots/$t"
    fi
  done
  local status=0
  wait "$pid" || status=$?
  echo "$status" >"$dir/status"
}

# Measures the snapshots of one trial cumulatively; writes, per snapshot T,
# covered/CONFIG-NUMBER-T.txt: the covered lines of src/ as file:line.
measure_trial() {
  local name="$1"
  local dir="$scratch/$name" m="$scratch/measure-$name"
  mkdir -p "$m/work" "$m/profiles" "$m/inputs"
  : >"$m/seen"
  local t
  for t in "${sample_times[@]}"; do
    local snap="$dir/snapshots/$t" new=()
    mapfile -d '' new < <(find "$snap" -maxdepth 1 -type f ! -name '.*' -printf '%f\0' | sort -z |
      comm -z -23 - <(tr '\n' '\0' <"$m/seen" | sort -z))
    if [ ${#new[@]} -gt 0 ]; then
      rm -f "$m/inputs"/*
      local file
      for file in "${new[@]}"; do
        ln "$snap/$file" "$m/inputs/$(printf '%06d' "$(wc -l <"$m/seen")")"
        printf '%s\n' "$file" >>"$m/seen"
      done
    elif [ "$t" = "${sample_times[0]}" ]; then
      : >"$m/inputs/empty" # libFuzzer's first input, when the corpus holds none
    fi
    if [ -n "$(ls -A "$m/inputs")" ]; then
      rm -f "$m/profiles"/*.profraw
      find "$m/inputs" -type f -print0 | sort -z |
        zev_replay "$measurer" "$m/work" "$m/profiles" --ro "$m/inputs" 2>>"$m/replay.log" || true
      local merged=("$m"/profiles/*.profraw)
      [ -f "$m/total.profdata" ] && merged+=("$m/total.profdata")
      zev_merge_profiles "$m/total.profdata" "${merged[@]}"
      rm -f "$m/inputs"/*
      "$cov" export "$measurer" -instr-profile="$m/total.profdata" -format=lcov "$root/src" \
        >"$m/lcov"
      /usr/bin/python3 scripts/coverage_lines.py --list covered "$m/lcov" >"$m/covered"
    fi
    cp "$m/covered" "$out/covered/$name-$t.txt"
    echo "$name,$t,$(wc -l <"$m/seen")" >>"$out/inputs.csv.$name"
  done
  rm -rf -- "$m"
}

echo "zev: $trials trials of $seconds s per configuration from an empty corpus, $jobs at a time;" \
  "scratch in $scratch" >&2
queue=()
for ((n = 1; n <= trials; n++)); do
  for config in "${configs[@]}"; do queue+=("$config $n"); done
done
for entry in "${queue[@]}"; do
  # shellcheck disable=SC2086 # two words: configuration and number
  zev_start_bounded "$jobs" run_trial $entry
done
zev_wait_running

echo "zev: measuring the snapshots" >&2
rm -rf "$out/covered" "$out"/inputs.csv.*
mkdir -p "$out/covered"
/usr/bin/python3 scripts/coverage_lines.py --list all "$builds/coverage/zevfuzz.lcov" \
  >"$out/lines.txt"
names=()
for config in "${configs[@]}"; do
  for ((n = 1; n <= trials; n++)); do names+=("$config-$n"); done
done
# Three trials measured at once; each merges its own profiles in order.
for name in "${names[@]}"; do
  zev_start_bounded 3 measure_trial "$name"
done
zev_wait_running

echo "config,trial,status,executions,exec_per_second" >"$out/trials.csv"
for name in "${names[@]}"; do
  dir="$scratch/$name"
  log="$dir/fuzz.log"
  if [[ "$name" == aflpp_* ]]; then
    stats="$dir/corpus/default/fuzzer_stats"
    executions="$(sed -n 's/^execs_done *: //p' "$stats" 2>/dev/null)"
    rate="$(sed -n 's/^execs_per_sec *: //p' "$stats" 2>/dev/null)"
  else
    executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  fi
  echo "${name%-*},${name##*-},$(cat "$dir/status"),${executions:-},${rate:-}" >>"$out/trials.csv"
  if [ -n "$(ls -A "$dir/artifacts")" ] || [ -n "$(ls -A "$dir/corpus/default/crashes" 2>/dev/null)" ]; then
    echo "zev: $name found something: see $dir (kept in $out/found/$name)" >&2
    mkdir -p "$out/found/$name"
    cp -r "$dir/artifacts" "$out/found/$name/" 2>/dev/null || true
    cp -r "$dir/corpus/default/crashes" "$out/found/$name/" 2>/dev/null || true
  fi
done
{
  echo "config,trial,seconds,inputs"
  for name in "${names[@]}"; do
    sed "s/^\([a-z_]*\)-\([0-9]*\),/\1,\2,/" "$out/inputs.csv.$name"
  done
} >"$out/inputs.csv"
rm -f "$out"/inputs.csv.*

# Debian's interpreter, which has the packages installed above.
/usr/bin/python3 bench/engines_report.py "$out" --seconds "$seconds"
echo
echo "Results in $out: coverage.png, summary.md, samples.csv, trials.csv, seeds.txt"

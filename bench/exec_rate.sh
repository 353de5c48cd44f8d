#!/usr/bin/env bash
# Executions per second of the fuzz targets: `TARGET -runs=N`, one process
# each, with a fixed seed so that every configuration executes the same
# inputs, confined (fuzz/confine.sh) with its starting directory writable:
# the inputs choose file names.
#
# Usage: bench/exec_rate.sh [--baseline [NAME=]ZEVFUZZ]... [ROUNDS [RUNS]]
#        bench/exec_rate.sh --targets [ROUNDS [RUNS]]
#        (ROUNDS 5 and RUNS 30000 unless given)
#        bench/exec_rate.sh --campaign [SECONDS [JOBS]] (120 s and 2 jobs)
#
# Without --targets, zevfuzz from fuzz/corpus with fuzz/zevfuzz.dict, started
# in a directory on the disk (as OSS-Fuzz's runner starts it, in $OUT) and in
# one on tmpfs, each a fresh layout of the fixtures (fuzz/layout.sh: the
# targets carry their own, but a baseline from before they did needs it):
#
#   shipped/disk    build/fuzz/zevfuzz, started in a directory on the disk
#   shipped/tmpfs   the same, started in a directory in /dev/shm
#   NAME/...        the same two for another build of the target, given with
#                   --baseline [NAME=]ZEVFUZZ (an earlier revision, say; NAME
#                   defaults to baseline), side by side; the option may be
#                   given more than once
#
# With --targets, every fuzz target (fuzz/targets/material.sh) from its own
# seeds with its own options, started in a directory in /dev/shm, as
# scripts/fuzz.sh starts them.
#
# With --campaign, the main job against fuzzing without restarts, per target
# from its own seeds with its own options, for SECONDS, side by side (so
# 3 x JOBS cores at once):
#
#   processes    JOBS processes of TARGET -max_total_time=SECONDS, each over
#                a corpus directory of its own, none reading another's
#   fuzz.sh      scripts/fuzz.sh TARGET SECONDS JOBS
#   fork         TARGET -fork=JOBS, libFuzzer's fork mode
#
# each figure the executions as libFuzzer counts them (the replays of the
# corpus at start included: "Done N runs" of each process, fork mode's last
# status line, fuzz.sh's summary) per core-second of the configuration's own
# wall time, with its ratio to `processes`.
#
# The targets are built with the preset fuzz. The configurations take turns
# round after round, so that a machine whose speed drifts slows them alike;
# each figure is the runs divided by the wall time of the whole process
# (libFuzzer's own figure is rounded to whole seconds), and the medians over
# the rounds are printed, with the median over the rounds of each round's
# ratio to the first configuration (a ratio formed within a round, as the
# machine's speed drifts between rounds).
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/targets/material.sh
source scripts/lib.sh
root="$PWD"

usage() {
  echo "usage: $0 [--baseline [NAME=]ZEVFUZZ]... [ROUNDS [RUNS]]" >&2
  echo "       $0 --targets [ROUNDS [RUNS]]" >&2
  echo "       $0 --campaign [SECONDS [JOBS]]" >&2
  exit 2
}

targets=0
campaign=0
baselines=()
while [ $# -gt 0 ]; do
  case "$1" in
  --baseline)
    [ $# -ge 2 ] || usage
    name=baseline
    path="$2"
    if [[ "$path" == *=* ]]; then
      name="${path%%=*}"
      path="${path#*=}"
    fi
    path="$(realpath -e -- "$path" 2>/dev/null)" && [ -x "$path" ] || {
      echo "exec_rate: no fuzz target at $2" >&2
      exit 2
    }
    baselines+=("$name" "$path")
    shift 2
    ;;
  --targets)
    targets=1
    shift
    ;;
  --campaign)
    campaign=1
    shift
    ;;
  -*) usage ;;
  *) break ;;
  esac
done
rounds="${1:-5}"
runs="${2:-30000}"
if [ "$campaign" -eq 1 ]; then
  rounds="${1:-120}" # the seconds
  runs="${2:-2}"     # the jobs
fi
if [ $# -gt 2 ] || ! [[ "$rounds" =~ ^[1-9][0-9]*$ && "$runs" =~ ^[1-9][0-9]*$ ]]; then
  usage
fi
# The baselines are builds of zevfuzz, measured beside the shipped one.
[ "$targets" -eq 0 ] || [ ${#baselines[@]} -eq 0 ] || usage
[ "$campaign" -eq 0 ] || { [ "$targets" -eq 0 ] && [ ${#baselines[@]} -eq 0 ]; } || usage

# campaign_processes TARGET SECONDS JOBS DIR: JOBS processes over corpora of
# their own in DIR; prints their executions.
campaign_processes() {
  local target="$1" seconds="$2" jobs="$3" dir="$4" job flags total=0
  mapfile -t flags < <(zev_target_flags "$(basename "$target")")
  for ((job = 1; job <= jobs; job++)); do
    mkdir -p "$dir/work-$job" "$dir/corpus-$job"
    fuzz/confine.sh "$dir/work-$job" --rw "$dir/corpus-$job" -- "$target" -max_total_time="$seconds" \
      "${flags[@]}" "$dir/corpus-$job" "$root/$(zev_target_corpus "$(basename "$target")")" \
      >/dev/null 2>"$dir/log-$job" &
  done
  wait
  for ((job = 1; job <= jobs; job++)); do
    total=$((total + $(sed -n 's/^Done \([0-9]*\) runs in .*/\1/p' "$dir/log-$job" | tail -n 1)))
  done
  echo "$total"
}

# campaign_fork TARGET SECONDS JOBS DIR: fork mode with JOBS jobs; prints its
# executions, those of its last status line.
campaign_fork() {
  local target="$1" seconds="$2" jobs="$3" dir="$4" flags
  mapfile -t flags < <(zev_target_flags "$(basename "$target")")
  mkdir -p "$dir/work" "$dir/corpus"
  fuzz/confine.sh "$dir/work" --rw "$dir/corpus" -- "$target" -fork="$jobs" -max_total_time="$seconds" \
    "${flags[@]}" "$dir/corpus" "$root/$(zev_target_corpus "$(basename "$target")")" \
    >/dev/null 2>"$dir/log" || true
  grep -a -o '^#[0-9]*: cov:' "$dir/log" | tail -n 1 | tr -dc 0-9
}

# campaign_main TARGET SECONDS JOBS DIR: scripts/fuzz.sh; prints its
# executions, those of its summary.
campaign_main() {
  bash scripts/fuzz.sh "$(basename "$1")" "$2" "$3" >"$4/summary" 2>&1 || true
  sed -n 's/^  executions *\([0-9]*\) .*/\1/p' "$4/summary"
}

# timed CONFIG COMMAND...: COMMAND's executions per core-second of its wall
# time, into $shm/CONFIG.rate.
timed() {
  local config="$1" start executions
  shift
  mkdir -p "$shm/$config"
  start="$(date +%s%N)"
  executions="$("$@" "$shm/$config")"
  echo $((${executions:-0} * 1000000000 / (jobs * ($(date +%s%N) - start)))) >"$shm/$config.rate"
}

if [ "$campaign" -eq 1 ]; then
  seconds="$rounds" jobs="$runs"
  scripts/deps.sh build confine >/dev/null
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target "${ZEV_FUZZ_TARGETS[@]}" -j"$(nproc)" >/dev/null
  shm="$(mktemp -d /dev/shm/zev-exec-rate-XXXXXX)"
  trap 'rm -rf "$shm"' EXIT
  echo "TARGET for $seconds s with $jobs jobs, side by side; executions per core-second"
  printf '  %-16s %10s %10s %10s %10s %10s\n' target processes fuzz.sh fork fuzz.sh/p fork/p
  for name in "${ZEV_FUZZ_TARGETS[@]}"; do
    target="$root/build/fuzz/$name"
    rm -rf "${shm:?}"/*
    timed processes campaign_processes "$target" "$seconds" "$jobs" &
    timed main campaign_main "$target" "$seconds" "$jobs" &
    timed fork campaign_fork "$target" "$seconds" "$jobs" &
    wait
    p="$(cat "$shm/processes.rate")" main="$(cat "$shm/main.rate")" fork="$(cat "$shm/fork.rate")"
    printf '  %-16s %10d %10d %10d %10s %10s\n' "$name" "$p" "$main" "$fork" \
      "$(zev_ratio "$main" "$p")" "$(zev_ratio "$fork" "$p")"
  done
  exit 0
fi

scripts/deps.sh build confine python >/dev/null
[ -d /dev/shm ] && [ -w /dev/shm ] || {
  echo "exec_rate: /dev/shm is not writable here" >&2
  exit 1
}

# The configurations by name, in order, and for each its target, its base
# directory and how it starts: "layout" (fuzz/corpus, the dictionary and a
# layout of the fixtures) or "options" (the target's own seeds and options).
# Arrays, not words, so that paths may hold blanks.
configs=()
declare -A target_of base_of how_of
add_config() {
  configs+=("$1")
  target_of[$1]="$2"
  base_of[$1]="$3"
  how_of[$1]="$4"
}
cmake --preset fuzz >/dev/null
if [ "$targets" -eq 1 ]; then
  cmake --build --preset fuzz --target "${ZEV_FUZZ_TARGETS[@]}" -j4 >/dev/null
  shm="$(mktemp -d /dev/shm/zev-exec-rate-XXXXXX)"
  trap 'rm -rf "$shm"' EXIT
  for target in "${ZEV_FUZZ_TARGETS[@]}"; do
    add_config "$target" "$root/build/fuzz/$target" "$shm" options
  done
else
  # zevfuzz_layout: the layout the runs that start in one are given.
  cmake --build --preset fuzz --target zevfuzz zevfuzz_layout -j"$(nproc)" >/dev/null
  export ZEV_LAYOUT="$root/build/fuzz/zevfuzz_layout"
  disk="$(mktemp -d "$root/build/exec-rate-XXXXXX")"
  shm="$(mktemp -d /dev/shm/zev-exec-rate-XXXXXX)"
  trap 'rm -rf "$disk" "$shm"' EXIT
  for ((i = 0; i < ${#baselines[@]}; i += 2)); do
    add_config "${baselines[i]}/disk" "${baselines[i + 1]}" "$disk" layout
    add_config "${baselines[i]}/tmpfs" "${baselines[i + 1]}" "$shm" layout
  done
  add_config shipped/disk "$root/build/fuzz/zevfuzz" "$disk" layout
  add_config shipped/tmpfs "$root/build/fuzz/zevfuzz" "$shm" layout
fi
declare -A rates

# run_once TARGET BASE HOW: one run from a fresh copy of the seeds, as the
# configuration starts; prints its executions per second. A run that fails
# ends the benchmark: its figure would be no rate.
run_once() {
  local target="$1" base="$2" how="$3" flags=()
  rm -rf "$base/work" "$base/corpus"
  if [ "$how" = layout ]; then
    fuzz/layout.sh "$base/work"
    cp -r fuzz/corpus "$base/corpus"
    flags=(-close_fd_mask=3 -dict="$root/fuzz/zevfuzz.dict" -max_len=4096)
  else
    mkdir -p "$base/work"
    cp -r "$(zev_target_corpus "$(basename "$target")")" "$base/corpus"
    mapfile -t flags < <(zev_target_flags "$(basename "$target")")
  fi
  local start end
  start="$(date +%s%N)"
  if ! fuzz/confine.sh "$base/work" --rw "$base/corpus" -- "$target" -runs="$runs" -seed=1 \
    "${flags[@]}" "$base/corpus" >/dev/null 2>"$base/log"; then
    echo "exec_rate: $target failed; the end of its log:" >&2
    tail -n 5 "$base/log" >&2
    return 1
  fi
  end="$(date +%s%N)"
  echo $((runs * 1000000000 / (end - start)))
}

for ((round = 1; round <= rounds; round++)); do
  for name in "${configs[@]}"; do
    rate="$(run_once "${target_of[$name]}" "${base_of[$name]}" "${how_of[$name]}")" || exit 1
    rates[$name]+="$rate "
  done
  echo "round $round of $rounds done" >&2
done

first="${configs[0]}"
if [ "$targets" -eq 1 ]; then
  echo "TARGET -runs=$runs from its seeds, $rounds rounds; median executions per second"
else
  echo "zevfuzz -runs=$runs from fuzz/corpus, $rounds rounds; median executions per second"
fi
for name in "${configs[@]}"; do
  rate="$(zev_median <<<"${rates[$name]}")"
  ratio="$(python3 -c 'import statistics, sys
a, b = sys.argv[1].split(), sys.argv[2].split()
print(f"{statistics.median(int(x) / int(y) for x, y in zip(a, b)):.2f}")' "${rates[$name]}" "${rates[$first]}")"
  printf '  %-16s %7d  (%sx of %s, median of the rounds'"'"' ratios; rounds: %s)\n' "$name" "$rate" \
    "$ratio" "$first" "${rates[$name]}"
done

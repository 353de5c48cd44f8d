#!/usr/bin/env bash
# Executions per second of `zevfuzz -runs=N` from the seed corpus, for where
# the entry puts its temporary file and where the sessions' working directory
# (their saved store files) lives:
#
#   tmp/disk   temporary file in /tmp, working directory on the disk
#   shm/disk   temporary file in /dev/shm (as shipped), working directory on the disk
#   shm/shm    temporary file in /dev/shm, working directory in /dev/shm (as
#              scripts/fuzz.sh runs it)
#
# The configurations take turns round after round, so that a machine whose
# speed drifts slows them alike; each figure is the runs divided by the wall
# time of the whole process (libFuzzer's own figure is rounded to whole
# seconds), and the medians over the rounds are printed with their ratios to
# tmp/disk.
#
# Usage: bench/exec_rate.sh [ROUNDS [RUNS]]     (defaults 5 and 30000)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
rounds="${1:-5}"
runs="${2:-30000}"

scripts/deps.sh >/dev/null
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target zevfuzz -j"$(nproc)" >/dev/null
# The same build but for the entry's temporary directory.
cmake -S . -B build/exec-rate-tmp -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEV_SANITIZE=ON -DZEV_FUZZER=ON -DZEV_TESTS=OFF \
  '-DCMAKE_CXX_FLAGS=-DZEV_TEMPORARY_DIRECTORY=\"/tmp\"' >/dev/null
cmake --build build/exec-rate-tmp --target zevfuzz -j"$(nproc)" >/dev/null

[ -d /dev/shm ] && [ -w /dev/shm ] || {
  echo "exec_rate: /dev/shm is not writable here" >&2
  exit 1
}
disk="$(mktemp -d "$root/build/exec-rate-XXXXXX")"
shm="$(mktemp -d /dev/shm/zev-exec-rate-XXXXXX)"
trap 'rm -rf "$disk" "$shm"' EXIT

configs=("tmp/disk build/exec-rate-tmp/zevfuzz $disk"
  "shm/disk build/fuzz/zevfuzz $disk"
  "shm/shm build/fuzz/zevfuzz $shm")
declare -A rates

# One run from a fresh copy of the seeds and a fresh layout, with a fixed seed
# so that every configuration executes the same inputs.
run_once() { # target, base directory
  local target="$1" base="$2"
  rm -rf "$base/work" "$base/corpus"
  fuzz/layout.sh "$base/work"
  cp -r fuzz/corpus "$base/corpus"
  local start end
  start="$(date +%s%N)"
  (cd "$base/work" && "$root/$target" -runs="$runs" -seed=1 -close_fd_mask=3 \
    -dict="$root/fuzz/zevfuzz.dict" -max_len=4096 "$base/corpus" >/dev/null 2>&1)
  end="$(date +%s%N)"
  echo $((runs * 1000000000 / (end - start)))
}

for ((round = 1; round <= rounds; round++)); do
  for config in "${configs[@]}"; do
    read -r name target base <<<"$config"
    rates[$name]+="$(run_once "$target" "$base") "
  done
  echo "round $round of $rounds done" >&2
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
baseline="$(median <<<"${rates[tmp/disk]}")"
echo "zevfuzz -runs=$runs from fuzz/corpus, $rounds rounds; median executions per second"
for config in "${configs[@]}"; do
  read -r name _ _ <<<"$config"
  rate="$(median <<<"${rates[$name]}")"
  awk -v n="$name" -v r="$rate" -v b="$baseline" -v all="${rates[$name]}" \
    'BEGIN { printf "  %-9s %7d  (%.2fx of tmp/disk; rounds: %s)\n", n, r, r / b, all }'
done

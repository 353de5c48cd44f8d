#!/usr/bin/env bash
# Executions per second of `zevfuzz -runs=N` from the seed corpus, started in
# a directory on the disk (as OSS-Fuzz's runner starts it, in $OUT) and in one
# on tmpfs:
#
#   shipped/disk    build/fuzz/zevfuzz, started in a directory on the disk
#   shipped/tmpfs   the same, started in a directory in /dev/shm
#   NAME/...        the same two for another build of the target, given with
#                   --baseline [NAME=]ZEVFUZZ (an earlier revision, say; NAME
#                   defaults to baseline), side by side; the option may be
#                   given more than once
#
# Each run is confined (fuzz/confine.sh) with its starting directory writable:
# the inputs choose file names. The configurations take turns round after
# round, so that a machine whose speed drifts slows them alike; each figure is
# the runs divided by the wall time of the whole process (libFuzzer's own
# figure is rounded to whole seconds), and the medians over the rounds are
# printed, with the median over the rounds of each round's ratio to the first
# configuration (a ratio formed within a round, as the machine's speed
# drifts between rounds).
#
# Usage: bench/exec_rate.sh [--baseline [NAME=]ZEVFUZZ]... [ROUNDS [RUNS]]   (defaults 5 and 30000)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root="$PWD"
baselines=()
while [ "${1:-}" = "--baseline" ]; do
  [ $# -ge 2 ] || { echo "usage: $0 [--baseline [NAME=]ZEVFUZZ]... [ROUNDS [RUNS]]" >&2; exit 2; }
  name=baseline
  path="$2"
  if [[ "$path" == *=* ]]; then
    name="${path%%=*}"
    path="${path#*=}"
  fi
  baselines+=("$name $(cd "$(dirname "$path")" && pwd)/$(basename "$path")")
  shift 2
done
rounds="${1:-5}"
runs="${2:-30000}"

scripts/deps.sh bubblewrap python3 >/dev/null
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target zevfuzz -j"$(nproc)" >/dev/null

[ -d /dev/shm ] && [ -w /dev/shm ] || {
  echo "exec_rate: /dev/shm is not writable here" >&2
  exit 1
}
disk="$(mktemp -d "$root/build/exec-rate-XXXXXX")"
shm="$(mktemp -d /dev/shm/zev-exec-rate-XXXXXX)"
trap 'rm -rf "$disk" "$shm"' EXIT

configs=()
for entry in ${baselines[@]+"${baselines[@]}"}; do
  read -r name path <<<"$entry"
  configs+=("$name/disk $path $disk" "$name/tmpfs $path $shm")
done
configs+=("shipped/disk $root/build/fuzz/zevfuzz $disk" "shipped/tmpfs $root/build/fuzz/zevfuzz $shm")
declare -A rates

# One run from a fresh copy of the seeds and a fresh layout (which an entry
# without fixtures of its own needs), with a fixed seed so that every
# configuration executes the same inputs.
run_once() { # target, base directory
  local target="$1" base="$2"
  rm -rf "$base/work" "$base/corpus"
  fuzz/layout.sh "$base/work"
  cp -r fuzz/corpus "$base/corpus"
  local start end
  start="$(date +%s%N)"
  fuzz/confine.sh "$base/work" --rw "$base/corpus" -- "$target" -runs="$runs" -seed=1 \
    -close_fd_mask=3 -dict="$root/fuzz/zevfuzz.dict" -max_len=4096 "$base/corpus" >/dev/null 2>&1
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

read -r first _ _ <<<"${configs[0]}"
echo "zevfuzz -runs=$runs from fuzz/corpus, $rounds rounds; median executions per second"
for config in "${configs[@]}"; do
  read -r name _ _ <<<"$config"
  rate="$(zev_median <<<"${rates[$name]}")"
  ratio="$(python3 -c 'import statistics, sys
a, b = sys.argv[1].split(), sys.argv[2].split()
print(f"{statistics.median(int(x) / int(y) for x, y in zip(a, b)):.2f}")' "${rates[$name]}" "${rates[$first]}")"
  printf '  %-15s %7d  (%sx of %s, median of the rounds'"'"' ratios; rounds: %s)\n' "$name" "$rate" \
    "$ratio" "$first" "${rates[$name]}"
done

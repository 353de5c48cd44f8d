#!/usr/bin/env bash
# Executions per second of every fuzz target, `TARGET -runs=N` from its own
# seeds with its own options (fuzz/targets/material.sh), one process each.
# The targets take turns round after round, so that a machine whose speed
# drifts slows them alike; each figure is the runs divided by the wall time of
# the whole process, and the median over the rounds is printed.
#
# Usage: bench/target_rates.sh [ROUNDS [RUNS]]   (defaults 5 and 30000)
# Runs confined (fuzz/confine.sh), started in a directory in /dev/shm, as
# scripts/fuzz.sh starts them.
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/targets/material.sh
source scripts/lib.sh
rounds="${1:-5}"
runs="${2:-30000}"
if ! [[ "$rounds" =~ ^[1-9][0-9]*$ && "$runs" =~ ^[1-9][0-9]*$ ]] || [ $# -gt 2 ]; then
  echo "usage: $0 [ROUNDS [RUNS]]" >&2
  exit 2
fi

scripts/deps.sh bubblewrap python3 >/dev/null
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${ZEV_FUZZ_TARGETS[@]}" -j4 >/dev/null

base="$(mktemp -d /dev/shm/zev-target-rates-XXXXXX)"
trap 'rm -rf "$base"' EXIT
declare -A rates

run_once() { # target
  local target="$1" flags=()
  rm -rf "$base/work" "$base/corpus"
  mkdir -p "$base/work"
  cp -r "$(zev_target_corpus "$target")" "$base/corpus"
  mapfile -t flags < <(zev_target_flags "$target")
  local start end
  start="$(date +%s%N)"
  fuzz/confine.sh "$base/work" --rw "$base/corpus" -- "build/fuzz/$target" -runs="$runs" -seed=1 \
    "${flags[@]}" "$base/corpus" >/dev/null 2>&1
  end="$(date +%s%N)"
  echo $((runs * 1000000000 / (end - start)))
}

for ((round = 1; round <= rounds; round++)); do
  for target in "${ZEV_FUZZ_TARGETS[@]}"; do
    rates[$target]+="$(run_once "$target") "
  done
  echo "round $round of $rounds done" >&2
done

echo "TARGET -runs=$runs from its seeds, $rounds rounds; median executions per second"
for target in "${ZEV_FUZZ_TARGETS[@]}"; do
  printf '  %-16s %7d  (rounds: %s)\n' "$target" "$(zev_median <<<"${rates[$target]}")" "${rates[$target]}"
done

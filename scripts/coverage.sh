#!/usr/bin/env bash
# Measures the source coverage of src/ that a corpus reaches through a fuzz
# target, with clang's source-based coverage.
#
# Usage: scripts/coverage.sh [--target TARGET] [CORPUS_DIR]
#   TARGET      zevfuzz (the default), zevfuzz_grammar or zevfuzz_store
#   CORPUS_DIR  default the target's seeds (fuzz/targets/material.sh)
#
# CORPUS_DIR may be any directory of inputs, searched recursively, hidden
# entries skipped: the seeds, a libFuzzer corpus, or an AFL++ queue
# (scratch/afl-*/findings/default/queue). Each input runs once, in order of
# name, through the entry (in its private directory with the fixtures),
# confined by fuzz/confine.sh. The target is built with the preset coverage
# (clang's source-based coverage, no sanitizers) in build/coverage. Writes,
# in build/coverage (or $ZEV_COVERAGE_DIR):
#   html/index.html  the annotated sources, with line, region and branch counts
#   uncovered.txt    every line of src/ that no input reached, each with the
#                    class its "no-input" mark in the source gives it
#                    ([alloc], [random], [system], [runner], [unconfined],
#                    [dead]; [] for code that an input can reach)
# and prints the per-file summary (lines, functions, branches) and the line
# coverage of src/ whole, without the allocation and random-device failure
# paths, and without every path no input can reach (scripts/coverage_lines.py).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source fuzz/targets/material.sh
source scripts/lib.sh

name=zevfuzz
if [ $# -ge 2 ] && [ "$1" = --target ]; then
  name="$2"
  shift 2
fi
if [ $# -gt 1 ] || [[ "${1:-}" == -* ]] || ! zev_is_target "$name"; then
  echo "usage: $0 [--target TARGET] [CORPUS_DIR]" >&2
  exit 2
fi
corpus="${1:-$(zev_target_corpus "$name")}"
if [ ! -d "$corpus" ]; then
  echo "zev: no such corpus directory: $corpus" >&2
  exit 2
fi
corpus="$(cd "$corpus" && pwd -P)"

# The profile format belongs to one LLVM release: the tools must match clang.
llvm="$(zev_llvm_version)"
scripts/deps.sh build coverage python
cov="llvm-cov-$llvm"

cmake --preset coverage >/dev/null
cmake --build --preset coverage --target "$name" -j4 >/dev/null
target="$root/build/coverage/$name"
# What the measure writes: beside the build, unless asked elsewhere.
reports="${ZEV_COVERAGE_DIR:-$root/build/coverage}"
mkdir -p "$reports"
reports="$(cd "$reports" && pwd -P)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zev-coverage.XXXXXX")"
trap 'rm -rf -- "$scratch"' EXIT
mkdir "$scratch/work" "$scratch/profiles"

mapfile -d '' inputs < <(find "$corpus" -name '.*' -prune -o -type f -print0 | sort -z)
if [ ${#inputs[@]} -eq 0 ]; then
  echo "zev: no inputs in $corpus" >&2
  exit 1
fi

if ! printf '%s\0' "${inputs[@]}" |
  zev_replay "$target" "$scratch/work" "$scratch/profiles" --ro "$corpus" 2>"$scratch/replay.log"; then
  grep -v -e '^Running: ' -e '^Executed ' "$scratch/replay.log" | tail -n 30 >&2
  echo "zev: an input crashed the target; fix it (or remove it) and measure again" >&2
  exit 1
fi

zev_merge_profiles "$reports/$name.profdata" "$scratch"/profiles/*.profraw
show=("$target" -instr-profile="$reports/$name.profdata" -Xdemangler=c++filt)

rm -rf "$reports/html"
"$cov" show "${show[@]}" -format=html -output-dir="$reports/html" \
  -show-line-counts-or-regions -show-branches=count -show-expansions "$root/src"

"$cov" export "$target" -instr-profile="$reports/$name.profdata" -format=lcov "$root/src" \
  >"$reports/$name.lcov"
# Every line with a count of zero, as file:line: [class] text, for reading the
# gaps without a browser; and the three line figures.
figures="$(python3 scripts/coverage_lines.py "$reports/$name.lcov" "$reports/uncovered.txt")"

echo "Coverage of src/ by ${#inputs[@]} inputs from $corpus through $name"
# llvm-cov's own table is too wide for a screen: lines, functions and
# branches, as covered/total and per cent.
"$cov" export "$target" -instr-profile="$reports/$name.profdata" -summary-only "$root/src" \
  >"$reports/$name.summary.json"
python3 scripts/coverage_lines.py --files "$reports/$name.summary.json"
echo
echo "$figures"
echo
echo "HTML report     $reports/html/index.html"
echo "Uncovered lines $reports/uncovered.txt ($(wc -l <"$reports/uncovered.txt") lines," \
  "$(grep -c ': \[\] ' "$reports/uncovered.txt" || true) of them in reach of an input)"

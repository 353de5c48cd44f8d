#!/usr/bin/env bash
# The sessions run in a private directory, yet libFuzzer must write a crash
# artifact where it would without one: relative artifact paths (and none at
# all) are taken from the directory the fuzzer was started in.
#
# Usage: tests/fuzz/artifact_test.sh CRASH_MARKER_TARGET
# The target is the entry built to trap on the marker ZEV-TEST-CRASH, with the
# input's directory as its working directory.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
target="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

# Not under /tmp, which the confinement replaces by a private one.
scratch="$(mktemp -d "$(pwd -P)/zev-artifacts-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/corpus" "$scratch/elsewhere"
printf "list\nZEV-TEST-CRASH\n" >"$scratch/corpus/crash"

failures=0
# label, where the artifact must land (a file, or a directory to hold one
# crash-* file), libFuzzer flags...
check() {
  local label="$1" expected="$2" start="$scratch/start-$1" found
  shift 2
  mkdir -p "$start/found"
  "$root/fuzz/confine.sh" "$start" --rw "$scratch" -- "$target" "$@" -runs=10 \
    "$scratch/corpus" >"$scratch/$label.log" 2>&1 && {
    echo "FAIL [$label]: the marker input did not crash"
    failures=$((failures + 1))
    return
  }
  expected="${expected//@start/$start}"
  if [ -d "$expected" ]; then
    found="$(find "$expected" -maxdepth 1 -name 'crash-*' -type f | head -n 1)"
  else
    found="$expected"
  fi
  if [ -z "$found" ] || [ ! -f "$found" ] || ! cmp -s "$found" "$scratch/corpus/crash"; then
    echo "FAIL [$label]: no artifact holding the input at $expected"
    grep -a 'Test unit written\|artifact_prefix' "$scratch/$label.log" || tail -n 5 "$scratch/$label.log"
    failures=$((failures + 1))
    return
  fi
  echo "ok [$label]: $found"
}

check no-prefix @start
check relative-prefix @start/found -artifact_prefix=found/
check absolute-prefix "$scratch/elsewhere" -artifact_prefix="$scratch/elsewhere/"
check relative-exact-path @start/found/exact -exact_artifact_path=found/exact

if [ "$failures" -ne 0 ]; then
  echo "$failures artifact check(s) failed"
  exit 1
fi

#!/usr/bin/env bash
# scripts/fuzz.sh with a stand-in fuzzer, from a checkout at a plain path and
# from one whose path has blanks, a quote, a semicolon and a dollar sign. The
# stand-in starts its job through the shell on its arguments joined with
# blanks, as libFuzzer's fork mode does, and the job checks that every one
# arrived whole. A run that executed no input must end with status 1 and say
# that the fuzzer failed, never show a summary; a run that fuzzed, or found a
# crash, shows one, with the executions of every job summed and the coverage
# of the widest.
# Usage: tests/tools/fuzz_script_test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
source_root="$zev_root"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-fuzz-script-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# Nothing is built: cmake does nothing, and the packages are taken as there.
# Every run begins in the same second, as far as the time stamp of its
# directory tells.
mkdir "$tmp/bin"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/cmake"
printf '#!/bin/sh\necho 20000101-000000\n' >"$tmp/bin/date"
export ZEV_LAB_STAMP=20000101-000000
chmod +x "$tmp/bin/cmake" "$tmp/bin/date"
export PATH="$tmp/bin:$PATH"

# The stand-in for every target.
cat >"$tmp/fake-fuzzer" <<'FAKE'
#!/usr/bin/env bash
set -u
if [[ "${1:-}" != -fake_job=* ]]; then
  # Unquoted, as libFuzzer writes the command line of a job.
  exec sh -c "$0 -fake_job=$# $*"
fi
expected="${1#-fake_job=}"
shift
if [ $# -ne "$expected" ]; then
  echo "fake job: $# arguments, expected $expected"
  exit 3
fi
prefix=""
corpus=""
for arg in "$@"; do
  case "$arg" in
  -dict=*) [ -f "${arg#-dict=}" ] || { echo "fake job: no dictionary ${arg#-dict=}"; exit 3; } ;;
  -artifact_prefix=*)
    prefix="${arg#-artifact_prefix=}"
    [ -d "$prefix" ] && [ -w "$prefix" ] || { echo "fake job: cannot write to $prefix"; exit 3; }
    ;;
  -*) ;;
  *)
    [ -d "$arg" ] || { echo "fake job: no corpus $arg"; exit 3; }
    corpus="${corpus:-$arg}"
    ;;
  esac
done
# libFuzzer's lines: status lines as it fuzzes, the count at the end.
status_line() { printf '#%s\tpulse  cov: %s ft: 300 corp: 15/1Kb exec/s: 2000 rss: 40Mb\n' "$1" "$2"; }
case "${ZEV_FAKE_FUZZER:-}" in
silent) exit 0 ;;
failing)
  echo "fake: cannot start"
  exit 1
  ;;
idle)
  echo "Done 0 runs in 1 second(s)"
  exit 0
  ;;
fuzzing)
  # Each job runs 4000 inputs; the first to claim the mark is the widest.
  width=110
  mkdir "$corpus/.widest" 2>/dev/null && width=120
  status_line 2048 130
  status_line 3000 "$width"
  echo "Done 4000 runs in 2 second(s)"
  exit 0
  ;;
cut)
  # A crash ends the job before its count.
  status_line 1500 120
  printf 'quit\n' >"$(mktemp "${prefix}crash-fake-XXXXXX")"
  echo "==1==ERROR: AddressSanitizer: a fake crash"
  exit 1
  ;;
crashing)
  # A crash on the first input leaves no count of executions behind.
  printf 'quit\n' >"${prefix}crash-fake"
  echo "==1==ERROR: AddressSanitizer: a fake crash"
  exit 1
  ;;
esac
exit 3
FAKE
chmod +x "$tmp/fake-fuzzer"

# make_tree DIR: a checkout with the real scripts and fuzzing material.
make_tree() {
  local tree="$1" name
  mkdir -p "$tree/scripts" "$tree/fuzz/targets" "$tree/build/fuzz"
  cp -r "$source_root/scripts/fuzz.sh" "$source_root/scripts/lib.sh" "$source_root/scripts/lab.py" \
    "$source_root/scripts/zevlab" "$tree/scripts/"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$tree/scripts/deps.sh"
  chmod +x "$tree/scripts/deps.sh"
  cp "$source_root/fuzz/confine.sh" "$source_root"/fuzz/*.options "$source_root"/fuzz/*.dict "$tree/fuzz/"
  cp "$source_root/fuzz/targets/material.sh" "$tree/fuzz/targets/"
  mkdir "$tree/fuzz/corpus" "$tree/fuzz/corpus_store"
  printf 'help\n' >"$tree/fuzz/corpus/seed"
  printf 'help\n' >"$tree/fuzz/corpus_store/seed"
  for name in zevfuzz zevfuzz_grammar zevfuzz_store; do
    cp "$tmp/fake-fuzzer" "$tree/build/fuzz/$name"
  done
}

# stand-in's part | jobs | status | text the output must hold | text it must not
modes=(
  "silent|1|1|the fuzzer failed: no input was executed|Fuzzing summary"
  "failing|1|1|fake: cannot start|Fuzzing summary"
  "idle|1|1|the fuzzer failed: no input was executed|0 crashes"
  "fuzzing|1|0|executions     4000 |the fuzzer failed"
  "fuzzing|3|0|executions     12000 |the fuzzer failed"
  "fuzzing|3|0|coverage       120 edges|the fuzzer failed"
  "cut|2|1|executions     3000 |the fuzzer failed"
  "cut|2|1|found          2 crashes|the fuzzer failed"
  "crashing|1|1|found          1 crashes|the fuzzer failed"
)
trees=("plain-tree" "the tree; it's \$HOME")
for tree_name in "${trees[@]}"; do
  tree="$tmp/$tree_name"
  make_tree "$tree"
  runs=0
  for row in "${modes[@]}"; do
    IFS="|" read -r mode jobs status holds lacks <<<"$row"
    label="$tree_name, $mode, $jobs jobs"
    before=$failures
    got=0
    ZEV_FAKE_FUZZER="$mode" bash "$tree/scripts/fuzz.sh" zevfuzz 1 "$jobs" >"$tmp/out" 2>&1 || got=$?
    runs=$((runs + 1))
    [ "$got" -eq "$status" ] || fail "$label: status $got, expected $status"
    grep -qF -- "$holds" "$tmp/out" || fail "$label: no '$holds' in the output"
    ! grep -qF -- "$lacks" "$tmp/out" || fail "$label: '$lacks' in the output"
    if [ "$status" -ne 0 ] && [ "$mode" != crashing ] && [ "$mode" != cut ]; then
      grep -qF "the fuzzer failed" "$tmp/out" || fail "$label: the failure is not said"
    fi
    # Links, where the path needs them, and none left behind.
    links="$(sed -n 's/^zev: the checkout.s path is not plain; the fuzzer sees it as \(.*\)\/root$/\1/p' "$tmp/out")"
    if [ "$tree_name" = plain-tree ]; then
      [ -z "$links" ] || fail "$label: links for a plain path"
    elif [ -z "$links" ]; then
      fail "$label: no links for a path that needs them"
    elif [ -e "$links" ]; then
      fail "$label: $links left behind"
    fi
    if [ "$failures" -gt "$before" ]; then
      sed 's/^/  | /' "$tmp/out"
    fi
  done
  # Every run had a directory of its own.
  made="$(find "$tree/scratch" -mindepth 1 -maxdepth 1 -name 'fuzz-20000101-000000*' | wc -l)"
  [ "$made" -eq "$runs" ] || fail "$tree_name: $made run directories for $runs runs"
done
finish

#!/usr/bin/env bash
# Builds the fuzz target with ASan, UBSan and libFuzzer and fuzzes it for a
# bounded time on every core, from the seed corpus with the dictionary, then
# prints a summary.
#
# Usage: scripts/fuzz.sh [TARGET] [SECONDS [JOBS]] [-- LIBFUZZER-FLAG...]
#        (or ZEV_FUZZ_SECONDS / ZEV_FUZZ_JOBS; defaults 300 and the core count)
# TARGET is zevfuzz (the default), zevfuzz_grammar or zevfuzz_store; each is
# fuzzed from its own seeds with its own options (fuzz/targets/material.sh).
#
# Each run gets a fresh directory scratch/fuzz-<time>/ (fuzz-<time>-2/ and so
# on for another run started in the same second):
#   corpus/     the inputs this run found (the seeds in fuzz/corpus are read,
#               never written)
#   artifacts/  crash-*, leak-*, timeout-*, oom-* inputs
#   fuzz-J.log  libFuzzer's output of job J
# and an empty directory for the target to start in: in /dev/shm where it
# can be, removed at the end; otherwise scratch/fuzz-<time>/work/. The target
# runs every input in a private directory of its own, so that no store file an
# input saves lands in either.
# The target runs under fuzz/confine.sh: with bubblewrap the whole file system
# is read-only but for that directory and a private /tmp.
#
# Each job is one libFuzzer process for the whole time, all of them over the
# run's corpus directory, which each reads again every second for what the
# others found.
#
# The checkout may lie at a path with blanks or other characters that the
# shell reads: libFuzzer's fork and -jobs modes (given as extra flags) start
# their jobs and merges through the shell, on a command line of its
# arguments joined with blanks, so the target
# is then started through symbolic links with plain names in a directory of
# /tmp, removed at the end. A run that executed no input is the fuzzer's
# failure: it says so, shows the end of the logs and exits with 1, with no
# summary.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source fuzz/targets/material.sh
source scripts/lib.sh

seconds="${ZEV_FUZZ_SECONDS:-300}"
jobs="${ZEV_FUZZ_JOBS:-$(nproc)}"
target_name=zevfuzz
if [ $# -gt 0 ] && zev_is_target "$1"; then
  target_name="$1"
  shift
fi
positional=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  positional+=("$1")
  shift
done
[ $# -gt 0 ] && shift # the "--"
[ ${#positional[@]} -ge 1 ] && seconds="${positional[0]}"
[ ${#positional[@]} -ge 2 ] && jobs="${positional[1]}"
if [ ${#positional[@]} -gt 2 ] || ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]] ||
  ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [$(IFS='|' && echo "${ZEV_FUZZ_TARGETS[*]}")] [SECONDS [JOBS]] [-- LIBFUZZER-FLAG...]" >&2
  exit 2
fi

scripts/deps.sh build
# Confinement is worth having but not required: without bubblewrap the run goes
# on in the scratch directory, and fuzz/confine.sh says so.
scripts/deps.sh confine 2>/dev/null || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "$target_name" -j"$(nproc)" >/dev/null
target="$root/build/fuzz/$target_name"

run="$(zev_new_run fuzz)"
mkdir -p "$run/corpus" "$run/artifacts"

# What is made for this run alone, removed at the end.
temporary=()
trap 'rm -rf ${temporary[@]+"${temporary[@]}"}' EXIT
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  work="$(mktemp -d /dev/shm/zev-fuzz-XXXXXX)"
  temporary+=("$work")
else
  work="$run/work"
  mkdir -p "$work"
fi

# The names the fuzzer is given: the tree's own when every one of them is
# plain (fuzz/confine.sh starts the target by its directory's physical path),
# else links in a plain directory: one to the target, whose directory must be
# plain itself, and one to the checkout for the seeds, the dictionary and the
# run's directories. /tmp is private in the confinement, so the links'
# directory is bound in read-only.
plain_path() { [[ "$1" =~ ^[A-Za-z0-9._/+,:@%=-]+$ ]]; }
fuzz_root="$root"
fuzz_target="$target"
links_option=()
if ! plain_path "$root" || ! plain_path "$(cd "$(dirname "$target")" && pwd -P)"; then
  links="$(mktemp -d /tmp/zev-fuzz-links-XXXXXX)"
  temporary+=("$links")
  ln -s "$root" "$links/root"
  ln -s "$target" "$links/$target_name"
  fuzz_root="$links/root"
  fuzz_target="$links/$target_name"
  links_option=(--ro "$links")
  echo "zev: the checkout's path is not plain; the fuzzer sees it as $fuzz_root" >&2
fi
fuzz_run="$fuzz_root/${run#"$root/"}"
seeds="$fuzz_root/$(zev_target_corpus "$target_name")"

# The options of fuzz/TARGET.options, the file OSS-Fuzz reads too: the
# dictionary, the input size bound and -close_fd_mask=3, which keeps the
# sessions' output off the terminal (sanitizer reports still show).
flags=(-max_total_time="$seconds")
mapfile -t -O 1 flags < <(zev_flags "$(zev_target_options "$target_name")" "$fuzz_root/fuzz")
flags+=(-artifact_prefix="$fuzz_run/artifacts/" "$@")

# Processes for the whole run rather than fork mode's jobs: a fork job starts
# the process, the workspace and its corpus afresh every few seconds, which
# cost a third of the executions. A job that finds a crash stops, the others
# go on.
echo "zev: fuzzing $target_name for ${seconds} s with ${jobs} jobs in $run" >&2
echo "zev: progress below, libFuzzer's whole output in $run/fuzz-<job>.log" >&2
logs=()
for ((job = 1; job <= jobs; job++)); do
  logs+=("$run/fuzz-$job.log")
  : >"$run/fuzz-$job.log"
done
run_jobs() {
  local job pids=() status=0
  for ((job = 1; job <= jobs; job++)); do
    fuzz/confine.sh "$work" --rw "$run/corpus" --rw "$run/artifacts" ${links_option[@]+"${links_option[@]}"} -- \
      "$fuzz_target" "${flags[@]}" "$fuzz_run/corpus" "$seeds" >"$run/fuzz-$job.log" 2>&1 &
    pids+=($!)
  done
  for job in "${pids[@]}"; do
    wait "$job" || status=$?
  done
  return "$status"
}
started="$(date +%s)"
status=0
run_jobs &
fuzzer=$!
tail -q -n +1 -f --pid="$fuzzer" "${logs[@]}" |
  grep -a --line-buffered -E '^#[0-9]+[[:space:]]+pulse |ERROR|CRASH|SUMMARY|artifact|bubblewrap' || true
wait "$fuzzer" || status=$?
elapsed=$(($(date +%s) - started))

# A job's executions are those of its last line that counts them: "Done N
# runs in S second(s)" at its end, else the last status line "#N ... cov: C
# ft: F corp: K/..." (a crash ends a job without the first). Coverage and
# corpus are the widest job's.
job_executions() {
  local done
  done="$(sed -n 's/^Done \([0-9]*\) runs in .*/\1/p' "$1" | tail -n 1)"
  [ -n "$done" ] || done="$(sed -n 's/^#\([0-9]*\)[[:space:]].*cov: .*/\1/p' "$1" | tail -n 1)"
  echo "${done:-0}"
}
job_progress() { grep -a -E '^#[0-9]+[[:space:]].*cov: ' "$1" | tail -n 1 | sed -n "s/.* $2: \([0-9]*\).*/\1/p"; }
widest() {
  local log value best=""
  for log in "${logs[@]}"; do
    value="$(job_progress "$log" "$1")"
    if [ -n "$value" ] && { [ -z "$best" ] || [ "$value" -gt "$best" ]; }; then
      best="$value"
    fi
  done
  echo "${best:-?}"
}
executions=0
for log in "${logs[@]}"; do
  executions=$((executions + $(job_executions "$log")))
done
rate="?"
[ "$elapsed" -gt 0 ] && rate=$((executions / elapsed))

artifacts=()
for file in "$run/artifacts"/*; do
  [ -e "$file" ] && artifacts+=("$file")
done
# No input executed and nothing found: the fuzzer never fuzzed (it did not
# start, or its jobs did not), and a summary would only read as a clean run.
if [ "$executions" -eq 0 ] && [ ${#artifacts[@]} -eq 0 ]; then
  echo "zev: the fuzzer failed: no input was executed (status $status); the end of its logs:" >&2
  tail -n 20 "${logs[@]}" | sed 's/^/  /' >&2
  exit 1
fi
declare -A found=([crash]=0 [leak]=0 [timeout]=0 [oom]=0)
for file in ${artifacts[@]+"${artifacts[@]}"}; do
  kind="$(basename "$file")"
  kind="${kind%%-*}"
  [ -n "${found[$kind]+set}" ] || kind=crash
  found[$kind]=$((found[$kind] + 1))
done
echo
echo "Fuzzing summary"
echo "  target         $target_name"
echo "  run            $run"
echo "  time           ${elapsed} s of ${seconds} s, ${jobs} jobs"
echo "  executions     ${executions} (${rate} per second over all jobs)"
echo "  coverage       $(widest cov) edges, $(widest ft) features (the widest job's)"
echo "  corpus         $(widest corp) inputs in the widest job ($(find "$run/corpus" -type f | wc -l) new in $run/corpus)"
echo "  found          ${found[crash]} crashes, ${found[leak]} leaks, ${found[timeout]} timeouts, ${found[oom]} out of memory"
if [ ${#artifacts[@]} -gt 0 ]; then
  echo
  # A directory to reproduce in: the one the run started in may be gone.
  mkdir -p "$run/work"
  echo "Reproduce each:"
  for file in "${artifacts[@]}"; do
    printf '  fuzz/confine.sh %q -- %q %q\n' "$run/work" "$target" "$file"
  done
fi
echo
printf 'Coverage of what this run found: scripts/coverage.sh --target %s %q\n' "$target_name" "$run/corpus"
if [ "$status" -ne 0 ] && [ ${#artifacts[@]} -eq 0 ]; then
  echo
  echo "zev: the fuzzer ended with status $status without leaving an input; see $run/fuzz-*.log" >&2
fi
if [ "$status" -ne 0 ] || [ ${#artifacts[@]} -gt 0 ]; then
  exit 1
fi

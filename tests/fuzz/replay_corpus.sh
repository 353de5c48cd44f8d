#!/usr/bin/env bash
# Replays every seed of fuzz/corpus (or of CORPUS) once through a fuzz target,
# confined in a fresh scratch layout, with AddressSanitizer (leak detection on) and
# UndefinedBehaviorSanitizer. Fails on a crash, a leak, any sanitizer report,
# or a seed that was not run.
# ZEVFUZZ_LAYOUT is the zevfuzz_layout of the target's build.
# Usage: tests/fuzz/replay_corpus.sh ZEVFUZZ ZEVFUZZ_LAYOUT [CORPUS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
zevfuzz="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
layout="$2"
corpus="${3:-$root/fuzz/corpus}"

mapfile -t seeds < <(find "$corpus" -maxdepth 1 -type f | sort)
[ ${#seeds[@]} -gt 0 ] || fail_now "no seeds in $corpus"

# The sessions' prompts go to standard output without a final line feed, so
# they are kept apart from standard error, where libFuzzer and the sanitizers
# write whole lines.
log="$(mktemp "${TMPDIR:-/tmp}/zev-replay-XXXXXX.log")"
out="$(mktemp "${TMPDIR:-/tmp}/zev-replay-XXXXXX.out")"
trap 'rm -f "$log" "$out"' EXIT
status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
  "$root/tests/fuzz/in_scratch.sh" "$layout" "$zevfuzz" "${seeds[@]}" >"$out" 2>"$log" || status=$?

reports="$(grep -a -E 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:|SUMMARY: |deadly signal' "$log" || true)"
executed="$(grep -a -c '^Executed .* in [0-9]* ms$' "$log" || true)"
if [ "$status" -ne 0 ] || [ -n "$reports" ] || [ "$executed" -ne ${#seeds[@]} ]; then
  fail "exit status $status, $executed of ${#seeds[@]} seeds executed"
  [ -z "$reports" ] || printf '%s\n' "$reports"
  echo "--- last lines of the replay:"
  tail -n 60 "$log"
fi
finish "replayed ${#seeds[@]} seeds: no crash, leak or sanitizer report"

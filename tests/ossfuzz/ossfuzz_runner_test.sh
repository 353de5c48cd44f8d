#!/usr/bin/env bash
# The target as OSS-Fuzz's runner uses it: built by .clusterfuzzlite/build.sh
# under the compile step's variables, then started the way the runner's
# scripts start it, in its directory $OUT on disk, with no layout and no
# confinement of our own (tests/ossfuzz/runner_namespace.sh keeps the host out of
# reach instead). Without Docker.
#
# libfuzzer: a libFuzzer + AddressSanitizer build and a coverage build.
#   - run_fuzzer: `cd $OUT`, the seed archive unpacked into /tmp/zevfuzz_corpus
#     with inputs that save over every file of $OUT by its relative name (and
#     beside $OUT, and up through /proc/self/cwd), the [libfuzzer] options as
#     flags, the runner's FUZZER_ARGS and sanitizer options, fuzzing for a few
#     seconds: no crash, and $OUT and the directory above it hold exactly the
#     same files (names, modes, content hashes) afterwards;
#   - every seed alone, in $OUT: no open_fixture_* seed says it could not
#     open its fixture, and each seed's output is the one it gives in a
#     laid-out scratch directory (salts and digests, random by design,
#     masked);
#   - coverage, as the runner's coverage script runs it (-merge=1 over the
#     corpus, in $OUT): the lines of src/ the seeds reach are exactly those
#     they reach run the same way in a laid-out scratch directory; $OUT
#     unchanged.
# The scratch runs have the runner's namespace and privileges too (root with
# its capabilities; fuzz/confine.sh drops them), so that the directory is all
# that differs.
# afl: an AFL++ build (afl-clang-fast++, the libFuzzer-style driver library).
#   - run_fuzzer: afl-fuzz with the runner's environment and flags, the
#     dictionary from the options, the same corpus, for a few seconds: no
#     crash, $OUT and the directory above it unchanged;
#   - every seed run three times through afl-showmap in $OUT, one run after
#     the other: the three maps are identical, which is the seed corpus at
#     100% stability. The fuzzing run's own stability is reported here and
#     checked by the one_root.afl.* tests.
#
# Usage: tests/ossfuzz/ossfuzz_runner_test.sh libfuzzer|afl
# Exits 77 (skipped) without zip, unzip, cmake, the engine's tools, or when
# the namespaces cannot be made (not root).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
# shellcheck source=tests/ossfuzz/ossfuzz_lib.sh
. "$root/tests/ossfuzz/ossfuzz_lib.sh"
namespace="$root/tests/ossfuzz/runner_namespace.sh"
self="$root/tests/ossfuzz/$(basename "${BASH_SOURCE[0]}")"

# shellcheck source=tests/ossfuzz/runner_settings.sh
. "$root/tests/ossfuzz/runner_settings.sh"
FUZZ_SECONDS=8

# --- Steps that run inside the runner's namespace, in $OUT ------------------

# The corpus directory as run_fuzzer makes it: the seed archive unpacked, plus
# the inputs in HOSTILE (a directory, read where it is).
make_corpus() {
  local corpus="$1" hostile="$2"
  rm -rf "$corpus" && mkdir -p "$corpus"
  unzip -o -q -d "$corpus/" zevfuzz_seed_corpus.zip
  cp "$hostile"/* "$corpus/"
}

step_libfuzzer() { # HOSTILE LOG
  local corpus=/tmp/zevfuzz_corpus options
  make_corpus "$corpus" "$1"
  mapfile -t options < <(zev_options zevfuzz.options libfuzzer)
  # As run_fuzzer has it: FUZZER_ARGS, the extra flags, the corpus, the options.
  PATH="$PWD:$PATH" ASAN_OPTIONS="$RUNNER_ASAN_OPTIONS" UBSAN_OPTIONS="$RUNNER_UBSAN_OPTIONS" \
    "$PWD/zevfuzz" "${RUNNER_LIBFUZZER_FLAGS[@]}" -max_total_time=$FUZZ_SECONDS "$corpus" \
    "${options[@]}" </dev/null >"$2" 2>&1
}

step_afl() { # HOSTILE LOG STATS
  local corpus=/tmp/zevfuzz_corpus findings=/tmp/zevfuzz_afl_address_out dict
  make_corpus "$corpus" "$1"
  echo input >"$corpus/input"
  dict="$(zev_options zevfuzz.options libfuzzer | sed -n 's/^-dict=//p' | tail -n 1)"
  rm -rf "$findings" && mkdir -p "$findings"
  env "${RUNNER_AFL_ENV[@]}" AFL_TRY_AFFINITY=1 \
    "$PWD/afl-fuzz" "${RUNNER_AFL_FLAGS[@]}" -i "$corpus" -o "$findings" -x "$dict" -V $FUZZ_SECONDS \
    -- "$PWD/zevfuzz" </dev/null >"$2" 2>&1
  cp "$findings/default/fuzzer_stats" "$3"
  find "$findings/default/crashes" "$findings/default/hangs" -type f -name 'id:*' >>"$3.found"
}

step_seeds() { # BINARY SEEDS RESULTS: each seed alone, its output in RESULTS/NAME.out
  local seed
  # Without libFuzzer's leak check, which now and then runs an input a second
  # time (when it sees more allocations than releases) and so prints its
  # session twice; leaks are the corpus replay's business.
  for seed in "$2"/*; do
    ASAN_OPTIONS="$RUNNER_ASAN_OPTIONS" "$1" -detect_leaks=0 "$seed" \
      >"$3/$(basename "$seed").out" 2>"$3/$(basename "$seed").err" </dev/null || true
  done
}

# The runner's coverage script for one target, in the working directory:
# BINARY DUMPS LOG, and the seeds from SEEDS or else from the seed archive.
step_coverage() {
  local corpus=/tmp/corpus/zevfuzz dummy="$PWD/dummy_corpus_dir_for_zevfuzz"
  mkdir -p "$corpus"
  if [ $# -ge 4 ]; then
    cp "$4"/* "$corpus/"
  else
    unzip -o -q -d "$corpus" zevfuzz_seed_corpus.zip
  fi
  rm -rf "$dummy" && mkdir -p "$dummy"
  LLVM_PROFILE_FILE="$2/zevfuzz.%1m.profraw" "$1" -merge=1 -timeout=100 "$dummy" "$corpus" \
    >"$3" 2>&1 || true
  rm -rf "$dummy"
}

step_showmap() { # SEEDS MAPS: each seed three times in a row, one map a run
  local seed name run
  for seed in "$1"/*; do
    name="$(basename "$seed")"
    for run in 1 2 3; do
      ASAN_OPTIONS="$RUNNER_AFL_ASAN_OPTIONS" \
        ./afl-showmap -q -m none -t 5000 -o "$2/$name.$run" -- ./zevfuzz "$seed" \
        </dev/null >/dev/null 2>&1 || true
    done
  done
}

if [ "${1:-}" = --step ]; then
  step="$2"
  shift 2
  "step_$step" "$@"
  exit
fi

# --- The test ------------------------------------------------------------------
engine="${1:-}"
case "$engine" in
libfuzzer) tools=(zip unzip cmake clang++) ;;
afl) tools=(zip unzip cmake afl-clang-fast++ afl-fuzz afl-showmap) ;;
*)
  echo "usage: $0 libfuzzer|afl" >&2
  exit 2
  ;;
esac
need "${tools[@]}"
if [ "$engine" = afl ] && [ ! -f /usr/lib/afl/libAFLDriver.a ]; then
  skip "AFL++'s driver library /usr/lib/afl/libAFLDriver.a is not installed"
fi
# The profile format belongs to one LLVM release: the tools must match clang.
llvm="$(zev_llvm_version)"
profdata="llvm-profdata-$llvm" cov="llvm-cov-$llvm"
[ "$engine" != libfuzzer ] || need "$profdata"

# On disk, as the runner's $OUT is (under /tmp it would be bound back in over
# the namespace's private /tmp).
tmp="$(mktemp -d "$(pwd -P)/zev-runner-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
src="$tmp/src" seeds="$tmp/seeds" hostile="$tmp/hostile" logs="$tmp/logs"
mkdir -p "$seeds" "$hostile" "$logs" "$tmp/local-libfuzzer" "$tmp/local-coverage"
oss_image "$root" "$src"
cp "$root"/fuzz/corpus/* "$seeds/"


# build NAME ENGINE SANITIZER: $tmp/NAME/out, with $tmp/NAME writable beside it
# when it runs.
build() {
  local name="$1"
  oss_engine_env "$2" "$3"
  mkdir -p "$tmp/$name/out"
  if ! oss_build "$src" "$tmp/$name/out" "$tmp/$name.work" "$logs/$name.build" "${oss_env[@]}"; then
    tail -n 30 "$logs/$name.build"
    fail_now "build.sh ($name) failed; its last lines above"
  fi
}

# in_runner NAME STEP ARG...: the step in the runner's namespace, in
# $tmp/NAME/out; $tmp/NAME and the logs are writable there, and so is each
# --rw directory given before STEP.
in_runner() {
  local name="$1"
  shift
  local -a rw=(--ro "$tmp" --rw "$tmp/$name" --rw "$logs")
  while [ "$1" = --rw ]; do
    rw+=(--rw "$2")
    shift 2
  done
  local status=0
  "$namespace" "$tmp/$name/out" "${rw[@]}" -- bash "$self" --step "$@" || status=$?
  [ "$status" -ne 77 ] || skip "the runner's namespace cannot be made here"
  return "$status"
}

# Inputs that name the runner's files by relative names, as the runner's own
# directory is the one the target starts in: label, file name.
hostile_names=(
  "options|zevfuzz.options" "target|zevfuzz" "dict|zevfuzz.dict"
  "seed-archive|zevfuzz_seed_corpus.zip" "afl-fuzz|afl-fuzz" "new-file|fresh.zev"
  "beside|../beside.zev" "far-up|../../../../../../../../../../../../up.zev"
  "cwd-up|/proc/self/cwd/../cwd-up.zev" "fixture|good.zev"
)
for entry in "${hostile_names[@]}"; do
  printf 'init %s S3cretKey9\nsave\n' "${entry#*|}" >"$hostile/runner-${entry%%|*}.txt"
done

# fuzz_and_compare NAME [--rw DIR]... STEP ARG...: the step in the runner's
# namespace; the build's $OUT and the directory around it must be as they
# were.
fuzz_and_compare() {
  local name="$1" status=0
  shift
  local -a rw=()
  while [ "$1" = --rw ]; do
    rw+=(--rw "$2")
    shift 2
  done
  local step="$1"
  oss_manifest "$tmp/$name" >"$logs/$name.before"
  in_runner "$name" ${rw[@]+"${rw[@]}"} "$@" || status=$?
  [ "$status" -eq 0 ] || fail "$name: the $step run ended with status $status: $(tail -n 5 "$logs/$name.$step.log" 2>/dev/null)"
  oss_manifest "$tmp/$name" >"$logs/$name.after"
  diff "$logs/$name.before" "$logs/$name.after" >"$logs/$name.diff" ||
    fail "$name: the $step run changed the runner's directory: $(grep -c '^[<>]' "$logs/$name.diff") lines of difference, first: $(grep -m 5 '^[<>]' "$logs/$name.diff" | tr '\n' ' ')"
}

# Salts and digests come from /dev/urandom: masked, the rest must match.
masked() { sed -E 's/[0-9a-f]{8}:[0-9a-f]{32}/SALT:DIGEST/g' "$1"; }

compare_seed_outputs() { # RUNNER_RESULTS LOCAL_RESULTS
  local seed name unopenable
  for seed in "$seeds"/*; do
    name="$(basename "$seed")"
    if [ ! -f "$1/$name.out" ] || [ ! -f "$2/$name.out" ]; then
      fail "$name: no output from the run in \$OUT or in the scratch layout"
      continue
    fi
    unopenable="$(grep -a -o "Could not open file '[^']*' for reading!" "$1/$name.out" || true)"
    if [[ "$name" == open_fixture_* ]] && [ -n "$unopenable" ]; then
      fail "$name in \$OUT: $unopenable"
    fi
    if ! cmp -s <(masked "$1/$name.out") <(masked "$2/$name.out"); then
      fail "$name: the output in \$OUT differs from the one in a laid-out scratch directory:" \
        "$(diff <(masked "$2/$name.out") <(masked "$1/$name.out") | head -n 4 | tr '\n' ' ')"
    fi
  done
}

# local_run [--rw DIR]... STEP ARG...: the step in a fresh scratch layout
# (fuzz/layout.sh), under the same namespace and privileges as the runner's
# run, so that the directory is the only difference.
local_run() {
  local -a rw=(--ro "$tmp" --rw "$logs")
  while [ "$1" = --rw ]; do
    rw+=(--rw "$2")
    shift 2
  done
  rm -rf "$tmp/scratch" && "$root/fuzz/layout.sh" "$tmp/scratch"
  "$namespace" "$tmp/scratch" "${rw[@]}" -- bash "$self" --step "$@"
}

# covered_lines PROFILES BINARY: "file:line" of every line of src/ that ran.
covered_lines() {
  zev_merge_profiles "$1/merged.profdata" "$1"/*.profraw
  "$cov" export "$2" -instr-profile="$1/merged.profdata" -format=lcov "$src/zev/src" >"$1/lcov"
  python3 "$root/scripts/coverage_lines.py" --list covered --under "$src/zev/src" "$1/lcov" | sort -u
}

if [ "$engine" = libfuzzer ]; then
  build libfuzzer libfuzzer address
  build coverage libfuzzer coverage

  fuzz_and_compare libfuzzer libfuzzer "$hostile" "$logs/libfuzzer.libfuzzer.log"
  runs="$(grep -a -o -E '^Done [0-9]+ runs' "$logs/libfuzzer.libfuzzer.log" | grep -o '[0-9]*' || echo 0)"
  [ "$runs" -gt 0 ] || fail "libfuzzer: no 'Done N runs' from the fuzzing run"

  mkdir -p "$tmp/runner-seeds"
  in_runner libfuzzer --rw "$tmp/runner-seeds" seeds ./zevfuzz "$seeds" "$tmp/runner-seeds" ||
    fail "libfuzzer: the seeds could not be run in \$OUT"
  local_run --rw "$tmp/local-libfuzzer" seeds "$tmp/libfuzzer/out/zevfuzz" "$seeds" \
    "$tmp/local-libfuzzer" || fail "libfuzzer: the seeds could not be run in a scratch layout"
  compare_seed_outputs "$tmp/runner-seeds" "$tmp/local-libfuzzer"

  mkdir -p "$tmp/runner-dumps"
  fuzz_and_compare coverage --rw "$tmp/runner-dumps" coverage ./zevfuzz "$tmp/runner-dumps" \
    "$logs/coverage.coverage.log"
  local_run --rw "$tmp/local-coverage" coverage "$tmp/coverage/out/zevfuzz" "$tmp/local-coverage" \
    "$logs/local.coverage.log" "$seeds" || fail "coverage: the seeds did not run in a scratch layout"
  covered_lines "$tmp/runner-dumps" "$tmp/coverage/out/zevfuzz" >"$logs/runner.lines"
  covered_lines "$tmp/local-coverage" "$tmp/coverage/out/zevfuzz" >"$logs/local.lines"
  total="$(grep -c '^DA:' "$tmp/local-coverage/lcov")"
  [ -s "$logs/local.lines" ] || fail "coverage: no line of src/ ran in the scratch layout"
  diff "$logs/local.lines" "$logs/runner.lines" >"$logs/lines.diff" ||
    fail "coverage: the seeds reach other lines in \$OUT than in a scratch layout" \
      "(< scratch only, > \$OUT only): $(head -n 8 "$logs/lines.diff" | tr '\n' ' ')"

  if [ "$failures" -eq 0 ]; then
    echo "libFuzzer + ASan under run_fuzzer's settings: $runs runs in ${FUZZ_SECONDS}s from" \
      "$(find "$seeds" -type f | wc -l) seeds and ${#hostile_names[@]} inputs naming the runner's" \
      "files; \$OUT and its parent unchanged"
    echo "every seed in \$OUT: fixtures opened, output as in a scratch layout; coverage run as" \
      "the runner's: $(wc -l <"$logs/runner.lines") of $total lines of src/, the same lines" \
      "as in a scratch layout"
  fi
else
  build afl afl address
  # compile_afl puts AFL++'s tools beside the targets; the runner uses them there.
  cp "$(command -v afl-fuzz)" "$(command -v afl-showmap)" "$tmp/afl/out/"

  fuzz_and_compare afl afl "$hostile" "$logs/afl.afl.log" "$logs/afl.stats"
  stat_of() { afl_stat "$logs/afl.stats" "$1"; }
  if [ -z "$(stat_of execs_done)" ] || [ "$(stat_of execs_done)" -eq 0 ]; then
    fail "afl: afl-fuzz made no executions: $(tail -n 5 "$logs/afl.afl.log")"
  fi
  [ ! -s "$logs/afl.stats.found" ] || fail "afl: afl-fuzz found: $(tr '\n' ' ' <"$logs/afl.stats.found")"

  mkdir -p "$tmp/maps"
  in_runner afl --rw "$tmp/maps" showmap "$seeds" "$tmp/maps" || fail "afl: afl-showmap did not run"
  unstable=()
  for seed in "$seeds"/*; do
    name="$(basename "$seed")"
    if [ ! -s "$tmp/maps/$name.1" ]; then
      fail "afl: no map for $name"
    elif ! cmp -s "$tmp/maps/$name.1" "$tmp/maps/$name.2" || ! cmp -s "$tmp/maps/$name.1" "$tmp/maps/$name.3"; then
      unstable+=("$name")
    fi
  done
  if [ ${#unstable[@]} -gt 0 ]; then
    first="$tmp/maps/${unstable[0]}"
    other=2
    cmp -s "$first.1" "$first.2" && other=3
    fail "afl: ${#unstable[@]} seeds gave different maps in three runs: ${unstable[*]:0:8};" \
      "${unstable[0]}, run 1 against run $other (edge:count): $(diff "$first.1" "$first.$other" |
        grep '^[<>]' | head -n 6 | tr '\n' ' ')"
  fi

  if [ "$failures" -eq 0 ]; then
    echo "AFL++ under run_fuzzer's settings: $(stat_of execs_done) executions in ${FUZZ_SECONDS}s," \
      "stability $(stat_of stability) over its mutants, nothing found; \$OUT and its parent unchanged"
    echo "afl-showmap: every one of $(find "$seeds" -type f | wc -l) seeds gave one map in three runs"
  fi
fi

finish

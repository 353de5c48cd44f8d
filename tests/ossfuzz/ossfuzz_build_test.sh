#!/usr/bin/env bash
# Runs .clusterfuzzlite/build.sh the way the OSS-Fuzz and ClusterFuzzLite
# compile step runs it, all of it in a temporary directory, and checks what it
# leaves in $OUT.
#
# Build 1, libFuzzer with AddressSanitizer (the variables as the
# infrastructure sets them):
#   - the build reads the tree and writes nothing into it or beside it in $SRC;
#   - every unit of zev_lib (as src/library.cmake lists them) and the fuzz entry
#     is compiled with all of $CXXFLAGS, and the link uses $CXXFLAGS,
#     $LIB_FUZZING_ENGINE and libbsd's archive, so that zevfuzz needs no
#     libbsd.so on the runner;
#   - the fixture include that the root's layout (src/root_layout.cpp, which
#     lays the fixtures out) compiles is the one that fuzz/embed_fixtures.cmake
#     makes of tests/stores, generated under $WORK;
#   - zevfuzz, zevfuzz_seed_corpus.zip, zevfuzz.dict and zevfuzz.options are
#     there; the archive unpacks flat to exactly fuzz/corpus; the options name
#     the dictionary in their [libfuzzer] section;
#   - zevfuzz, started as a fuzzing run starts it (the options as flags, the
#     unpacked corpus as its directory, -runs=0), reads every seed and the
#     whole dictionary, takes every option and ends without a crash, a leak or
#     any sanitizer report.
# Build 2, an engine that is a driver library with a main of its own (as the
# AFL++ and honggfuzz builds link against): $LIB_FUZZING_ENGINE is that
# library rather than a flag, and the target it gives runs every seed file.
#
# Both targets run confined in a scratch layout of the store-file fixtures.
# Usage: tests/ossfuzz/ossfuzz_build_test.sh [CLANG++]
# CLANG++ is the compiler behind CXX (clang++ by default); the C compiler is
# the clang beside it. Exits 77 (skipped) without zip or unzip.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"

real_cxx="$(command -v "${1:-clang++}")"
real_cc="$(dirname "$real_cxx")/$(basename "$real_cxx" | sed 's/clang++/clang/')"
[ -x "$real_cc" ] || real_cc="$(command -v clang)"
need zip unzip

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-ossfuzz-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
src="$tmp/src" tree="$tmp/src/zev" seeds="$tmp/seeds" scratch="$tmp/scratch"
mkdir -p "$tree" "$seeds" "$tmp/bin"


# shellcheck source=tests/ossfuzz/ossfuzz_lib.sh
. "$root/tests/ossfuzz/ossfuzz_lib.sh"
oss_image "$root" "$src"
manifest() { (cd "$src" && find . -printf '%p %y %s %T@ %m\n' | sort); }
manifest >"$tmp/tree.before"

# clang and clang++ as the image has them, on the PATH, each logging its
# arguments (one invocation a line, tab-separated) to $ZEV_COMPILER_LOG.
for wrapper in "clang:$real_cc" "clang++:$real_cxx"; do
  name="${wrapper%%:*}" real="${wrapper#*:}"
  cat >"$tmp/bin/$name" <<EOF
#!/usr/bin/env bash
{ printf '%s\t' "\$@"; printf '\n'; } >>"\$ZEV_COMPILER_LOG"
exec $(printf '%q' "$real") "\$@"
EOF
  chmod +x "$tmp/bin/$name"
done

# build NAME CXXFLAGS ENGINE: build.sh with OUT and WORK of their own; the
# compiler's log is $tmp/NAME.compiler.
build() {
  local name="$1" flags="$2" engine="$3"
  mkdir -p "$tmp/$name.out" "$tmp/$name.work"
  if ! (cd "$tree" && env PATH="$tmp/bin:$PATH" ZEV_COMPILER_LOG="$tmp/$name.compiler" \
    CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" LIB_FUZZING_ENGINE="$engine" \
    SANITIZER=address ARCHITECTURE=x86_64 SRC="$src" OUT="$tmp/$name.out" \
    WORK="$tmp/$name.work" bash -eux "$src/build.sh") >"$tmp/$name.log" 2>&1; then
    tail -n 40 "$tmp/$name.log"
    fail_now "build.sh ($name) failed; its last lines above"
  fi
}

# check_compiler NAME CXXFLAGS ENGINE: every invocation had all of CXXFLAGS;
# the fuzz entry and each zev_lib unit were compiled, the workspace with an -I
# of a directory under $WORK that holds zev_fixtures.inc as the fixtures make
# it; zevfuzz was linked once (into the build directory or $OUT), with ENGINE
# and libbsd's archive, and $OUT's needs no libbsd.so.
expected=(zevfuzz.cpp)
mapfile -t -O 1 expected < <(sed -n '/^add_library(zev_lib /,/)/p' "$tree/src/library.cmake" |
  grep -o 'src/[A-Za-z0-9_]*\.cpp' | xargs -n 1 basename)
[ ${#expected[@]} -gt 1 ] || fail "no zev_lib sources found in src/library.cmake"
# output_of ARG...: the file an invocation writes (its -o argument).
output_of() {
  while [ $# -gt 1 ]; do
    [ "$1" != -o ] || {
      echo "$2"
      return
    }
    shift
  done
}
check_compiler() {
  local name="$1" engine="$3" flags args arg flag unit output compiled=() linked=0 included=0
  read -r -a flags <<<"$2"
  while IFS=$'\t' read -r -a args; do
    [ ${#args[@]} -gt 0 ] || continue
    for flag in "${flags[@]}"; do
      [[ " ${args[*]} " == *" $flag "* ]] || fail "$name: '$flag' missing from: ${args[*]}"
    done
    output="$(output_of "${args[@]}")"
    if [[ " ${args[*]} " == *" -c "* ]]; then
      for arg in "${args[@]}"; do
        [[ "$arg" != *.cpp ]] || compiled+=("$(basename "$arg")")
      done
      if [[ " ${args[*]} " =~ [\ /]src/root_layout\.cpp\  ]]; then
        included=$((included + 1))
        check_fixture_include "$name" "${args[@]}"
      fi
    elif [ "$(basename "$output")" = zevfuzz ]; then
      linked=$((linked + 1))
      [[ " ${args[*]} " == *" $engine "* ]] || fail "$name: the link lacks $engine: ${args[*]}"
      [[ " ${args[*]} " == *" -l:libbsd.a "* ]] || fail "$name: the link lacks -l:libbsd.a: ${args[*]}"
    fi
  done <"$tmp/$name.compiler"
  for unit in "${expected[@]}"; do
    [[ " ${compiled[*]} " == *" $unit "* ]] || fail "$name: src/$unit was not compiled"
  done
  [ "$included" -ge 1 ] || fail "$name: src/root_layout.cpp was not compiled"
  [ "$linked" -eq 1 ] || fail "$name: zevfuzz was linked $linked times"
  if readelf -d "$tmp/$name.out/zevfuzz" | grep -q 'NEEDED.*libbsd'; then
    fail "$name: zevfuzz needs a shared libbsd: $(readelf -d "$tmp/$name.out/zevfuzz" | grep NEEDED | tr -s ' ')"
  fi
}

# The reference include, made by the same script straight from tests/stores.
cmake -DFIXTURE_DIR="$tree/tests/stores" -DOUTPUT="$tmp/zev_fixtures.inc" \
  -P "$tree/fuzz/embed_fixtures.cmake"
# check_fixture_include NAME ARG...: one -I of the entry's compile line is a
# directory under $WORK whose zev_fixtures.inc is the reference.
check_fixture_include() {
  local name="$1" arg found=""
  shift
  for arg in "$@"; do
    case "$arg" in
    -I"$tmp/$name.work"/*) [ -f "${arg#-I}/zev_fixtures.inc" ] && found="${arg#-I}/zev_fixtures.inc" ;;
    esac
  done
  if [ -z "$found" ]; then
    fail "$name: src/root_layout.cpp was compiled without the fixture include under \$WORK: $*"
  elif ! cmp -s "$found" "$tmp/zev_fixtures.inc"; then
    fail "$name: $found is not the include that tests/stores makes"
  fi
}

# run NAME ARG...: $tmp/NAME.out/zevfuzz ARG... confined in a fresh scratch
# layout, with the sanitizer options of a fuzzing run; standard error goes to
# $tmp/NAME.run, and any crash or sanitizer report is a failure.
run() {
  local name="$1" status=0 reports
  shift
  rm -rf "$scratch"
  "$root/fuzz/layout.sh" "$scratch"
  ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_memcmp=1:abort_on_error=0" \
    "$root/fuzz/confine.sh" "$scratch" --rw "$tmp/$name.out" --rw "$seeds" -- \
    "$tmp/$name.out/zevfuzz" "$@" >"$tmp/$name.stdout" 2>"$tmp/$name.run" || status=$?
  [ "$status" -eq 0 ] || fail "$name: zevfuzz exited with status $status"
  reports="$(grep -a -E 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)|runtime error:|SUMMARY: |deadly signal|unrecognized flag|ParseDictionaryFile' "$tmp/$name.run" || true)"
  [ -z "$reports" ] || fail "$name: zevfuzz reported: $reports"
}

# --- Build 1: libFuzzer, AddressSanitizer.
libfuzzer_flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address"
libfuzzer_flags+=" -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
build libfuzzer "$libfuzzer_flags" -fsanitize=fuzzer
check_compiler libfuzzer "$libfuzzer_flags" -fsanitize=fuzzer
out="$tmp/libfuzzer.out"

for file in zevfuzz zevfuzz_seed_corpus.zip zevfuzz.dict zevfuzz.options; do
  [ -f "$out/$file" ] || fail_now "\$OUT/$file is missing"
done
[ -x "$out/zevfuzz" ] || fail "\$OUT/zevfuzz is not executable"
cmp -s "$out/zevfuzz.dict" "$tree/fuzz/zevfuzz.dict" || fail "zevfuzz.dict differs from fuzz/"
cmp -s "$out/zevfuzz.options" "$tree/fuzz/zevfuzz.options" ||
  fail "zevfuzz.options differs from fuzz/"
unzip -q "$out/zevfuzz_seed_corpus.zip" -d "$seeds"
diff -r "$tree/fuzz/corpus" "$seeds" >"$tmp/seeds.diff" ||
  fail "the seed archive is not fuzz/corpus: $(head -n 5 "$tmp/seeds.diff" | tr '\n' ' ')"

# The [libfuzzer] section as libFuzzer flags, the way the infrastructure
# passes them; a dictionary is looked up beside the target in $OUT.
mapfile -t options < <(zev_flags "$out/zevfuzz.options" "$out")
shown=("${options[@]/"$out"\//}")
dict="$(zev_flags_dict "${options[@]}")"
[ "$dict" = zevfuzz.dict ] ||
  fail "the [libfuzzer] section of zevfuzz.options names dict '${dict}', not zevfuzz.dict"

run libfuzzer -runs=0 "${options[@]}" "$seeds"
nonempty="$(find "$seeds" -type f -size +0c | wc -l)"
grep -a -q -E "^INFO: +$nonempty files found in $seeds\$" "$tmp/libfuzzer.run" ||
  fail "libfuzzer: zevfuzz did not find the $nonempty non-empty seeds"
entries="$(grep -c -v -E '^[[:space:]]*(#|$)' "$out/zevfuzz.dict" || true)"
grep -a -q -x "Dictionary: $entries entries" "$tmp/libfuzzer.run" ||
  fail "libfuzzer: zevfuzz did not load the $entries entries of zevfuzz.dict"
grep -a -q 'INITED' "$tmp/libfuzzer.run" ||
  fail "libfuzzer: zevfuzz did not get through the seed corpus"

# --- Build 2: a driver library as the engine. It runs each file named on its
# command line through the entry and says so on standard error.
mkdir -p "$tmp/driver"
cat >"$tmp/driver/driver.c" <<'EOF'
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    FILE *file = fopen(argv[i], "rb");
    if (file == NULL || fseek(file, 0, SEEK_END) != 0) {
      return 2;
    }
    long size = ftell(file);
    uint8_t *data = malloc(size > 0 ? (size_t)size : 1);
    rewind(file);
    if (size < 0 || data == NULL || fread(data, 1, (size_t)size, file) != (size_t)size) {
      return 2;
    }
    fclose(file);
    LLVMFuzzerTestOneInput(data, (size_t)size);
    free(data);
    fprintf(stderr, "driver ran %s\n", argv[i]);
  }
  return 0;
}
EOF
driver_flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address"
read -r -a driver_flag_list <<<"$driver_flags"
"$real_cc" "${driver_flag_list[@]}" -c "$tmp/driver/driver.c" -o "$tmp/driver/driver.o"
ar rcs "$tmp/driver/libFuzzingEngine.a" "$tmp/driver/driver.o"
build driver "$driver_flags" "$tmp/driver/libFuzzingEngine.a"
check_compiler driver "$driver_flags" "$tmp/driver/libFuzzingEngine.a"

mapfile -t seed_files < <(find "$seeds" -type f | sort)
run driver "${seed_files[@]}"
ran="$(grep -a -c '^driver ran ' "$tmp/driver.run" || true)"
[ "$ran" -eq ${#seed_files[@]} ] ||
  fail "driver: zevfuzz ran $ran of the ${#seed_files[@]} seeds"

# --- Nothing was written into the tree or into $SRC beside it.
manifest >"$tmp/tree.after"
diff "$tmp/tree.before" "$tmp/tree.after" >"$tmp/tree.diff" ||
  fail "build.sh changed \$SRC: $(head -n 5 "$tmp/tree.diff" | tr '\n' ' ')"

if [ "$failures" -ne 0 ]; then
  for name in libfuzzer driver; do
    [ -f "$tmp/$name.run" ] || continue
    echo "--- last lines of the $name run:"
    tail -n 20 "$tmp/$name.run"
  done
  finish
fi
echo "libFuzzer build: ${#expected[@]} units compiled with \$CXXFLAGS, the workspace with the fixture include," \
  "linked with -fsanitize=fuzzer and a static libbsd; \$OUT holds zevfuzz, ${#seed_files[@]} seeds, $entries dictionary" \
  "entries and the options"
echo "zevfuzz -runs=0 ${shown[*]} over the unpacked corpus: $nonempty non-empty seeds read," \
  "no crash, leak or sanitizer report"
echo "driver-library build: linked with \$LIB_FUZZING_ENGINE, ran $ran seeds, no crash, leak or" \
  "sanitizer report"

#!/bin/bash -eu
# Builds the zevfuzz fuzz target the way OSS-Fuzz and ClusterFuzzLite expect:
# the compile step runs this script as $SRC/build.sh from $SRC/zev (see the
# Dockerfile) and collects what it leaves in $OUT.
#
# From the environment: CXX, CXXFLAGS (the sanitizer and coverage flags of the
# chosen engine and sanitizer: -fsanitize=address,fuzzer-no-link and so on),
# LIB_FUZZING_ENGINE (-fsanitize=fuzzer, or the driver library of AFL++ or
# honggfuzz), SRC and OUT; WORK, when set, holds the object files and the
# generated fixture include. CC and CFLAGS are not used: every unit is C++.
#
# Puts in $OUT (and the same for the other targets: fuzz/targets/ossfuzz_build.sh):
#   zevfuzz                  the fuzz entry and the library units, every one
#                            of them compiled with $CXXFLAGS, with libbsd
#                            linked in statically (the runner's image need
#                            not have it)
#   zevfuzz_seed_corpus.zip  fuzz/corpus/*, flat
#   zevfuzz.dict             fuzz/zevfuzz.dict
#   zevfuzz.options          fuzz/zevfuzz.options (its [libfuzzer] section
#                            names the dictionary)
#
# The units are compiled directly rather than through CMake: the library needs
# no configuration, and the engine's flags then reach every unit unchanged.
#
# The store-file fixtures of tests/stores, which the open_fixture_* seeds open
# by name, are built into the target: fuzz/embed_fixtures.cmake writes them
# into zev_fixtures.inc, and the workspace lays them out in the root that
# every input's names resolve beneath. The seeds therefore open them wherever
# the runner starts the target, with no layout step.
set -euo pipefail

cd "$SRC/zev"

build="${WORK:-$(mktemp -d)}/zev"
generated="$build/generated"
mkdir -p "$build" "$generated"

cmake -DFIXTURE_DIR=tests/stores -DOUTPUT="$generated/zev_fixtures.inc" \
  -P fuzz/embed_fixtures.cmake

# The fuzz entry and its workspace are harness, not code under test, the
# digest guides nothing and the lookup's retries depend on the machine:
# neither libFuzzer's coverage nor AFL++'s instruments them (see
# fuzz/afl_denylist.txt).
export AFL_LLVM_DENYLIST="$PWD/fuzz/afl_denylist.txt"
harness_flags=()
case " $CXXFLAGS " in
*fsanitize=fuzzer* | *fsanitize-coverage*)
  harness_flags=(-fsanitize-coverage-ignorelist="$PWD/fuzz/coverage_ignorelist.txt")
  ;;
esac

# Every unit of src/ except the stand-alone program's main(): libFuzzer (or
# the engine's driver) supplies main.
objects=()
for source in src/*.cpp; do
  [ "$source" = src/zev_main.cpp ] && continue
  object="$build/$(basename "$source" .cpp).o"
  # AFL++'s denylist goes by the file of each function's code and so misses
  # the templates a unit instantiates: the units it lists are compiled past
  # AFL++'s pass altogether.
  unit_flags=()
  if grep -qx "$(basename "$source")" fuzz/afl_denylist.txt; then
    case "$CXX" in *afl-*) unit_flags=(--afl-noopt) ;; esac
  fi
  # CXXFLAGS and LIB_FUZZING_ENGINE are lists of flags: split on purpose.
  # shellcheck disable=SC2086
  $CXX ${unit_flags[@]+"${unit_flags[@]}"} $CXXFLAGS ${harness_flags[@]+"${harness_flags[@]}"} \
    -std=c++20 -Isrc -I"$generated" -c "$source" -o "$object"
  objects+=("$object")
done

# The archive by name, so that no libbsd.so is picked instead. Newer libbsd
# takes its digest functions from libmd; an archive pulls in only what is
# used, so libmd goes on the line wherever the compiler finds it (with the
# flags, which choose the library directories: -m32 for i386).
static_libraries=(-l:libbsd.a)
# shellcheck disable=SC2086
if [ -f "$($CXX $CXXFLAGS -print-file-name=libmd.a)" ]; then
  static_libraries+=(-l:libmd.a)
fi

# shellcheck disable=SC2086
$CXX $CXXFLAGS "${objects[@]}" $LIB_FUZZING_ENGINE "${static_libraries[@]}" -o "$OUT/zevfuzz"

rm -f "$OUT/zevfuzz_seed_corpus.zip"
zip -q -j "$OUT/zevfuzz_seed_corpus.zip" fuzz/corpus/*
cp fuzz/zevfuzz.dict "$OUT/zevfuzz.dict"
cp fuzz/zevfuzz.options "$OUT/zevfuzz.options"

# zevfuzz_grammar and zevfuzz_store, each with its seeds, options and dictionary.
source fuzz/targets/ossfuzz_build.sh

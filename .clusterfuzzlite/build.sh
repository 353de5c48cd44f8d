#!/bin/bash -eu
# Builds the zevfuzz fuzz target the way OSS-Fuzz and ClusterFuzzLite expect:
# the compile step runs this script as $SRC/build.sh from $SRC/zev (see the
# Dockerfile) and collects what it leaves in $OUT.
#
# From the environment: CXX, CXXFLAGS (the sanitizer and coverage flags of the
# chosen engine and sanitizer: -fsanitize=address,fuzzer-no-link and so on),
# LIB_FUZZING_ENGINE (-fsanitize=fuzzer, or the driver library of AFL++ or
# honggfuzz), SRC and OUT; WORK, when set, holds the object files. CC and
# CFLAGS are not used: every unit is C++.
#
# Puts in $OUT (and the same for the other targets: fuzz/targets/ossfuzz_build.sh):
#   zevfuzz                  the fuzz entry and the library units, every one
#                            of them compiled with $CXXFLAGS
#   zevfuzz_seed_corpus.zip  fuzz/corpus/*, flat
#   zevfuzz.dict             fuzz/zevfuzz.dict
#   zevfuzz.options          fuzz/zevfuzz.options (its [libfuzzer] section
#                            names the dictionary)
#
# The units are compiled directly rather than through CMake: the library needs
# no configuration, and the engine's flags then reach every unit unchanged.
#
# Many seeds open the store-file fixtures of tests/stores by name from the
# working directory, which fuzz/layout.sh lays out for local runs. OSS-Fuzz
# runs the target without that layout, so there those opens fail ("cannot be
# opened for reading") and the rest of each seed runs without a store; the
# other seeds do not depend on the layout.
set -euo pipefail

cd "$SRC/zev"

build="${WORK:-$(mktemp -d)}/zev"
mkdir -p "$build"

# Every unit of src/ except the stand-alone program's main(): libFuzzer (or
# the engine's driver) supplies main.
objects=()
for source in src/*.cpp; do
  [ "$source" = src/zev_main.cpp ] && continue
  object="$build/$(basename "$source" .cpp).o"
  # CXXFLAGS and LIB_FUZZING_ENGINE are lists of flags: split on purpose.
  # shellcheck disable=SC2086
  $CXX $CXXFLAGS -std=c++20 -Isrc -c "$source" -o "$object"
  objects+=("$object")
done

# shellcheck disable=SC2086
$CXX $CXXFLAGS "${objects[@]}" $LIB_FUZZING_ENGINE -lbsd -o "$OUT/zevfuzz"

rm -f "$OUT/zevfuzz_seed_corpus.zip"
zip -q -j "$OUT/zevfuzz_seed_corpus.zip" fuzz/corpus/*
cp fuzz/zevfuzz.dict "$OUT/zevfuzz.dict"
cp fuzz/zevfuzz.options "$OUT/zevfuzz.options"

# zevfuzz_grammar and zevfuzz_store, each with its seeds, options and dictionary.
source fuzz/targets/ossfuzz_build.sh

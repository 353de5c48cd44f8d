#!/bin/bash -eu
# Builds the fuzz targets the way OSS-Fuzz and ClusterFuzzLite expect: the
# compile step runs this script as $SRC/build.sh from $SRC/zev (see the
# Dockerfile) and collects what it leaves in $OUT.
#
# From the environment: CXX, CXXFLAGS (the sanitizer and coverage flags of the
# chosen engine and sanitizer: -fsanitize=address,fuzzer-no-link and so on),
# LIB_FUZZING_ENGINE (-fsanitize=fuzzer, or the driver library of AFL++ or
# honggfuzz), SRC, OUT and WORK (the build directory goes under it; a
# temporary directory where it is not set). CC and CFLAGS are not used:
# every unit is C++.
#
# CMake configures the tree with the preset `ossfuzz` (CMakePresets.json):
# the compiler and its flags as the compile step gives them, which every unit
# takes as they are (ZEV_CALLER_FLAGS: no instrumentation of our own on top),
# the engine linked in place of -fsanitize=fuzzer (ZEV_FUZZING_ENGINE) and
# libbsd from its archive (ZEV_STATIC_BSD: -l:libbsd.a, and -l:libmd.a where
# libbsd needs it), so that the runner's image need not have it. How each
# target links is fuzz/targets/targets.cmake. The fuzz entry and its
# workspace (harness), the digest (straight-line code) and the lookup (whose
# retries depend on the machine) stay out of the coverage map: CMake adds
# libFuzzer's ignorelist (fuzz/coverage_ignorelist.txt) where the flags carry
# its coverage, and with AFL++'s compilers the preset gives them
# fuzz/afl_denylist.txt and CMake compiles those units past AFL++'s pass
# (--afl-noopt), since the denylist misses the templates they instantiate.
#
# Puts in $OUT, for each target of fuzz/targets/material.sh (zevfuzz,
# zevfuzz_grammar, zevfuzz_store):
#   TARGET                  the target
#   TARGET_seed_corpus.zip  its seeds (fuzz/corpus or fuzz/corpus_store), flat
#   TARGET.options          fuzz/TARGET.options, whose [libfuzzer] section
#                           names the dictionary
#   the dictionary          the one the options name (zevfuzz.dict,
#                           zevfuzz_store.dict)
#
# The store-file fixtures of tests/stores, which the open_fixture_* seeds open
# by name, are built into the targets: fuzz/embed_fixtures.cmake writes them
# into zev_fixtures.inc in the build directory, and the workspace lays them
# out in the root that every input's names resolve beneath. The seeds
# therefore open them wherever the runner starts a target, with no layout step.
set -euo pipefail

cd "$SRC/zev"
source fuzz/targets/material.sh

export WORK="${WORK:-$(mktemp -d)}"
# The preset's binaryDir.
build="$WORK/zev-build"

cmake --preset ossfuzz
cmake --build --preset ossfuzz -j"$(nproc)"

for target in "${ZEV_FUZZ_TARGETS[@]}"; do
  cp "$build/$target" "$OUT/$target"
  rm -f "$OUT/${target}_seed_corpus.zip"
  zip -q -j "$OUT/${target}_seed_corpus.zip" "$(zev_target_corpus "$target")"/*
  options="$(zev_target_options "$target")"
  cp "$options" "$OUT/"
  while IFS= read -r dict; do
    cp "fuzz/$dict" "$OUT/$dict"
  done < <(zev_options "$options" libfuzzer | sed -n 's/^-dict=//p')
done

#!/bin/bash -eu
# OSS-Fuzz's and ClusterFuzzLite's compile step runs this as $SRC/build.sh
# (see the Dockerfile), in the environment that the preset ossfuzz reads. An
# unset WORK becomes a temporary directory, so that the script can be tried
# without Docker. For each target of fuzz/targets/material.sh it leaves in
# $OUT what the runner collects:
#   TARGET                  the target
#   TARGET_seed_corpus.zip  its seeds, flat
#   TARGET.options          its libFuzzer options, naming the dictionary
#   the dictionary          the one the options name
# Nothing else: the store fixtures that the seeds open are built into the
# targets.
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

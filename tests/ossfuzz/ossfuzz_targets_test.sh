#!/usr/bin/env bash
# The OSS-Fuzz build of the targets beside zevfuzz: .clusterfuzzlite/build.sh,
# run as the compile step runs it for libFuzzer with AddressSanitizer in a
# temporary directory, leaves each of them in $OUT with its seed archive (the
# target's seed directory, flat), its options and the dictionary they name;
# each, started as a fuzzing run starts it (its options as flags, -runs=0),
# reads every seed and the whole dictionary without a crash or a sanitizer
# report; and zevfuzz_grammar starts on its seeds with at least zevfuzz's
# coverage. Exits 77 (skipped) without zip or unzip.
# Usage: tests/ossfuzz/ossfuzz_targets_test.sh [CLANG++]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
cxx="$(command -v "${1:-clang++}")"
need zip unzip

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-ossfuzz-targets-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/zev" "$tmp/out" "$tmp/work"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' path; do
    if [ -f "$root/$path" ]; then printf '%s\0' "$path"; fi
  done | tar -C "$root" --null -T - -cf - | tar -C "$tmp/src/zev" -xf -
cp "$tmp/src/zev/.clusterfuzzlite/build.sh" "$tmp/src/build.sh"
flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address"
flags+=" -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
if ! (cd "$tmp/src/zev" && CC=clang CXX="$cxx" CFLAGS="$flags" CXXFLAGS="$flags" \
  LIB_FUZZING_ENGINE=-fsanitize=fuzzer SRC="$tmp/src" OUT="$tmp/out" WORK="$tmp/work" \
  bash -eu "$tmp/src/build.sh") >"$tmp/build.log" 2>&1; then
  tail -n 30 "$tmp/build.log"
  fail_now "build.sh failed; its last lines above"
fi

source "$root/fuzz/targets/material.sh"
for target in "${ZEV_FUZZ_TARGETS[@]}"; do
  [ "$target" = zevfuzz ] && continue # tests/ossfuzz/ossfuzz_build_test.sh
  out="$tmp/out"
  options="$out/$target.options"
  for file in "$target" "${target}_seed_corpus.zip" "$target.options"; do
    [ -f "$out/$file" ] || fail "\$OUT/$file is missing"
  done
  [ -f "$options" ] || continue
  cmp -s "$options" "$root/$(zev_target_options "$target")" || fail "$target.options differs"
  seeds="$tmp/seeds-$target"
  unzip -q "$out/${target}_seed_corpus.zip" -d "$seeds"
  diff -r "$root/$(zev_target_corpus "$target")" "$seeds" >/dev/null ||
    fail "$target: the seed archive is not $(zev_target_corpus "$target")"
  run_flags=(-runs=0)
  mapfile -t -O 1 run_flags < <(zev_flags "$options" "$out")
  dict="$(zev_flags_dict "${run_flags[@]}")"
  [ -n "$dict" ] && [ -f "$out/$dict" ] || fail "$target: its dictionary '$dict' is not in \$OUT"
  mkdir -p "$tmp/scratch-$target"
  status=0
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" \
    "$root/fuzz/confine.sh" "$tmp/scratch-$target" --rw "$out" --rw "$seeds" -- \
    "$out/$target" "${run_flags[@]}" "$seeds" >/dev/null 2>"$tmp/$target.run" || status=$?
  [ "$status" -eq 0 ] || fail "$target exited with status $status"
  reports="$(grep -a -E 'ERROR: |runtime error:|SUMMARY: |deadly signal|violated|ParseDictionaryFile' \
    "$tmp/$target.run" || true)"
  [ -z "$reports" ] || fail "$target reported: $reports"
  entries="$(grep -c -v -E '^[[:space:]]*(#|$)' "$out/$dict" || true)"
  grep -a -q -x "Dictionary: $entries entries" "$tmp/$target.run" ||
    fail "$target did not load the $entries entries of $dict"
  grep -a -q 'INITED' "$tmp/$target.run" || fail "$target did not get through its seeds"
  [ "$failures" -eq 0 ] && echo "$target: built, $(find "$seeds" -type f | wc -l) seeds read," \
    "$entries dictionary entries, no crash or sanitizer report"
done
# The library's edges are all there in this build too: the grammar target
# starts on zevfuzz's seeds with at least zevfuzz's coverage.
status=0
"$root/tests/fuzz/inited_coverage_test.sh" "$tmp/out/zevfuzz" "$tmp/out/zevfuzz_grammar" \
  "$tmp/seeds-zevfuzz_grammar" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "the OSS-Fuzz build loses edges (above)"
if [ "$failures" -ne 0 ]; then
  for file in "$tmp"/*.run; do
    echo "--- last lines of $(basename "$file")"
    tail -n 15 "$file"
  done
fi
finish

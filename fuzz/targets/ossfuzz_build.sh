# Sourced by .clusterfuzzlite/build.sh once zevfuzz is in $OUT: builds the
# other fuzz targets (fuzz/targets/material.sh) from the same library objects,
# every unit compiled with $CXXFLAGS, and puts beside each in $OUT its seed
# archive, its options and the dictionary they name:
#   zevfuzz_grammar  zevfuzz_grammar_seed_corpus.zip (fuzz/corpus),
#                    zevfuzz_grammar.options (naming zevfuzz.dict)
#   zevfuzz_store    zevfuzz_store_seed_corpus.zip (fuzz/corpus_store),
#                    zevfuzz_store.options, zevfuzz_store.dict
# Uses build.sh's $build and `objects` (the library units, the workspace and
# zevfuzz.o), and its `static_libraries` where it has them.
targets_build="$build/targets"
mkdir -p "$targets_build"
cmake -DFIXTURE_DIR=tests/stores -DOUTPUT="$targets_build/zev_fixtures.inc" \
  -P fuzz/embed_fixtures.cmake

library_objects=()
entry_object=""
for object in "${objects[@]}"; do
  if [ "$(basename "$object")" = zevfuzz.o ]; then
    entry_object="$object"
  else
    library_objects+=("$object")
  fi
done
if declare -p static_libraries >/dev/null 2>&1; then
  target_libraries=("${static_libraries[@]}")
else
  target_libraries=(-lbsd)
fi

# CXXFLAGS and LIB_FUZZING_ENGINE are lists of flags: split on purpose.
# The mutator is harness, not code under test: no coverage feedback of its own.
# shellcheck disable=SC2086
$CXX $CXXFLAGS -fno-sanitize=fuzzer-no-link -std=c++20 -Isrc -Ifuzz/targets -I"$targets_build" \
  -c fuzz/targets/grammar_mutator.cpp -o "$targets_build/grammar_mutator.o"
for unit in store_properties zevfuzz_store; do
  # shellcheck disable=SC2086
  $CXX $CXXFLAGS -std=c++20 -Isrc -Ifuzz/targets -c "fuzz/targets/$unit.cpp" \
    -o "$targets_build/$unit.o"
done

# shellcheck disable=SC2086
$CXX $CXXFLAGS "${library_objects[@]}" "$entry_object" "$targets_build/grammar_mutator.o" \
  $LIB_FUZZING_ENGINE "${target_libraries[@]}" -o "$OUT/zevfuzz_grammar"
# shellcheck disable=SC2086
$CXX $CXXFLAGS "${library_objects[@]}" \
  "$targets_build/store_properties.o" "$targets_build/zevfuzz_store.o" \
  $LIB_FUZZING_ENGINE "${target_libraries[@]}" -o "$OUT/zevfuzz_store"

rm -f "$OUT/zevfuzz_grammar_seed_corpus.zip" "$OUT/zevfuzz_store_seed_corpus.zip"
zip -q -j "$OUT/zevfuzz_grammar_seed_corpus.zip" fuzz/corpus/*
zip -q -j "$OUT/zevfuzz_store_seed_corpus.zip" fuzz/corpus_store/*
cp fuzz/zevfuzz_grammar.options fuzz/zevfuzz_store.options fuzz/zevfuzz_store.dict "$OUT/"

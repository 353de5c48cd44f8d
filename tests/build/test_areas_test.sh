#!/usr/bin/env bash
# The suite's areas as the build declares them: every folder of tests/ with a
# build file of its own is an area that the build takes in, `ctest -R
# '^AREA\.'` selects exactly the tests that the folder declares (as ctest
# lists them from the folder's own build directory), and every test of the
# build belongs to one area.
# Usage: tests/build/test_areas_test.sh TESTS_SOURCE_DIR BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
need ctest python3
tests="$(cd "$1" && pwd)"
build="$(cd "$2" && pwd)"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-areas-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# The names of the tests that ctest lists from DIR with the options given,
# sorted, one a line, into FILE.
list_tests() {
  local file="$1" dir="$2"
  shift 2
  ctest --test-dir "$dir" -N --show-only=json-v1 "$@" >"$tmp/tests.json" 2>"$tmp/err" ||
    fail_now "ctest could not list the tests of $dir: $(head -n 5 "$tmp/err")"
  python3 -c 'import json, sys
for test in json.load(open(sys.argv[1]))["tests"]:
    print(test["name"])' "$tmp/tests.json" | LC_ALL=C sort >"$file"
}

list_tests "$tmp/all" "$build"
[ -s "$tmp/all" ] || fail_now "the build in $build lists no tests"
: >"$tmp/in_areas"
areas=0
for folder in "$tests"/*/; do
  area="$(basename "$folder")"
  [ -f "$folder/CMakeLists.txt" ] || continue
  areas=$((areas + 1))
  if [ ! -f "$build/tests/$area/CTestTestfile.cmake" ]; then
    fail "tests/$area has a build file that the build does not take in"
    continue
  fi
  list_tests "$tmp/folder" "$build/tests/$area"
  list_tests "$tmp/selected" "$build" -R "^$area\\."
  [ -s "$tmp/folder" ] || fail "tests/$area declares no test"
  if ! cmp -s "$tmp/folder" "$tmp/selected"; then
    fail "ctest -R '^$area\\.' does not select the tests of tests/$area:"
    diff "$tmp/folder" "$tmp/selected" | sed -n 's/^</  declared, not selected:/p; s/^>/  selected, not declared:/p'
  fi
  cat "$tmp/folder" >>"$tmp/in_areas"
done
LC_ALL=C sort -o "$tmp/in_areas" "$tmp/in_areas"
if ! cmp -s "$tmp/all" "$tmp/in_areas"; then
  fail "the build's tests are not those of its areas, once each:"
  diff "$tmp/all" "$tmp/in_areas" | sed -n 's/^</  in no area:/p; s/^>/  in an area twice:/p'
fi
finish "$(wc -l <"$tmp/all") tests in $areas areas, each selected whole by its name"

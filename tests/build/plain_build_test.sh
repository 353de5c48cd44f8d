#!/usr/bin/env bash
# The build as a newcomer, a packager or an IDE runs it: a fresh checkout of
# the tree as it stands (its files, committed or not, copied without any
# build directory and committed in a repository of their own, as a clone
# would have them), configured with no preset, no compiler named and no
# options into a directory outside it (`cmake -S TREE -B DIR -G GENERATOR`),
# then `cmake --build DIR`. Nothing of another build can stand
# in for this one's files. zev must link without libFuzzer's instrumentation
# and run a session, zevfuzz must carry the instrumentation and run a seed,
# the build's quick tests must pass in it, and `cmake --install` must
# install zev.
# Usage: tests/build/plain_build_test.sh SOURCE_DIR VERSION GENERATOR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
password="$(zev_fixture_password)"
src="$(cd "$1" && pwd)"
version="$2"
generator="$3"
need git
case "$generator" in
Ninja) need ninja ;;
"Unix Makefiles") need make ;;
esac
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-plain-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
tree="$tmp/tree"
build="$tmp/build"
jobs="$(nproc)"
[ "$jobs" -le 8 ] || jobs=8
run_logged() {
  local log="$1"
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "FAIL: $*; its last lines:"
    tail -n 40 "$log"
    exit 1
  fi
}

copy_tree "$src" "$tree"
[ ! -e "$tree/build" ] || fail_now "the copy of the tree holds a build directory"
run_logged "$tmp/git.log" git -C "$tree" init -q
run_logged "$tmp/git.log" git -C "$tree" add -A
run_logged "$tmp/git.log" git -C "$tree" -c user.name=zev -c user.email=zev@localhost \
  commit -q -m "the tree as it stands"
# Nothing of the calling build may leak in: no compiler, no flags.
run_logged "$tmp/configure.log" env -u CXX -u CXXFLAGS -u LDFLAGS \
  cmake -S "$tree" -B "$build" -G "$generator"
run_logged "$tmp/build.log" cmake --build "$build" -j"$jobs"

# The instrumented units carry libFuzzer's edge counters in a section of
# their own: zevfuzz must have it, zev must not; zevfuzz brings libFuzzer.
counter_sections() { readelf -SW "$build/$1" | grep -c __sancov_cntrs || true; }
for program in zev zevfuzz; do
  [ -x "$build/$program" ] || fail_now "$program was not built"
done
[ "$(counter_sections zev)" -eq 0 ] || fail_now "zev is instrumented"
[ "$(counter_sections zevfuzz)" -eq 1 ] || fail_now "zevfuzz is not instrumented"
nm "$build/zevfuzz" >"$tmp/zevfuzz.symbols"
grep -q ' T LLVMFuzzerRunDriver$' "$tmp/zevfuzz.symbols" || fail_now "zevfuzz lacks libFuzzer"

printf 'init s.zev %s\nsave\nopen s.zev %s\nlist\nclear\nquit\n' "$password" \
  "$password" >"$tmp/script"
(cd "$tmp" && "$build/zev" <"$tmp/script" >"$tmp/session.out")
grep -q '^1 users$' "$tmp/session.out" || fail_now "zev session: $(cat "$tmp/session.out")"
grep -q "<< 'quit' -- success.$" "$tmp/session.out" || fail_now "zev did not quit"
"$tree/tests/cli/arguments_test.sh" "$build/zev" "$version" || fail_now "zev's arguments"

# The target runs confined, as every fuzz target here does, on the script
# beside it.
mkdir "$tmp/fuzz"
cp "$tmp/script" "$tmp/fuzz/script"
"$tree/fuzz/confine.sh" "$tmp/fuzz" -- "$build/zevfuzz" -runs=1 script >"$tmp/fuzz.out" \
  2>"$tmp/fuzz.log" || fail_now "zevfuzz: $(tail -n 5 "$tmp/fuzz.log")"
grep -q '^Executed .* in [0-9]* ms$' "$tmp/fuzz.log" || fail_now "zevfuzz ran no input"

# The build's own quick tests, where it was made.
if ! ctest --test-dir "$build" -L quick -j"$jobs" --output-on-failure >"$tmp/ctest.log" 2>&1; then
  echo "FAIL: the quick tests of the build with no preset ($generator):"
  grep -a -A 30 -E '\*\*\*(Failed|Timeout|Exception)|\(Failed\)|\(Timeout\)' "$tmp/ctest.log" | head -n 200
  exit 1
fi
grep -q '^100% tests passed, 0 tests failed out of [1-9]' "$tmp/ctest.log" ||
  fail_now "no quick test ran: $(tail -n 5 "$tmp/ctest.log")"

run_logged "$tmp/install.log" cmake --install "$build" --prefix "$tmp/prefix"
[ -x "$tmp/prefix/bin/zev" ] || fail_now "cmake --install did not install bin/zev"
[ "$("$tmp/prefix/bin/zev" --version)" = "zev $version" ] || fail_now "installed zev --version"
echo "$generator: built outside the tree with no preset; $(grep -o '[0-9]* tests failed out of [0-9]*' "$tmp/ctest.log" | sed 's/.* out of //') quick tests passed there"

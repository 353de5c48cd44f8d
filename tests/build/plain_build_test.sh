#!/usr/bin/env bash
# The build as packagers and IDEs run it: `cmake -S . -B DIR` with no preset,
# no compiler named and no options, then `cmake --build DIR`, in a scratch
# directory. zev must link without libFuzzer's instrumentation and run a
# session, zevfuzz must carry the instrumentation and run a seed, and
# `cmake --install` must install zev.
# Usage: tests/build/plain_build_test.sh SOURCE_DIR VERSION
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
password="$(zev_fixture_password)"
src="$(cd "$1" && pwd)"
version="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-plain-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
build="$tmp/build"
run_logged() {
  local log="$1"
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "FAIL: $*; its last lines:"
    tail -n 40 "$log"
    exit 1
  fi
}

# Nothing of the calling build may leak in: no compiler, no flags.
run_logged "$tmp/configure.log" env -u CXX -u CXXFLAGS -u LDFLAGS cmake -S "$src" -B "$build"
run_logged "$tmp/build.log" cmake --build "$build" -j"$(nproc)"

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
"$src/tests/cli/arguments_test.sh" "$build/zev" "$version" || fail_now "zev's arguments"

# The target runs confined, as every fuzz target here does, on the script
# beside it.
mkdir "$tmp/fuzz"
cp "$tmp/script" "$tmp/fuzz/script"
"$src/fuzz/confine.sh" "$tmp/fuzz" -- "$build/zevfuzz" -runs=1 script >"$tmp/fuzz.out" \
  2>"$tmp/fuzz.log" || fail_now "zevfuzz: $(tail -n 5 "$tmp/fuzz.log")"
grep -q '^Executed .* in [0-9]* ms$' "$tmp/fuzz.log" || fail_now "zevfuzz ran no input"

run_logged "$tmp/install.log" cmake --install "$build" --prefix "$tmp/prefix"
[ -x "$tmp/prefix/bin/zev" ] || fail_now "cmake --install did not install bin/zev"
[ "$("$tmp/prefix/bin/zev" --version)" = "zev $version" ] || fail_now "installed zev --version"

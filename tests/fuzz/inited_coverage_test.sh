#!/usr/bin/env bash
# zevfuzz_grammar runs zevfuzz's entry and session on zevfuzz's seeds; its
# mutator, which no seed reaches, is all that tells the two apart. So once
# through the seeds (-runs=0, confined), it starts with at least the edges
# that zevfuzz starts with: fewer means that some of the library's calls run
# an uninstrumented copy of a function (the mutator's std::string members,
# say) and the fuzzer is blind to them. The features are only reported: how
# often a retried call loops, which a busy machine changes, moves them by a
# few.
# Usage: tests/fuzz/inited_coverage_test.sh ZEVFUZZ ZEVFUZZ_GRAMMAR [CORPUS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
[ $# -ge 2 ] || fail_now "usage: $0 ZEVFUZZ ZEVFUZZ_GRAMMAR [CORPUS]"
corpus="$(cd "${3:-$root/fuzz/corpus}" && pwd)"
need_confinement "the seeds save and open files"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-inited-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# inited TARGET: "COV FT" of TARGET's INITED line on the seeds.
inited() {
  local target name
  target="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
  name="$(basename "$target")"
  mkdir -p "$tmp/$name"
  "$root/fuzz/confine.sh" "$tmp/$name" --ro "$corpus" -- \
    "$target" -runs=0 "$corpus" >/dev/null 2>"$tmp/$name.log" || true
  sed -n 's/.*INITED cov: \([0-9]*\) ft: \([0-9]*\) .*/\1 \2/p' "$tmp/$name.log"
}

read -r plain_cov plain_ft <<<"$(inited "$1")"
read -r grammar_cov grammar_ft <<<"$(inited "$2")"
[ -n "${plain_cov:-}" ] || fail_now "no INITED line from $1: $(tail -n 5 "$tmp/$(basename "$1").log")"
[ -n "${grammar_cov:-}" ] || fail_now "no INITED line from $2: $(tail -n 5 "$tmp/$(basename "$2").log")"
[ "$grammar_cov" -ge "$plain_cov" ] ||
  fail "zevfuzz_grammar starts with cov $grammar_cov, zevfuzz with $plain_cov"
finish "on $(find "$corpus" -type f | wc -l) seeds: zevfuzz cov $plain_cov ft $plain_ft," \
  "zevfuzz_grammar cov $grammar_cov ft $grammar_ft"

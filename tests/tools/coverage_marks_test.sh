#!/usr/bin/env bash
# scripts/coverage_lines.py reads the "no-input" marks as it says: a marked
# function is left out whole, a marked block from the line after its opening
# line through its closing brace, and a "} else {" that closes one runs for
# what follows; a mark of no class, or on a line that opens no block, is an
# error. The fixture is tests/tools/coverage_marks/: a source, an lcov export
# of it and the uncovered lines it must give.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
fixture="$root/tests/tools/coverage_marks"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-marks-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src"
cp "$fixture/marked.cpp" "$tmp/src/"
sed "s|^SF:SRC/|SF:$tmp/src/|" "$fixture/marked.lcov" >"$tmp/marked.lcov"
lines() { python3 "$root/scripts/coverage_lines.py" --src "$tmp/src" --under "$tmp/src" "$@"; }

terse="$(lines --terse "$tmp/marked.lcov" "$tmp/uncovered.txt")"
# 14 lines, 7 ran; none is alloc or random; 6 are marked.
[ "$terse" = "7 14 7 14 7 8" ] || fail "figures '$terse', not '7 14 7 14 7 8'"
diff "$fixture/expected_uncovered.txt" "$tmp/uncovered.txt" >"$tmp/diff" ||
  fail "uncovered lines differ (< expected, > got): $(tr '\n' ' ' <"$tmp/diff")"

sed -i 's|no-input: system|no-input: sytsem|' "$tmp/src/marked.cpp"
if lines "$tmp/marked.lcov" >/dev/null 2>"$tmp/err" || ! grep -q "no class 'sytsem'" "$tmp/err"; then
  fail "a mark of no class was not refused: $(cat "$tmp/err")"
fi
cp "$fixture/marked.cpp" "$tmp/src/"
sed -i 's|^  return x;$|  return x; // no-input: dead|' "$tmp/src/marked.cpp"
if lines "$tmp/marked.lcov" >/dev/null 2>"$tmp/err" || ! grep -q "opens no block" "$tmp/err"; then
  fail "a mark on a line that opens no block was not refused: $(cat "$tmp/err")"
fi
# Every mark in src/ itself is well formed.
python3 - "$root" <<'PY' || fail "a mark in src/ is malformed"
import sys
from pathlib import Path
sys.path.insert(0, str(Path(sys.argv[1]) / "scripts"))
import coverage_lines
for source in sorted((Path(sys.argv[1]) / "src").glob("*.[ch]*")):
    coverage_lines.marked_lines(source.read_text().split("\n"), source.name)
PY
finish "the no-input marks leave out what they say, and bad marks are refused"

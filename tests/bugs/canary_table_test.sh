#!/usr/bin/env bash
# The canary of the planted bugs (fuzz/bugs/zev_canary.h) against its reader
# (scripts/lab.py canary): a probe program with two canaries, built here, runs
# with ZEV_CANARY_TABLE set and then without it. The table counts what the
# probe and its forked child reached and triggered, with first times within
# the run; the reader reads the same counts from it; the canary's line comes
# once per trigger; without the variable no table is made and the lines
# still come.
# Usage: tests/bugs/canary_table_test.sh CXX
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
cxx="$1"
python="$(command -v /usr/bin/python3 || command -v python3 || true)"
[ -n "$python" ] || skip "no python3 to read the table with"
work="$(mktemp -d "${TMPDIR:-/tmp}/zev-canary-XXXXXX")"
trap 'rm -rf -- "$work"' EXIT
"$cxx" -std=c++20 -Wall -Wextra -Wconversion -Wsign-conversion -Wold-style-cast -Werror \
  -I"$root/fuzz/bugs" "$root/tests/bugs/canary_probe.cpp" -o "$work/probe"

before="$(date +%s%N)"
ZEV_CANARY_TABLE="$work/table" "$work/probe" 2>"$work/stderr"
after="$(date +%s%N)"
[ "$(grep -c '^ZEV-BUG ZB03 triggered$' "$work/stderr")" -eq 3 ] ||
  fail "three 'ZEV-BUG ZB03 triggered' lines expected, standard error was: $(cat "$work/stderr")"
grep -q ZB07 "$work/stderr" && fail "ZB07 was never triggered, yet its line came"

"$python" - "$work/table" "$before" "$after" <<'PYTHON' || fail "the table's counts or times"
import struct, sys
data = open(sys.argv[1], "rb").read()
before, after = int(sys.argv[2]), int(sys.argv[3])
magic, version, slots = struct.unpack_from("<8sII", data)
assert (magic, version, slots) == (b"ZEVCANRY", 1, 64), (magic, version, slots)
assert len(data) == 16 + 64 * 32, len(data)
def slot(n):
    return struct.unpack_from("<4Q", data, 16 + 32 * n)
reached, triggered, first_reached, first_triggered = slot(3)
assert (reached, triggered) == (4, 3), (reached, triggered)
assert before <= first_reached <= first_triggered <= after, (before, first_reached, first_triggered, after)
reached, triggered, first_reached, first_triggered = slot(7)
assert (reached, triggered, first_triggered) == (1, 0, 0), slot(7)
assert before <= first_reached <= after
for n in range(64):
    if n not in (3, 7):
        assert slot(n) == (0, 0, 0, 0), (n, slot(n))
PYTHON
[ "$("$python" "$root/scripts/lab.py" canary "$work/table" | tr '\n' ' ')" = "ZB03 " ] ||
  fail "lab.py canary reads '$("$python" "$root/scripts/lab.py" canary "$work/table")', not ZB03"

# Without the variable: the lines, and no table anywhere.
(cd "$work" && env -u ZEV_CANARY_TABLE ./probe 2>"$work/stderr-unset")
[ "$(grep -c '^ZEV-BUG ZB03 triggered$' "$work/stderr-unset")" -eq 3 ] ||
  fail "without ZEV_CANARY_TABLE the canary's lines must still come"
[ "$(find "$work" -newer "$work/stderr" -type f ! -name stderr-unset | wc -l)" -eq 0 ] ||
  fail "without ZEV_CANARY_TABLE a file was made"

# A trigger build: the input that fired each bug first is saved by its id,
# whatever the id's form, once over every process; the fixed path is taken.
flags=(-std=c++20 -Wall -Wextra -Werror -DZEV_CANARY_TRIGGER -I"$root/fuzz/bugs")
"$cxx" "${flags[@]}" -c "$root/tests/bugs/trigger_probe.cpp" -o "$work/entry.o"
"$cxx" "${flags[@]}" -DPROBE_DRIVER -c "$root/tests/bugs/trigger_probe.cpp" -o "$work/driver.o"
"$cxx" "$work/entry.o" "$work/driver.o" -Wl,--wrap=LLVMFuzzerTestOneInput -o "$work/trigger"
mkdir "$work/inputs"
ZEV_CANARY_TABLE="$work/trigger-table" ZEV_CANARY_INPUTS="$work/inputs" "$work/trigger" 2>/dev/null ||
  fail "the trigger build took a planted path (status $?)"
[ "$(ls "$work/inputs" | tr '\n' ' ')" = "PNG12 ZB03 " ] ||
  fail "inputs saved: '$(ls "$work/inputs" | tr '\n' ' ')', not PNG12 and ZB03"
[ "$(cat "$work/inputs/PNG12" 2>/dev/null)" = abcd ] || fail "PNG12's input is not the first that fired it"
[ "$(cat "$work/inputs/ZB03" 2>/dev/null)" = 'xyz!' ] || fail "ZB03's input is not the first that fired it"
printf 'id\tdepth\ttarget\nZB03\tshallow\tprobe\nPNG12\tshallow\tprobe\n' >"$work/catalogue.tsv"
[ "$("$python" "$root/scripts/lab.py" canary "$work/trigger-table" --catalogue "$work/catalogue.tsv" |
  tr '\n' ' ')" = "PNG12 ZB03 " ] ||
  fail "lab.py canary does not name PNG12 and ZB03 by the catalogue's ids"

finish "the canary counts, times, reports and saves as its reader reads it"

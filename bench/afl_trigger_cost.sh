#!/usr/bin/env bash
# What a trigger build of every planted bug costs AFL++ against the tree
# without bugs built alike (scripts/bugs.sh build all|none --mode trigger
# --engine afl): instructions per execution over one fixed set of inputs,
# which the machine's noise does not move, and executions per second of
# pairs of afl-fuzz runs at once, which it does.
#
# Usage: bench/afl_trigger_cost.sh [--rates SECONDS [PAIRS]]
#
# Instructions: zevfuzz of each build runs every seed of fuzz/corpus once
# (the AFL++ driver's file arguments) under Valgrind's callgrind, confined,
# with a canary table and an inputs directory as the time-to-bug bench gives
# every trial; the figure is the inclusive count of the engine's call of the entry
# (__wrap_LLVMFuzzerTestOneInput in the trigger build, the entry itself in
# the other) divided by the inputs run, so that start-up is left out, as the
# fork server leaves it out. Valgrind cannot run AddressSanitizer's builds,
# so these are the UBSan builds (--sanitizer undefined: the same AFL++
# instrumentation, patches and canary); nor does its release here know
# openat2(2), which bench/valgrind_openat2.cpp, preloaded into both, answers
# with openat(2). Each build's AFL++ map size is printed beside it.
#
# Rates (--rates): the time-to-bug bench's AFL++ with the dictionary
# (scripts/lab.py bugs --configs aflpp_dict --starts seeds) on each build,
# the ASan and UBSan ones it fuzzes, PAIRS trials of SECONDS each (default
# 5), the two benches at once, so 2 x PAIRS trials side by side; each trial's
# executions over its own wall time, and the ratio trigger / no bugs of each
# pair (trial n of both runs with seed n). Their results folders go to
# build/lab/.
{
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/lib.sh

usage() {
  echo "usage: $0 [--rates SECONDS [PAIRS]]" >&2
  exit 2
}
seconds=0
pairs=5
if [ $# -gt 0 ]; then
  [ "$1" = --rates ] && [ $# -ge 2 ] && [ $# -le 3 ] || usage
  seconds="$2"
  [ $# -lt 3 ] || pairs="$3"
  for number in "$seconds" "$pairs"; do
    [[ "$number" =~ ^[1-9][0-9]*$ ]] || usage
  done
fi

scripts/deps.sh build afl confine callgrind
zev_confines || {
  echo "zev: bubblewrap cannot run here, and the targets run only confined" >&2
  exit 1
}
scratch="$(mktemp -d "${TMPDIR:-/tmp}/zev-afl-cost.XXXXXX")"
trap 'rm -rf -- "$scratch"' EXIT

build() { scripts/bugs.sh build "$1" --mode trigger --engine afl --sanitizer "$2" --targets zevfuzz; }
echo "zev: building zevfuzz with every bug and with none, trigger builds, AFL++ with UBSan" >&2
declare -A measured
for id in all none; do
  measured[$id]="$(build "$id" undefined)/zevfuzz"
done
clang++ -std=c++20 -O2 -shared -fPIC -o "$scratch/openat2.so" bench/valgrind_openat2.cpp -ldl

# map_size BINARY: the edges in AFL++'s map of BINARY.
map_size() {
  fuzz/confine.sh "$scratch" -- afl-showmap -o /dev/null -- "$1" </dev/null 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' | sed -n 's/.*(map size \([0-9]*\),.*/\1/p' | head -n 1
}

# instructions ID: the instructions per execution of build ID's zevfuzz.
instructions() {
  local id="$1" dir="$scratch/$1"
  mkdir -p "$dir/inputs" "$dir/work"
  # Valgrind reads no DWARF 5 of this clang: a copy without debugging
  # information runs instead.
  objcopy --strip-debug "${measured[$id]}" "$dir/zevfuzz"
  cp "$scratch/openat2.so" "$dir/"
  local seeds=()
  mapfile -t seeds < <(find "$root/fuzz/corpus" -maxdepth 1 -type f | sort)
  # The driver skips an empty file.
  local non_empty
  non_empty="$(find "$root/fuzz/corpus" -maxdepth 1 -type f -size +0 | wc -l)"
  fuzz/confine.sh "$dir/work" --rw "$dir" -- env LD_PRELOAD="$dir/openat2.so" \
    ZEV_CANARY_TABLE="$dir/canary" ZEV_CANARY_INPUTS="$dir/inputs" \
    valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out" \
    "$dir/zevfuzz" "${seeds[@]}" >"$dir/log" 2>&1 || {
    echo "zev: $id under callgrind failed; the end of its log:" >&2
    tail -n 5 "$dir/log" >&2
    return 1
  }
  local runs
  runs="$(python3 - "$dir/callgrind.out" <<'PY'
import re, sys
# The calls of the entry made by the driver (callgrind's format names a
# function once, then by its number), not by the wrapper.
names, caller, callee, calls = {}, "", "", 0
for line in open(sys.argv[1], errors="replace"):
    named = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
    if named:
        kind, number, name = named.groups()
        name = names.setdefault(number, name or "")
        if kind == "fn":
            caller = name
        else:
            callee = name
    elif line.startswith("calls=") and caller != "__wrap_LLVMFuzzerTestOneInput" and re.fullmatch(r"(__wrap_)?LLVMFuzzerTestOneInput", callee):
        calls += int(line.split("=")[1].split()[0])
print(calls)
PY
)"
  [ "$runs" -eq "$non_empty" ] || {
    echo "zev: $id ran $runs of the $non_empty inputs that are not empty" >&2
    return 1
  }
  callgrind_annotate --inclusive=yes "$dir/callgrind.out" 2>/dev/null |
    sed -n 's/^ *\([0-9,]*\) .*:\(__wrap_\)\{0,1\}LLVMFuzzerTestOneInput \[.*/\1/p' | head -n 1 |
    tr -d , | awk -v runs="$runs" '{ printf "%d %d\n", $1 / runs, runs }'
}

printf 'build\tinstructions per execution\tinputs\tAFL++ map size\n'
declare -A per_exec
for id in all none; do
  figures="$(instructions "$id")"
  read -r per_exec[$id] runs <<<"$figures"
  printf '%s\t%s\t%s\t%s\n' "$id" "${per_exec[$id]}" "$runs" "$(map_size "${measured[$id]}")"
done
python3 -c 'import sys; a, b = map(int, sys.argv[1:]); print(f"trigger / no bugs\t{a / b:.4f}\t(at most {1 / 0.9:.4f})")' \
  "${per_exec[all]}" "${per_exec[none]}"

[ "$seconds" -gt 0 ] || exit 0
stamp="$(date +%Y%m%d-%H%M%S)"
echo "zev: $pairs trials of $seconds s of AFL++ on each build, all at once" >&2
for planted in all none; do
  out="$root/build/lab/afl-trigger-cost-$stamp-$planted"
  /usr/bin/python3 scripts/lab.py bugs --configs aflpp_dict --starts seeds --trials "$pairs" \
    --jobs "$pairs" --seconds "$seconds" --out "$out" $([ "$planted" = all ] || echo --without-bugs) \
    >"$scratch/$planted.log" 2>&1 &
done
wait
printf '\npair\ttrigger exec/s\tno bugs exec/s\tratio\n'
python3 - "$root/build/lab/afl-trigger-cost-$stamp" "$pairs" <<'PY'
import csv, sys
prefix, pairs = sys.argv[1], int(sys.argv[2])
rates = {}
for planted in ("all", "none"):
    with open(f"{prefix}-{planted}/trials.csv") as f:
        rates[planted] = {int(t["seed"]): int(t["exec_per_second"] or 0) for t in csv.DictReader(f)}
for n in range(1, pairs + 1):
    a, b = rates["all"].get(n, 0), rates["none"].get(n, 0)
    print(f"{n}\t{a}\t{b}\t{a / b:.2f}" if b else f"{n}\t{a}\t{b}\t-")
print(f"results: {prefix}-all, {prefix}-none")
PY
exit
}

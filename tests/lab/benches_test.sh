#!/usr/bin/env bash
# Every bench of the lab at one trial and one job, on stand-in builds
# (tests/lab/stand_in/: --builds names them), each with a trial that fails:
# the bench ends within its time, keeps every trial's outcome (the failed one
# as it failed, never dropped), writes its results folder in the schema and
# its report. Time to bug reads the stand-in's canary table and detects its
# bug through the stand-in crash build; the engine comparison reads the
# engines' own counts where no coverage build is given; the rate bench runs
# every target in turn. A configuration of the tree before runs that tree's
# build and is set against this tree's in the report.
# Usage: tests/lab/benches_test.sh
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
need_confinement "and the lab runs every trial confined"
python=/usr/bin/python3
[ -x "$python" ] || skip "no Debian python3"
"$python" -c 'import matplotlib, scipy' 2>/dev/null || skip "no python3-matplotlib or python3-scipy"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-lab-benches-XXXXXX")"
trap '[ -n "${ZEV_KEEP:-}" ] || rm -rf "$tmp"' EXIT
stand_in="$zev_root/tests/lab/stand_in"

mkdir -p "$tmp/libfuzzer" "$tmp/before" "$tmp/afl" "$tmp/crash/ZB01" "$tmp/crash/ZB02"
for name in zevfuzz zevfuzz_grammar zevfuzz_store; do cp "$stand_in/libfuzzer" "$tmp/libfuzzer/$name"; done
# The tree before's zevfuzz_grammar starts (the stand-in fails under that name).
printf '#!/bin/sh\nexec %q "$@"\n' "$stand_in/libfuzzer" >"$tmp/before/zevfuzz_grammar"
chmod +x "$tmp/before/zevfuzz_grammar"
cp "$stand_in/libfuzzer" "$tmp/afl/zevfuzz"
for bug in ZB01 ZB02; do cp "$stand_in/crash" "$tmp/crash/$bug/zevfuzz"; done
cat >"$tmp/builds.json" <<JSON
{"libfuzzer": "$tmp/libfuzzer", "libfuzzer-before": "$tmp/before", "afl": "$tmp/afl", "afl-cmplog": "$tmp/afl",
 "afl-fuzz": "$stand_in/afl-fuzz", "crash": "$tmp/crash/{bug}"}
JSON
# Two bugs in play: ZB01 and ZB02 of the catalogue, whatever its columns
# (ZB02 is retired there, so its `retired` column is emptied).
awk -F'\t' -v OFS='\t' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "retired") r = i; print; next }
  $1 == "ZB01" || $1 == "ZB02" { if (r) $r = ""; print }' "$zev_root/fuzz/bugs/catalogue.tsv" >"$tmp/catalogue.tsv"

# bench | its options | the trial that fails | how it fails
benches=(
  "bugs|--configs libfuzzer grammar grammar_before --starts empty --catalogue $tmp/catalogue.tsv --seconds 2|grammar-empty-1|exit 1"
  "engines|--configs libfuzzer aflpp_dict aflpp_cmplog --seconds 3|aflpp_cmplog-empty-1|exit 2"
  "rate|--targets --rounds 1 --runs 3000|zevfuzz_grammar-1|exit 1"
)
for row in "${benches[@]}"; do
  IFS="|" read -r bench options failing how <<<"$row"
  out="$tmp/$bench"
  status=0
  # shellcheck disable=SC2086 # the options' words
  timeout 120 "$python" "$zev_root/scripts/lab.py" "$bench" $options --builds "$tmp/builds.json" \
    --out "$out" --interval 1 $([ "$bench" = rate ] || echo --trials 1 --jobs 1) \
    >"$tmp/$bench.log" 2>&1 || status=$?
  [ "$status" -ne 124 ] || fail_now "$bench did not end within 120 s: $(tail -n 5 "$tmp/$bench.log")"
  [ "$status" -eq 0 ] || fail "$bench ended with $status: $(tail -n 5 "$tmp/$bench.log")"
  "$python" - "$out" "$bench" "$failing" "$how" <<'PYTHON' || fail "$bench's results folder"
import csv, json, pathlib, re, sys
out, kind, failing, how = pathlib.Path(sys.argv[1]), *sys.argv[2:]
run = json.loads((out / "run.json").read_text())
assert run["schema"] == 1 and run["kind"] == kind, run
assert run["commit"] and run["machine"]["cores"] and run["ended"], run
trials = list(csv.DictReader(open(out / "trials.csv")))
outcomes = {t["trial"]: t["outcome"] for t in trials}
assert set(outcomes) == set(run["planned"]), (outcomes, run["planned"])
assert outcomes.pop(failing) == how, (failing, outcomes)
assert set(outcomes.values()) == {"ok"}, outcomes
assert (out / "trials" / failing / "log.txt").read_text().strip(), "the failed trial's log"
for t in trials:
    if t["outcome"] == "ok":
        assert int(t["executions"]) > 0 and int(t["exec_per_second"]) > 0, t
page = (out / "report.html").read_text()
assert failing in page and how in page, "the failed trial is not in the report"
assert not re.search(r'(src|href|url)\s*[=(]\s*["\']?(https?:|//)', page), "a link out of the page"
if kind == "bugs":
    bugs = {(b["trial"], b["bug"]): b for b in csv.DictReader(open(out / "bugs.csv"))}
    zb01, zb02 = bugs[("libfuzzer-empty-1", "ZB01")], bugs[("libfuzzer-empty-1", "ZB02")]
    assert 0.1 < float(zb01["triggered_s"]) < 0.5 and zb01["detected"] == "True", zb01
    assert 0.2 < float(zb02["reached_s"]) < 0.6 and zb02["triggered_s"] == "", zb02
    assert "triggered 1/1" in page, "no bug triggered in the report"
    before = bugs[("grammar_before-empty-1", "ZB01")]
    assert before["triggered_s"] and before["detected"] == "True", before
    assert "the tree before" in page, "no comparison with the tree before in the report"
if kind == "rate":
    # The CPU time of the run's processes, counted inside the confinement.
    assert all(float(t["cpu_seconds"]) > 0 and int(t["exec_per_cpu_second"]) > 0
               for t in trials if t["outcome"] == "ok"), trials
if kind == "engines":
    samples = [s for s in csv.DictReader(open(out / "samples.csv"))]
    assert {s["config"] for s in samples} >= {"libfuzzer", "aflpp_dict"}, samples
    assert [s["seconds"] for s in samples if s["config"] == "libfuzzer"] == ["1", "2", "3"]
    assert all(s["edges"] for s in samples if s["config"] != "aflpp_cmplog"), samples
figures = sorted(p.name for p in (out / "figures").iterdir())
assert figures and page.count("<svg") == len(figures), (figures, page.count("<svg"))
PYTHON
  grep -q "trials done\|round 1 of 1" "$tmp/$bench.log" || fail "$bench showed no progress: $(head -n 5 "$tmp/$bench.log")"
done
# A configuration of the tree before, with no tree before given, says so
# before it builds anything.
status=0
"$python" "$zev_root/scripts/lab.py" bugs --configs grammar_before --out "$tmp/no-before" \
  >"$tmp/no-before.log" 2>&1 || status=$?
[ "$status" -ne 0 ] && grep -q -- "--before TREE" "$tmp/no-before.log" ||
  fail "grammar_before without --before: status $status, $(tail -n 2 "$tmp/no-before.log")"
# Time to bug names the bugs so far while it runs.
grep -q "bugs triggered so far: 1 of 2 (ZB01)" "$tmp/bugs.log" ||
  fail "the bugs bench's progress names no bug: $(grep 'trials done' "$tmp/bugs.log" | tail -n 2)"
finish "three benches at one trial and one job ended, each with its failed trial kept and reported"

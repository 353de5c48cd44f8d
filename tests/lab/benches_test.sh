#!/usr/bin/env bash
# Every bench of the lab at one trial and one job, on stand-in builds
# (tests/lab/stand_in/: --builds names them), each with a trial that fails:
# the bench ends within its time, keeps every trial's outcome (the failed one
# as it failed, never dropped), writes its results folder in the schema and
# its report. Time to bug reads the stand-in's canary table and detects its
# bug through the stand-in crash build; the engine comparison reads the
# engines' own counts where no coverage build is given; the rate bench runs
# every target in turn, and in its campaign mode the main job beside
# independent processes and fork mode.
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

mkdir -p "$tmp/libfuzzer" "$tmp/afl" "$tmp/crash/ZB01" "$tmp/crash/ZB02"
for name in zevfuzz zevfuzz_grammar zevfuzz_store; do cp "$stand_in/libfuzzer" "$tmp/libfuzzer/$name"; done
cp "$stand_in/libfuzzer" "$tmp/afl/zevfuzz"
for bug in ZB01 ZB02; do cp "$stand_in/crash" "$tmp/crash/$bug/zevfuzz"; done
cat >"$tmp/builds.json" <<JSON
{"libfuzzer": "$tmp/libfuzzer", "afl": "$tmp/afl", "afl-cmplog": "$tmp/afl",
 "afl-fuzz": "$stand_in/afl-fuzz", "crash": "$tmp/crash/{bug}"}
JSON
# Two bugs in play: ZB01 and ZB02 of the catalogue, whatever its columns
# (ZB02 is retired there, so its `retired` column is emptied).
awk -F'\t' -v OFS='\t' 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "retired") r = i; print; next }
  $1 == "ZB01" || $1 == "ZB02" { if (r) $r = ""; print }' "$zev_root/fuzz/bugs/catalogue.tsv" >"$tmp/catalogue.tsv"

# bench | its options | the trials that fail | how they fail
benches=(
  "bugs|--configs libfuzzer grammar --starts empty --catalogue $tmp/catalogue.tsv --seconds 2 --trials 1 --jobs 1|grammar-empty-1|exit 1"
  "engines|--configs libfuzzer aflpp_dict aflpp_cmplog --seconds 3 --trials 1 --jobs 1|aflpp_cmplog-empty-1|exit 2"
  "rate|--targets --rounds 1 --runs 3000|zevfuzz_grammar-1|exit 1"
  "rate|--campaign --rounds 1 --seconds 2 --jobs 1|zevfuzz_grammar-processes-1 zevfuzz_grammar-main-1 zevfuzz_grammar-fork-1|exit 1"
  "scale|--target zevfuzz --seconds 3 --jobs 1 2 3 --rounds 1 --schedule packed --arms main independent one_folder listing inflow --stale 40 --inflow 3 --pool $zev_root/fuzz/corpus||"
)
for row in "${benches[@]}"; do
  IFS="|" read -r bench options failing how <<<"$row"
  name="$bench$(grep -o -- '--campaign' <<<"$options" || true)"
  out="$tmp/$name"
  status=0
  # shellcheck disable=SC2086 # the options' words
  timeout 120 "$python" "$zev_root/scripts/lab.py" "$bench" $options --builds "$tmp/builds.json" \
    --out "$out" --interval 1 >"$tmp/$name.log" 2>&1 || status=$?
  [ "$status" -ne 124 ] || fail_now "$name did not end within 120 s: $(tail -n 5 "$tmp/$name.log")"
  [ "$status" -eq 0 ] || fail "$name ended with $status: $(tail -n 5 "$tmp/$name.log")"
  "$python" - "$out" "$bench" "$failing" "$how" <<'PYTHON' || fail "$name's results folder"
import csv, json, pathlib, re, sys
out, kind, failing, how = pathlib.Path(sys.argv[1]), *sys.argv[2:]
failing = failing.split()
run = json.loads((out / "run.json").read_text())
assert run["schema"] == 1 and run["kind"] == kind, run
assert run["commit"] and run["machine"]["cores"] and run["ended"], run
trials = list(csv.DictReader(open(out / "trials.csv")))
outcomes = {t["trial"]: t["outcome"] for t in trials}
assert set(outcomes) == set(run["planned"]), (outcomes, run["planned"])
for trial in failing:
    assert outcomes.pop(trial) == how, (trial, outcomes)
    assert (out / "trials" / trial / "log.txt").read_text().strip(), f"{trial}'s log"
assert set(outcomes.values()) == {"ok"}, outcomes
for t in trials:
    if t["outcome"] == "ok":
        assert int(t["executions"]) > 0 and int(t["exec_per_second"]) > 0, t
page = (out / "report.html").read_text()
assert all(trial in page for trial in failing) and how in page, "a failed trial is not in the report"
assert not re.search(r'(src|href|url)\s*[=(]\s*["\']?(https?:|//)', page), "a link out of the page"
if kind == "bugs":
    bugs = {(b["trial"], b["bug"]): b for b in csv.DictReader(open(out / "bugs.csv"))}
    zb01, zb02 = bugs[("libfuzzer-empty-1", "ZB01")], bugs[("libfuzzer-empty-1", "ZB02")]
    # The stand-in records ZB01 reached 0.1 s and triggered 0.2 s after it
    # starts, ZB02 reached at 0.3 s: times from the trial's start, which its
    # own start follows by however long a loaded machine takes.
    reached, triggered = float(zb01["reached_s"]), float(zb01["triggered_s"])
    assert 0.1 <= reached < float(zb01["censored_at_s"]), zb01
    assert abs(triggered - reached - 0.1) < 0.002 and zb01["detected"] == "True", zb01
    assert abs(float(zb02["reached_s"]) - reached - 0.2) < 0.002 and zb02["triggered_s"] == "", zb02
    assert "triggered 1/1" in page, "no bug triggered in the report"
if kind == "engines":
    samples = [s for s in csv.DictReader(open(out / "samples.csv"))]
    assert {s["config"] for s in samples} >= {"libfuzzer", "aflpp_dict"}, samples
    assert [s["seconds"] for s in samples if s["config"] == "libfuzzer"] == ["1", "2", "3"]
    assert all(s["edges"] for s in samples if s["config"] != "aflpp_cmplog"), samples
if run.get("mode") == "campaign":
    # Every arm beside the independent processes of its target; fork mode's
    # count read from its parent's status lines, the main job's from its own
    # results folder.
    assert run["against"]["zevfuzz-main"] == "zevfuzz-processes", run["against"]
    for arm in ("processes", "main", "fork"):
        outcome = json.loads((out / "trials" / f"zevfuzz_store-{arm}-1" / "outcome.json").read_text())
        assert outcome["engine_executions"] > 0 and outcome["jobs"] == 1, outcome
    assert "zevfuzz_store-processes" in page and "per core-second" in page, "no campaign table"
if kind == "scale":
    # Packed: the 1-job arms beside the 2-job ones, at once, the 3-job ones
    # in a slot of their own (no more processes than them); every arm's
    # corpus merged at the end and its jobs' folders gone. The listing arm's
    # folder held its stale inputs and the inflow arm's the arriving ones
    # while they ran, and each took its own away.
    assert run["schedule"] == "packed" and run["stale"] == 40 and run["inflow"] == 3, run
    started = {t: json.loads((out / "trials" / t / "outcome.json").read_text())["started_ns"]
               for t in outcomes}
    small = [started[t] for t in outcomes if t.split("-")[1] in ("1", "2")]
    assert len(small) == 10 and max(small) - min(small) < 2e9, started
    large = [started[t] for t in outcomes if t.split("-")[1] == "3"]
    assert min(small) > max(large) + 3e9 or min(large) > max(small) + 3e9, started
    for trial in outcomes:
        assert not (out / "trials" / trial / "jobs").exists() or \
            not any((out / "trials" / trial / "jobs").rglob("*")), trial
        samples = list(csv.DictReader(open(out / "trials" / trial / "samples.csv")))
        most = max(int(s["job_inputs"]) for s in samples)
        if trial.startswith("listing-"):
            assert most >= 40 * int(trial.split("-")[1]), (trial, most)
        elif trial.startswith("inflow-"):
            assert most > 1 * int(trial.split("-")[1]), (trial, most)
    assert "listing stale inputs" in page and "to independent" in page, "no scale table"
figures = sorted(p.name for p in (out / "figures").iterdir())
assert figures and page.count("<svg") == len(figures), (figures, page.count("<svg"))
PYTHON
  grep -q "trials done\|round 1 of 1" "$tmp/$name.log" || fail "$name showed no progress: $(head -n 5 "$tmp/$name.log")"
done
# Time to bug names the bugs so far while it runs.
grep -q "bugs triggered so far: 1 of 2 (ZB01)" "$tmp/bugs.log" ||
  fail "the bugs bench's progress names no bug: $(grep 'trials done' "$tmp/bugs.log" | tail -n 2)"
finish "five benches at one trial and one job ended, each with its failed trial kept and reported"

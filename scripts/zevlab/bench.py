"""The benches: the engine comparison (coverage over time from an empty
corpus), time to bug on the planted bugs, and the rate of executions. Each
plans its trials as plan files in its results folder, has a runner run them
(the local one unless another is given), and collects the outcome files into
the folder's tables, from which its report is made."""

import json
import os
import pathlib
import subprocess
import time

from . import catalogue, configs, counters, results
from .configs import ROOT
from .trials import GRACE, LocalRunner, ProgressLine

BUGS_SH = ROOT / "scripts" / "bugs.sh"


def _quiet(command, **kwargs):
    subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL, **kwargs)


def cmake_build(preset, targets, clean=False):
    _quiet(["cmake", "--preset", preset])
    _quiet(["cmake", "--build", "--preset", preset, "--target", *targets,
            f"-j{min(8, os.cpu_count())}"] + ["--clean-first"] * clean)
    return ROOT / "build" / preset


def shipped_build(role, targets=("zevfuzz",)):
    """ROLE's build of the shipped tree (configs.PRESETS): its directory, or
    for the mutator its library."""
    if role == "mutator":
        return cmake_build(configs.PRESETS[role], [configs.MUTATOR_TARGET]) / configs.MUTATOR_FILE
    return cmake_build(configs.PRESETS[role], list(targets), clean=role in configs.CLEAN_BUILDS)


def bug_build(planted, engine, catalogue_path, mode="trigger", targets="zevfuzz zevfuzz_grammar"):
    out = subprocess.run([str(BUGS_SH), "--catalogue", str(catalogue_path), "build", planted,
                          "--mode", mode, "--engine", engine, "--targets", targets],
                         cwd=ROOT, check=True, capture_output=True, text=True)
    return out.stdout.strip().split("\n")[-1]


def make_builds(config_names, kind, planted="all", catalogue_path=catalogue.DEFAULT):
    """The builds the configurations need, made here: the fuzz presets for the
    engine comparison, the trigger builds of the planted bugs (and each bug's
    crash build, for the replays) for time to bug."""
    roles = {role for name in config_names for role in configs.CONFIGS[name].roles()}
    builds = {}
    if kind == "engines":
        if "libfuzzer" in roles:
            builds["libfuzzer"] = str(shipped_build("libfuzzer", ["zevfuzz", "zevfuzz_grammar"]))
        for role in ("afl", "afl-cmplog"):
            if role in roles or (role == "afl" and roles & {"afl-cmplog", "mutator"}):
                builds[role] = str(shipped_build(role))
        builds["coverage"] = str(shipped_build("coverage"))
    else:
        engines = {"libfuzzer": "libfuzzer", "afl": "afl", "afl-cmplog": "afl-cmplog"}
        for role, engine in engines.items():
            if role in roles or (role == "afl" and roles & {"afl-cmplog", "mutator"}):
                targets = "zevfuzz zevfuzz_grammar" if role == "libfuzzer" else "zevfuzz"
                builds[role] = bug_build(planted, engine, catalogue_path, targets=targets)
        if planted == "all":
            for bug in catalogue.ids(catalogue_path):
                bug_build(bug, "libfuzzer", catalogue_path, mode="crash", targets="zevfuzz")
            # Where each bug's crash build is, with {bug} for its id.
            first = catalogue.ids(catalogue_path)[0]
            crash = subprocess.run([str(BUGS_SH), "--catalogue", str(catalogue_path), "dir",
                                    first], cwd=ROOT, check=True, capture_output=True,
                                   text=True).stdout.strip()
            builds["crash"] = crash.replace(f"/{first}/", "/{bug}/")
    if "mutator" in roles:
        builds["mutator"] = str(shipped_build("mutator"))
    return builds


def plan(folder, kind, names, starts, trials, seconds, builds, extra=None):
    """A plan file per trial, trial n of every configuration and start with
    seed n; returns their paths in the order they run."""
    plans = []
    for n in range(1, trials + 1):
        for start in starts:
            for config in names:
                name = f"{config}-{start}-{n}"
                directory = pathlib.Path(folder) / "trials" / name
                directory.mkdir(parents=True, exist_ok=True)
                trial_plan = {"schema": results.SCHEMA, "kind": kind, "trial": name, "config": config,
                              "start": start, "seed": n, "seconds": seconds, "grace": GRACE,
                              "builds": builds, **(extra or {})}
                results.write_json(directory / "plan.json", trial_plan)
                plans.append(directory / "plan.json")
    return plans


def outcomes(folder):
    """Every planned trial's outcome; a trial without an outcome file is
    "missing", never dropped."""
    found = []
    for plan_path in sorted((pathlib.Path(folder) / "trials").glob("*/plan.json")):
        outcome_path = plan_path.with_name("outcome.json")
        if outcome_path.exists():
            found.append(json.loads(outcome_path.read_text()))
        else:
            plan = json.loads(plan_path.read_text())
            found.append({key: plan[key] for key in ("trial", "config", "start", "seed",
                                                     "seconds")} | {"outcome": "missing"})
    return found


TRIAL_COLUMNS = ["trial", "config", "start", "seed", "seconds", "outcome", "status", "host",
                 "started_ns", "ended_ns", "executions", "exec_per_second", "edges", "corpus",
                 "found"]


def collect(folder, kind):
    """The outcome files into trials.csv and the kind's own tables."""
    folder = pathlib.Path(folder)
    every = outcomes(folder)
    rows = []
    for o in every:
        row = [o.get(c) for c in TRIAL_COLUMNS]
        row[-1] = " ".join(o.get("found") or [])
        rows.append(["" if v is None else v for v in row])
    results.write_csv(folder / "trials.csv", TRIAL_COLUMNS, rows)
    if kind == "engines":
        columns = ["trial", "config", "seed", "seconds", "inputs", "executions", "edges", "lines",
                   "reachable_lines", "beyond_seeds"]
        results.write_csv(folder / "samples.csv", columns, [
            [o["trial"], o["config"], o["seed"]] +
            ["" if s.get(c) is None else s.get(c) for c in columns[3:]]
            for o in every for s in o.get("samples", [])])
    if kind == "bugs":
        columns = ["trial", "config", "start", "seed", "bug", "reached_s", "triggered_s",
                   "detected", "censored_at_s", "attributed", "report"]
        results.write_csv(folder / "bugs.csv", columns, [
            [o["trial"], o["config"], o["start"], o["seed"], bug] +
            ["" if entry.get(c) is None else entry.get(c) for c in columns[5:]]
            for o in every for bug, entry in (o.get("bugs") or {}).items()])
    return every


def bench_progress(folder, total, kind, bugs, line, started):
    """The report of the local runner: trials done of all, and bugs so far."""
    def report(done, running):
        finished = [json.loads((pathlib.Path(s).with_name("outcome.json")).read_text())
                    for s in done if pathlib.Path(s).with_name("outcome.json").exists()]
        unwell = sum(1 for o in finished if o["outcome"] != "ok")
        text = f"zev: {time.time() - started:.0f} s: {len(done)} of {total} trials done"
        text += f" ({unwell} not ok)" if unwell else ""
        text += f", {len(running)} running"
        if kind == "bugs":
            so_far = set()
            for plan in list(done) + list(running):
                so_far.update(counters.triggered(pathlib.Path(plan).with_name("canary.bin"), bugs))
            text += f"; bugs triggered so far: {len(so_far)} of {len(bugs)}"
            text += f" ({' '.join(sorted(so_far))})" if so_far else ""
        line.show(text)
    return report


def run_bench(kind, folder, names, starts, trials, seconds, jobs, builds, interval,
              catalogue_path=None, extra=None, runner=None):
    folder = pathlib.Path(folder)
    plan_extra = dict(extra or {})
    bugs = []
    if kind == "bugs":
        plan_extra["catalogue"] = str(folder / "catalogue.tsv")
        (folder / "catalogue.tsv").write_text(pathlib.Path(catalogue_path).read_text())
        bugs = catalogue.ids(folder / "catalogue.tsv")
    plans = plan(folder, kind, names, starts, trials, seconds, builds, plan_extra)
    results.write_run(folder, kind, configs=names, starts=starts, trials=trials, seconds=seconds,
                      jobs=jobs, builds=builds, planned=[s.parent.name for s in plans],
                      labels={n: configs.label(n) for n in names})
    line = ProgressLine()
    line.say(f"zev: {len(plans)} trials of {seconds} s, {jobs} at a time, into {folder}")
    started = time.time()
    runner = runner or LocalRunner(jobs, interval)
    runner.run(plans, bench_progress(folder, len(plans), kind, bugs, line, started))
    line.end()
    every = collect(folder, kind)
    results.write_run(folder, kind, ended=results.now_iso())
    for o in every:
        if o["outcome"] != "ok":
            line.say(f"zev: {o['trial']}: {o['outcome']}; its log: {folder}/trials/{o['trial']}/log.txt")
    return every

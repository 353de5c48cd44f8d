"""The rate bench: executions per second of fuzz targets, `TARGET -runs=N
-seed=1` from a fresh copy of the seeds, confined, the arms taking turns
round after round, so that a machine whose speed drifts slows them alike.
Each run is a trial of the results folder, its rate the runs over the whole
process's wall time."""

import pathlib
import shutil
import subprocess
import tempfile
import time

from . import configs, results
from .trials import ProgressLine, confined, scratch_parent


def arms_of(targets, baselines, builds):
    """[(name, binary, target whose seeds and options it takes)]: every target
    of its own build, or zevfuzz and each baseline build of it."""
    if targets:
        return [(t, pathlib.Path(builds["libfuzzer"]) / t, t) for t in configs.TARGETS]
    arms = [(name, pathlib.Path(path), "zevfuzz") for name, path in baselines]
    return arms + [("shipped", pathlib.Path(builds["libfuzzer"]) / "zevfuzz", "zevfuzz")]


def run_once(binary, target, runs, scratch):
    """One run from a fresh copy of the seeds: (status, wall seconds, log)."""
    for name in ("work", "corpus"):
        shutil.rmtree(scratch / name, ignore_errors=True)
    (scratch / "work").mkdir()
    shutil.copytree(configs.SEEDS[target], scratch / "corpus")
    command = configs.libfuzzer_command(binary, runs=runs, seed=1,
                                        flags=configs.target_options(target),
                                        corpora=[scratch / "corpus"])
    started = time.monotonic()
    run = subprocess.run(confined(scratch / "work", [scratch / "corpus"], command),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    return run.returncode, time.monotonic() - started, run.stdout.decode(errors="replace")


def run(folder, arms, rounds, runs, builds):
    folder = pathlib.Path(folder)
    planned = [f"{name}-{r}" for r in range(1, rounds + 1) for name, _, _ in arms]
    results.write_run(folder, "rate", configs=[a[0] for a in arms], rounds=rounds, runs=runs,
                      builds=builds, planned=planned, trials=rounds,
                      labels={a[0]: a[0] for a in arms},
                      arms={a[0]: {"binary": str(a[1]), "seeds_and_options": a[2]} for a in arms})
    line = ProgressLine()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zev-rate-", dir=scratch_parent()))
    try:
        for r in range(1, rounds + 1):
            for name, binary, target in arms:
                trial = f"{name}-{r}"
                kept = folder / "trials" / trial
                kept.mkdir(parents=True, exist_ok=True)
                spec = {"schema": results.SCHEMA, "kind": "rate", "trial": trial, "config": name,
                        "start": "seeds", "seed": 1, "seconds": None, "runs": runs,
                        "round": r, "builds": builds}
                results.write_json(kept / "spec.json", spec)
                started = time.time_ns()
                status, wall, log = run_once(binary, target, runs, scratch)
                outcome = "ok" if status == 0 else f"exit {status}"
                if status != 0:
                    (kept / "log.txt").write_text(log)
                results.write_json(kept / "outcome.json", {
                    "schema": results.SCHEMA, "trial": trial, "config": name, "start": "seeds",
                    "seed": r, "seconds": round(wall, 3), "outcome": outcome, "status": status,
                    "started_ns": started, "ended_ns": time.time_ns(),
                    "executions": runs if status == 0 else None,
                    "exec_per_second": round(runs / wall) if status == 0 else None})
                if status != 0:
                    line.say(f"zev: {trial}: {outcome}; its log: {kept}/log.txt")
            line.show(f"zev: round {r} of {rounds} done ({r * len(arms)} of "
                      f"{rounds * len(arms)} runs)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        line.end()

"""The rate bench: executions per second of fuzz targets, `TARGET -runs=N
-seed=1` (or -seed=ROUND) from a fresh copy of the seeds, confined, the arms taking turns
round after round, so that a machine whose speed drifts slows them alike.
Each run is a trial of the results folder, its rate the runs over the whole
process's wall time, and over the CPU time of its processes, which a machine
busy with other work disturbs less."""

import pathlib
import re
import shutil
import subprocess
import tempfile
import time

from . import configs, results
from .trials import ProgressLine, confined, scratch_parent


def arms_of(targets, baselines, builds, target="zevfuzz"):
    """[(name, binary, target whose seeds and options it takes)]: every target
    of its own build, or TARGET and each baseline build of it."""
    if targets:
        return [(t, pathlib.Path(builds["libfuzzer"]) / t, t) for t in configs.TARGETS]
    arms = [(name, pathlib.Path(path), target) for name, path in baselines]
    return arms + [("shipped", pathlib.Path(builds["libfuzzer"]) / target, target)]


# The command run under bash, which writes the CPU time of its children
# (the target's, counted inside the confinement: the processes between are
# not all waited for by the lab) to the file its first argument names.
TIMED = 'f="$1"; shift; "$@"; s=$?; times >"$f"; exit $s'


def cpu_seconds(path):
    """User and system seconds of the children, from bash's `times` in PATH,
    or None."""
    try:
        lines = pathlib.Path(path).read_text().split("\n")
        return sum(int(m) * 60 + float(sec) for m, sec in re.findall(r"(\d+)m([\d.]+)s", lines[1]))
    except (OSError, IndexError, ValueError):
        return None


def run_once(binary, target, runs, scratch, seed=1):
    """One run from a fresh copy of the seeds: (status, wall seconds, CPU
    seconds of the run's processes, log)."""
    for name in ("work", "corpus"):
        shutil.rmtree(scratch / name, ignore_errors=True)
    (scratch / "work").mkdir()
    shutil.copytree(configs.SEEDS[target], scratch / "corpus")
    command = configs.libfuzzer_command(binary, runs=runs, seed=seed,
                                        flags=configs.target_options(target),
                                        corpora=[scratch / "corpus"])
    timed = ["bash", "-c", TIMED, "timed", str(scratch / "work" / "cpu.txt")] + command
    started = time.monotonic()
    run = subprocess.run(confined(scratch / "work", [scratch / "corpus"], timed,
                                  readable=[pathlib.Path(binary).resolve().parent]),
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
    return (run.returncode, time.monotonic() - started, cpu_seconds(scratch / "work" / "cpu.txt"),
            run.stdout.decode(errors="replace"))


def run(folder, arms, rounds, runs, builds, seed_per_round=False):
    """ROUNDS rounds of every arm in turn; with SEED_PER_ROUND round R runs
    -seed=R, every arm alike, so that the rounds sample as many of the
    fuzzer's paths (and the inputs they execute) rather than one."""
    folder = pathlib.Path(folder)
    planned = [f"{name}-{r}" for r in range(1, rounds + 1) for name, _, _ in arms]
    results.write_run(folder, "rate", configs=[a[0] for a in arms], rounds=rounds, runs=runs,
                      builds=builds, planned=planned, trials=rounds,
                      labels={a[0]: a[0] for a in arms}, seed_per_round=seed_per_round,
                      arms={a[0]: {"binary": str(a[1]), "seeds_and_options": a[2]} for a in arms})
    line = ProgressLine()
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zev-rate-", dir=scratch_parent()))
    try:
        for r in range(1, rounds + 1):
            for name, binary, target in arms:
                trial = f"{name}-{r}"
                seed = r if seed_per_round else 1
                kept = folder / "trials" / trial
                kept.mkdir(parents=True, exist_ok=True)
                spec = {"schema": results.SCHEMA, "kind": "rate", "trial": trial, "config": name,
                        "start": "seeds", "seed": seed, "seconds": None, "runs": runs,
                        "round": r, "builds": builds}
                results.write_json(kept / "spec.json", spec)
                started = time.time_ns()
                status, wall, cpu, log = run_once(binary, target, runs, scratch, seed)
                outcome = "ok" if status == 0 else f"exit {status}"
                if status != 0:
                    (kept / "log.txt").write_text(log)
                results.write_json(kept / "outcome.json", {
                    "schema": results.SCHEMA, "trial": trial, "config": name, "start": "seeds",
                    "seed": seed, "seconds": round(wall, 3), "outcome": outcome, "status": status,
                    "started_ns": started, "ended_ns": time.time_ns(),
                    "executions": runs if status == 0 else None,
                    "exec_per_second": round(runs / wall) if status == 0 else None,
                    "cpu_seconds": round(cpu, 3) if cpu is not None else None,
                    "exec_per_cpu_second": round(runs / cpu) if status == 0 and cpu else None})
                if status != 0:
                    line.say(f"zev: {trial}: {outcome}; its log: {kept}/log.txt")
            line.show(f"zev: round {r} of {rounds} done ({r * len(arms)} of "
                      f"{rounds * len(arms)} runs)")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        line.end()

"""The rate bench: executions per second of fuzz targets, `TARGET -runs=N
-seed=1` from a fresh copy of the seeds, confined, the arms taking turns
round after round, so that a machine whose speed drifts slows them alike.
Each run is a trial of the results folder, its rate the runs over the whole
process's wall time.

Its campaign mode sets the main job beside the other ways of fuzzing on
several cores without restarts: per target, for a fixed time, independent
processes, the main job and libFuzzer's fork mode at once."""

import concurrent.futures
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import configs, counters, results
from .trials import LAB, ProgressLine, confined, scratch_parent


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
                plan = {"schema": results.SCHEMA, "kind": "rate", "trial": trial, "config": name,
                        "start": "seeds", "seed": 1, "seconds": None, "runs": runs,
                        "round": r, "builds": builds}
                results.write_json(kept / "plan.json", plan)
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


# -- the campaign: the main job beside the ways it could have been run -------

CAMPAIGN_ARMS = {
    "processes": "JOBS libFuzzer processes for the whole time, each over a corpus folder of "
                 "its own, none reading another's",
    "main": "the main job (lab.py fuzz): JOBS processes sharing their finds through the exchange",
    "fork": "libFuzzer's fork mode, -fork=JOBS",
}
# Past its time and this grace, an arm is stopped and called stalled.
CAMPAIGN_GRACE = 60


def campaign_arm(arm, binary, target, seconds, jobs, scratch):
    """One arm in SCRATCH: (status, executions its workspaces counted,
    executions libFuzzer counted, log). Every arm's processes count in one
    page, the main job's in a page per job, which it sums."""
    env = dict(os.environ, ZEV_EXECUTION_COUNT=str(scratch / "executions"))
    options = configs.target_options(target)
    limit = seconds + CAMPAIGN_GRACE
    if arm == "main":
        command = [sys.executable, str(LAB), "fuzz", "--binary", str(binary), "--out",
                   str(scratch / "main"), "--no-report", target, str(seconds), str(jobs)]
        status = _wait([_start(command, scratch / "main.log", env)], limit)
        main = scratch / "main"
        counted = json.loads((main / "run.json").read_text()).get("executions") \
            if (main / "run.json").exists() else None
        engine = _sum(configs.read_libfuzzer(_text(p)).executions
                      for p in sorted(main.glob("fuzz-*.log")))
        return status, counted, engine, _text(scratch / "main.log")
    starts, logs = [], []
    for job in range(1, (jobs if arm == "processes" else 1) + 1):
        corpus, work = scratch / f"corpus-{job}", scratch / f"work-{job}"
        corpus.mkdir()
        work.mkdir()
        flags = options + ([f"-fork={jobs}"] if arm == "fork" else [])
        command = configs.libfuzzer_command(binary, seconds=seconds, flags=flags,
                                            corpora=[corpus, configs.SEEDS[target]])
        logs.append(scratch / f"log-{job}")
        starts.append(_start(confined(work, [scratch], command), logs[-1], env))
    status = _wait(starts, limit)
    engine = _sum(configs.read_libfuzzer(_text(p)).executions for p in logs)
    return (status, counters.read_executions(scratch / "executions"), engine,
            "\n".join(_text(p) for p in logs))


def _start(command, log, env):
    with open(log, "wb") as out:
        return subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=env, start_new_session=True)


def _wait(processes, limit):
    """The first non-zero status of PROCESSES (-9 for one stopped at LIMIT s)."""
    deadline, status = time.monotonic() + limit, 0
    for process in processes:
        try:
            code = process.wait(timeout=max(deadline - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            code = -9
        status = status or code
    return status


def _sum(values):
    values = [v for v in values if v is not None]
    return sum(values) if values else None


def _text(path):
    return path.read_text(errors="replace") if path.exists() else ""


def campaign_trial(folder, scratch, target, arm, r, binary, seconds, jobs, builds):
    """One arm's trial: its plan, its run, its outcome file."""
    config = f"{target}-{arm}"
    trial = f"{config}-{r}"
    kept = folder / "trials" / trial
    kept.mkdir(parents=True, exist_ok=True)
    results.write_json(kept / "plan.json", {
        "schema": results.SCHEMA, "kind": "rate", "trial": trial, "config": config,
        "start": "seeds", "seed": r, "seconds": seconds, "jobs": jobs, "arm": arm,
        "target": target, "round": r, "builds": builds})
    work = scratch / trial
    work.mkdir()
    started = time.time_ns()
    try:
        status, counted, engine, log = campaign_arm(arm, binary, target, seconds, jobs, work)
    except Exception as error:  # noqa: BLE001 - every failure is the trial's outcome
        status, counted, engine, log = None, None, None, f"{type(error).__name__}: {error}"
    ended = time.time_ns()
    wall = (ended - started) / 1e9
    outcome = "stalled" if status == -9 else "ok" if status == 0 else \
        f"exit {status}" if status is not None else f"error: {log}"
    if outcome == "ok" and not counted:
        outcome = "error: no execution counted"
    (kept / "log.txt").write_text(log if outcome != "ok" else "\n".join(log.split("\n")[-200:]))
    result = {"schema": results.SCHEMA, "trial": trial, "config": config, "start": "seeds",
              "seed": r, "seconds": seconds, "wall_s": round(wall, 3), "jobs": jobs,
              "outcome": outcome, "status": status, "host": os.uname().nodename,
              "started_ns": started, "ended_ns": ended, "executions": counted,
              "engine_executions": engine,
              "exec_per_second": round(counted / wall) if counted else None}
    results.write_json(kept / "outcome.json", result)
    return result


def campaign(folder, targets, rounds, seconds, jobs, builds):
    """Per target and round, the three arms at once (3 x JOBS cores), each
    figure its workspaces' count over its own wall time."""
    folder = pathlib.Path(folder)
    names = [f"{t}-{arm}" for t in targets for arm in CAMPAIGN_ARMS]
    planned = [f"{n}-{r}" for r in range(1, rounds + 1) for n in names]
    results.write_run(folder, "rate", mode="campaign", configs=names, rounds=rounds,
                      seconds=seconds, jobs=jobs, builds=builds, planned=planned, trials=rounds,
                      labels={n: n for n in names}, arms=CAMPAIGN_ARMS,
                      against={n: n.rsplit("-", 1)[0] + "-processes" for n in names})
    line = ProgressLine()
    line.say(f"zev: {len(planned)} arms of {seconds} s with {jobs} jobs, three at once, "
             f"into {folder}")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zev-campaign-", dir=scratch_parent()))
    done = unwell = 0
    try:
        for r in range(1, rounds + 1):
            for target in targets:
                binary = pathlib.Path(builds["libfuzzer"]) / target
                with concurrent.futures.ThreadPoolExecutor(len(CAMPAIGN_ARMS)) as pool:
                    every = list(pool.map(lambda arm: campaign_trial(
                        folder, scratch, target, arm, r, binary, seconds, jobs, builds),
                        CAMPAIGN_ARMS))
                for result in every:
                    done += 1
                    if result["outcome"] != "ok":
                        unwell += 1
                        line.say(f"zev: {result['trial']}: {result['outcome']}; its log: "
                                 f"{folder}/trials/{result['trial']}/log.txt")
                line.show(f"zev: round {r} of {rounds}: {done} of {len(planned)} arms done"
                          + (f" ({unwell} not ok)" if unwell else ""))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        line.end()

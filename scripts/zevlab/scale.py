"""The bench of scale: the main job (JOBS processes sharing their finds
through the exchange) beside as many independent processes (each over its
own folder, sharing nothing), both arms at once for the same time, so that a
busy machine slows them alike; at each number of jobs, round after round.
Each arm is a trial (trials/ARM-JOBS-ROUND/) with the main job's own tables:
samples.csv (every interval: executions of each job, the corpus folder and
the jobs' folders), status.csv (every `#N` line of every job, stamped with
the time the driver read it: libFuzzer's own exec/s is an average since its
start and its pulses come at doubling counts) and exchange.csv. At the end,
each arm's corpus is made the merged set of everything its jobs wrote, and
that merge's count of features and edges is the arm's coverage."""

import pathlib
import shutil
import time

from . import mainjob, results
from .trials import ProgressLine

ARMS = ("main", "independent")
# The window at the end of a run whose rate is reported on its own: five
# minutes, or half of a shorter run.
LAST_WINDOW = 300


def last_window(seconds):
    return min(LAST_WINDOW, seconds / 2)


def default_jobs(cores):
    """1, 2 and 4 where half the cores allow them, and half the cores."""
    half = max(1, cores // 2)
    return sorted({n for n in (1, 2, 4) if n <= half} | {half})


def run(folder, target, builds, seconds, jobs_counts, rounds, interval):
    folder = pathlib.Path(folder)
    binary = pathlib.Path(builds["libfuzzer"]) / target
    planned = [f"{arm}-{jobs}-{r}" for r in range(1, rounds + 1) for jobs in jobs_counts
               for arm in ARMS]
    results.write_run(folder, "scale", target=target, seconds=seconds, jobs=jobs_counts,
                      rounds=rounds, builds=builds, planned=planned, configs=list(ARMS),
                      labels={"main": "the main job", "independent": "independent processes"},
                      interval=interval, trials=rounds,
                      exchange_every=mainjob.EXCHANGE_EVERY)
    line = ProgressLine()
    done = 0
    for r in range(1, rounds + 1):
        for jobs in jobs_counts:
            _pair(folder, target, binary, seconds, jobs, r, interval, line)
            done += 2
            line.say(f"zev: {done} of {len(planned)} trials done ({jobs} jobs, round {r})")
    line.end()


def _pair(folder, target, binary, seconds, jobs, round_number, interval, line):
    temporary = []
    try:
        arms = {}
        for arm in ARMS:
            trial = folder / "trials" / f"{arm}-{jobs}-{round_number}"
            trial.mkdir(parents=True, exist_ok=True)
            results.write_json(trial / "plan.json", {
                "schema": results.SCHEMA, "kind": "scale", "trial": trial.name, "config": arm,
                "start": "seeds", "seed": round_number, "seconds": seconds, "jobs": jobs,
                "target": target})
            arms[arm] = mainjob.Run(target, binary, seconds, jobs, trial, [], temporary,
                                    share=arm == "main")
        for this in arms.values():
            this.start()
        samples = {arm: [] for arm in arms}
        previous = {arm: (this.started, 0) for arm, this in arms.items()}
        while True:
            moment = time.time() + interval
            while time.time() < moment and any(this.alive() for this in arms.values()):
                time.sleep(0.5)
                for this in arms.values():
                    this.read()
            alive = any(this.alive() for this in arms.values())
            for arm, this in arms.items():
                sample = this.sample(previous[arm])
                previous[arm] = (time.time(), sample["executions"])
                samples[arm].append(sample)
            main = samples["main"][-1]
            line.show(f"zev: {jobs} jobs, round {round_number}: "
                      f"{mainjob.clock(main['seconds'])} of {mainjob.clock(seconds)} | main "
                      f"{main['exec_per_second']:,} exec/s, corpus {main['corpus']:,} | "
                      f"independent {samples['independent'][-1]['exec_per_second']:,} exec/s")
            if not alive:
                break
        line.end()
        for arm, this in arms.items():
            status = this.stop()
            this.write_tables(samples[arm])
            results.write_json(this.run_dir / "outcome.json",
                               _outcome(this, arm, jobs, round_number, status, samples[arm]))
            # The jobs' folders are merged into corpus/; the work is kept.
            shutil.rmtree(this.run_dir / "exchange" / "every", ignore_errors=True)
    finally:
        for path in temporary:
            shutil.rmtree(path, ignore_errors=True)


def _outcome(this, arm, jobs, round_number, status, samples):
    """The trial's outcome: executions per job per second over the whole
    run and over its last window (from the workspaces' counts), and the
    merged corpus's features and edges."""
    last = samples[-1]
    elapsed = last["seconds"]
    window = last_window(this.seconds)
    before = [s for s in samples if s["seconds"] <= elapsed - window]
    start = before[-1] if before else samples[0]
    per_job = last["executions"] / jobs / max(elapsed, 1e-3)
    late = (last["executions"] - start["executions"]) / jobs / max(elapsed - start["seconds"],
                                                                   1e-3)
    merged = this.exchange.last
    ok = status == 0 and this.merged and last["executions"] > 0
    return {"schema": results.SCHEMA, "trial": this.run_dir.name, "config": arm,
            "start": "seeds", "seed": round_number, "seconds": this.seconds, "jobs": jobs,
            "round": round_number, "outcome": "ok" if ok else
            ("merge failed" if status == 0 else f"exit {status}"), "status": status,
            "started_ns": int(this.started * 1e9), "ended_ns": time.time_ns(),
            "executions": last["executions"], "exec_per_second": round(last["executions"] /
                                                                       max(elapsed, 1e-3)),
            "per_job_per_second": round(per_job), "late_per_job_per_second": round(late),
            "late_window_s": round(elapsed - start["seconds"], 1),
            "edges": merged.edges if merged else None,
            "features": merged.features if merged else None,
            "corpus": this.exchange.corpus_size, "inputs_written": len(this.exchange.seen),
            "exchanged": this.exchange.exchanged, "found": sorted(
                p.name for p in (this.run_dir / "artifacts").iterdir())}


SCALE_COLUMNS = ["trial", "config", "jobs", "round", "outcome", "per_job_per_second",
                 "late_per_job_per_second", "late_window_s", "edges", "features", "corpus",
                 "inputs_written", "exchanged"]


def collect(folder):
    """trials.csv from the outcome files (`missing` for a planned trial
    without one) and scale.csv, the bench's own columns."""
    from . import bench
    every = bench.collect(folder, "scale")
    results.write_csv(pathlib.Path(folder) / "scale.csv", SCALE_COLUMNS,
                      [["" if o.get(c) is None else o.get(c) for c in SCALE_COLUMNS]
                       for o in every])
    return every

"""The bench of scale: the main job (JOBS processes sharing their finds
through the exchange) beside as many independent processes (each over its
own folder, sharing nothing), and optionally as many over one shared folder,
the arms at once for the same time, so that a busy machine slows them alike;
at each number of jobs, round after round (see SCHEDULES for the other
layouts in time). Job J of every arm of round R fuzzes with libFuzzer's
-seed R * 1000 + J, so that the arms' jobs start alike (the target's own
state sets them apart within a second or so).
Each arm is a trial (trials/ARM-JOBS-ROUND/) with the main job's own tables:
samples.csv (every interval: executions of each job, the corpus folder and
the jobs' folders), status.csv (every `#N` line of every job, stamped with
the time the driver read it: libFuzzer's own exec/s is an average since its
start and its pulses come at doubling counts) and exchange.csv. At the end,
each arm's corpus is made the merged set of everything its jobs wrote, and
that merge's count of features and edges is the arm's coverage."""

import collections
import dataclasses
import os
import pathlib
import shutil
import threading
import time

from . import exchange, mainjob, results
from .trials import ProgressLine

# The arms: the main job; the processes that share nothing, each over a
# folder of its own; and, as a baseline, the processes that all read and
# write one folder (libFuzzer's own -jobs, every job's -reload=1 over it).
# Two more arms take one cost of sharing a folder each, alone, on processes
# that otherwise share nothing: listing (the folder holds STALE inputs older
# than the job's last listing, and its time changes every second, so the job
# lists and stats them all every second but reads none) and inflow (others'
# finds, INFLOW a second from a folder of them, the pool, arrive in the
# folder and are read and run).
ARMS = ("main", "independent", "one_folder", "listing", "inflow")
LABELS = {"main": "the main job", "independent": "independent processes",
          "one_folder": "one shared folder", "listing": "listing stale inputs",
          "inflow": "others' finds arriving"}
DEFAULT_ARMS = ("main", "independent")
# How the pairs are laid out in time: each number of jobs in turn, its arms
# at once (side_by_side); the numbers of jobs below the largest packed
# together, at once, so that no slot runs more processes than the largest
# pair (packed); or every arm alone (apart: the machine all to itself).
SCHEDULES = ("side_by_side", "packed", "apart")
# The window at the end of a run whose rate is reported on its own: five
# minutes, or half of a shorter run.
LAST_WINDOW = 300


def last_window(seconds):
    return min(LAST_WINDOW, seconds / 2)


def default_jobs(cores):
    """1, 2 and 4 where half the cores allow them, and half the cores."""
    half = max(1, cores // 2)
    return sorted({n for n in (1, 2, 4) if n <= half} | {half})


def slots(jobs_counts, arms, schedule):
    """The trials that run at once, slot after slot, as (arm, jobs) pairs."""
    if schedule == "apart":
        return [[(arm, jobs)] for jobs in jobs_counts for arm in arms]
    if schedule == "side_by_side":
        return [[(arm, jobs) for arm in arms] for jobs in jobs_counts]
    room = max(jobs_counts)
    packed = []
    for jobs in sorted(jobs_counts, reverse=True):
        home = next((s for s in packed if sum(s) + jobs <= room), None)
        if home is None:
            packed.append([jobs])
        else:
            home.append(jobs)
    return [[(arm, jobs) for jobs in sorted(group) for arm in arms] for group in packed]


@dataclasses.dataclass
class Costs:
    """What the listing and inflow arms add: STALE inputs in each folder,
    INFLOW inputs a second taken from POOL; KEEP_WRITTEN keeps hard links
    of what the jobs' folders hold at the end (in the trial's written/, a
    pool for a later bench) before they are merged away."""
    stale: int = 16450
    inflow: int = 400
    pool: pathlib.Path = None
    keep_written: bool = False


class Disturbance(threading.Thread):
    """An arm's added cost, in the jobs' folders while the jobs run, from
    the moment every job has read its corpus (a job reads all of its folder
    once at its start, whatever the dates)."""

    STEP = 1.0        # seconds between the folder's changes
    LINGER = 5.0      # seconds an arriving input stays before it is removed

    def __init__(self, this, arm, costs):
        super().__init__(daemon=True)
        self.this, self.arm, self.costs = this, arm, costs
        self.folders = sorted(set(this.exchange.jobs))
        self.stopping = threading.Event()
        self.added = collections.deque()  # (moment, path) of every file put in, in order
        self.pool = sorted(exchange.inputs_in(costs.pool)) if arm == "inflow" else []

    def run(self):
        while not self.stopping.is_set() and not all(
                any(s[2] == "INITED" for s in job.stamped) for job in self.this.all_jobs):
            self.stopping.wait(0.2)
        if self.arm == "listing":
            self._add_stale()
        drawn = 0
        while not self.stopping.wait(self.STEP):
            now = time.time()
            if self.arm == "listing":
                for folder in self.folders:
                    os.utime(folder, (now, now))
                continue
            ahead = now + 1
            for folder in self.folders:
                for _ in range(self.costs.inflow):
                    name = self.pool[drawn % len(self.pool)]
                    drawn += 1
                    path = folder / f"in-{drawn}-{name}"
                    staged = folder.parent / f".{path.name}"
                    shutil.copyfile(self.costs.pool / name, staged)
                    os.utime(staged, (ahead, ahead))
                    os.replace(staged, path)
                    self.added.append((now, path))
                os.utime(folder, (ahead, ahead))
            while self.added and self.added[0][0] < now - self.LINGER:
                self.added.popleft()[1].unlink(missing_ok=True)

    def _add_stale(self):
        """STALE empty files a folder, dated an hour back."""
        past = time.time() - 3600
        for folder in self.folders:
            for number in range(self.costs.stale):
                path = folder / f"{number:040x}"
                try:  # never through a link a job left under that name
                    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY | os.O_NOFOLLOW,
                                     0o644))
                except FileExistsError:
                    continue
                os.utime(path, (past, past), follow_symlinks=False)
                self.added.append((past, path))

    def end(self):
        """Stops, and removes every file it put in."""
        self.stopping.set()
        self.join()
        for _, path in self.added:
            path.unlink(missing_ok=True)


def run(folder, target, builds, seconds, jobs_counts, rounds, interval, arms=DEFAULT_ARMS,
        schedule="side_by_side", costs=None):
    folder = pathlib.Path(folder)
    binary = pathlib.Path(builds["libfuzzer"]) / target
    costs = costs or Costs()
    layout = slots(jobs_counts, arms, schedule)
    planned = [f"{arm}-{jobs}-{r}" for r in range(1, rounds + 1) for slot in layout
               for arm, jobs in slot]
    results.write_run(folder, "scale", target=target, seconds=seconds, jobs=jobs_counts,
                      rounds=rounds, builds=builds, planned=planned, configs=list(arms),
                      labels={arm: LABELS[arm] for arm in arms}, schedule=schedule,
                      interval=interval, trials=rounds,
                      exchange_every=mainjob.EXCHANGE_EVERY, **_costs_of(arms, costs))
    line = ProgressLine()
    done = 0
    for r in range(1, rounds + 1):
        for slot in layout:
            _slot(folder, target, binary, seconds, slot, r, interval, line, costs)
            done += len(slot)
            line.say(f"zev: {done} of {len(planned)} trials done "
                     f"({', '.join(f'{arm} {jobs}' for arm, jobs in slot)}, round {r})")
    line.end()


def _costs_of(arms, costs):
    """The costs' settings that the arms use, for run.json."""
    said = {}
    if "listing" in arms:
        said["stale"] = costs.stale
    if "inflow" in arms:
        said.update(inflow=costs.inflow, pool=str(costs.pool),
                    pool_inputs=len(exchange.inputs_in(costs.pool)))
    return said


def _slot(folder, target, binary, seconds, slot, round_number, interval, line, costs):
    """The trials of SLOT (its arms and numbers of jobs) run at once."""
    temporary = []
    try:
        runs, disturbances = {}, []
        for arm, jobs in slot:
            trial = folder / "trials" / f"{arm}-{jobs}-{round_number}"
            trial.mkdir(parents=True, exist_ok=True)
            results.write_json(trial / "plan.json", {
                "schema": results.SCHEMA, "kind": "scale", "trial": trial.name, "config": arm,
                "start": "seeds", "seed": round_number, "seconds": seconds, "jobs": jobs,
                "target": target})
            runs[trial.name] = mainjob.Run(target, binary, seconds, jobs, trial, [], temporary,
                                           share=arm == "main", one_folder=arm == "one_folder",
                                           seed=round_number)
            if arm in ("listing", "inflow"):
                disturbances.append(Disturbance(runs[trial.name], arm, costs))
        for this in runs.values():
            this.start()
        for disturbance in disturbances:
            disturbance.start()
        samples = {name: [] for name in runs}
        previous = {name: (this.started, 0) for name, this in runs.items()}
        while True:
            moment = time.time() + interval
            while time.time() < moment and any(this.alive() for this in runs.values()):
                time.sleep(0.5)
                for this in runs.values():
                    this.read()
            alive = any(this.alive() for this in runs.values())
            for name, this in runs.items():
                sample = this.sample(previous[name])
                previous[name] = (time.time(), sample["executions"])
                samples[name].append(sample)
            first = samples[next(iter(runs))][-1]
            rates = " | ".join(f"{name} {samples[name][-1]['exec_per_second'] // this.jobs:,}"
                               for name, this in runs.items())
            line.show(f"zev: round {round_number}, {mainjob.clock(first['seconds'])} of "
                      f"{mainjob.clock(seconds)} | exec/s per job: {rates}")
            if not alive:
                break
        line.end()
        for disturbance in disturbances:
            disturbance.end()
        for name, this in runs.items():
            arm = name.split("-", 1)[0]
            if costs.keep_written:
                exchange.link_all(sorted(set(this.exchange.jobs)), this.run_dir / "written")
            status = this.stop()
            this.write_tables(samples[name])
            results.write_json(this.run_dir / "outcome.json",
                               _outcome(this, arm, this.jobs, round_number, status,
                                        samples[name]))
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
            "exchanged": this.exchange.exchanged,
            "merge_seconds": round(this.exchange.merge_seconds, 1), "found": sorted(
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

"""Trials: each one a plan file, run by `lab.py trial PLAN` wherever it runs,
which leaves an outcome file beside the plan; and the local runner, which
runs a bench's trials a few at a time on this machine and shows how far it
has got. Another runner (a cluster's) need only start the same command for
each plan and wait for the outcome files."""

import concurrent.futures
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from . import configs, counters, results
from .configs import ROOT

CONFINE = ROOT / "fuzz" / "confine.sh"
LAB = ROOT / "scripts" / "lab.py"
# The grace a trial has past its time before it is stopped and called
# stalled, and the silence of AFL++'s statistics that is called so too.
GRACE = 30
SILENCE = 120
# A trial's kept log: its end, or all of it for a trial that did not end well.
LOG_TAIL = 200


def scratch_parent():
    """/dev/shm where it can be written (the targets' saves and the counters
    want a memory file system), else the temporary directory."""
    shm = pathlib.Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        return shm
    return pathlib.Path(tempfile.gettempdir())


def sample_times(seconds):
    """When an engines trial's corpus is snapshotted: 1, 2, 3, 5 s, then
    every 5 s, and at its end."""
    times = [t for t in (1, 2, 3) if t < seconds] + list(range(5, seconds + 1, 5))
    return times if times and times[-1] == seconds else times + [seconds]


def confined(work, writable, command, options=()):
    """COMMAND run by fuzz/confine.sh in WORK, the paths WRITABLE writable,
    with fuzz/confine.sh's further OPTIONS."""
    options = list(options)
    for path in writable:
        options += ["--rw", str(path)]
    return [str(CONFINE), str(work)] + options + ["--"] + command


def snapshot(corpus, destination):
    """Hard links of every file in CORPUS (a file the engine replaces later
    stays in the snapshot)."""
    destination.mkdir(parents=True, exist_ok=True)
    if not corpus.is_dir():
        return
    for path in corpus.iterdir():
        if path.is_file() and not path.name.startswith("."):
            try:
                os.link(path, destination / path.name)
            except OSError:
                pass


def classify(status, config, directory, ended_ns):
    """ok, stalled (stopped past its time, or AFL++'s statistics silent for
    the last SILENCE s) or "exit N"."""
    if status in (124, 137, -9):
        return "stalled"
    stats = configs.afl_stats_file(pathlib.Path(directory) / "corpus")
    if configs.CONFIGS[config].engine == "aflpp" and stats.exists() and \
            ended_ns / 1e9 - stats.stat().st_mtime > SILENCE:
        return "stalled"
    return "ok" if status == 0 else f"exit {status}"


def run_trial(plan_path):
    """Runs the trial PLAN_PATH names and writes outcome.json beside it,
    whatever happens; returns the outcome."""
    plan_path = pathlib.Path(plan_path)
    plan = json.loads(plan_path.read_text())
    kept = plan_path.parent
    outcome = {"schema": results.SCHEMA, "trial": plan["trial"], "config": plan["config"],
               "start": plan["start"], "seed": plan["seed"], "seconds": plan["seconds"],
               "host": os.uname().nodename, "outcome": "error", "status": None}
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zev-trial-", dir=scratch_parent()))
    try:
        outcome |= _fuzz(plan, kept, scratch)
        if plan["kind"] == "bugs":
            outcome["bugs"] = _bug_times(plan, kept, scratch, outcome)
        if plan["kind"] == "engines" and plan.get("lines"):
            outcome["samples"] = _measure(plan, scratch, outcome["samples"])
    except Exception as error:  # noqa: BLE001 - every failure is the trial's outcome
        outcome["outcome"] = f"error: {type(error).__name__}: {error}"
    finally:
        log = scratch / "fuzz.log"
        if log.exists():
            lines = log.read_text(errors="replace").split("\n")
            keep = lines if outcome["outcome"] != "ok" else lines[-LOG_TAIL:]
            (kept / "log.txt").write_text("\n".join(keep))
        shutil.rmtree(scratch, ignore_errors=True)
        results.write_json(kept / "outcome.json", outcome)
    return outcome


def _fuzz(plan, kept, scratch):
    config, seconds = plan["config"], plan["seconds"]
    for name in ("corpus", "artifacts", "work", "in", "inputs"):
        (scratch / name).mkdir()
    command, env = configs.trial_command(config, plan["builds"], seconds=seconds,
                                         seed=plan["seed"], start=plan["start"],
                                         directory=scratch)
    env = dict(os.environ) | env | {
        "ZEV_EXECUTION_COUNT": str(scratch / "executions"),
        "ZEV_CANARY_TABLE": str(kept / "canary.bin"),
        "ZEV_CANARY_INPUTS": str(scratch / "inputs")}
    if plan["kind"] != "bugs":
        del env["ZEV_CANARY_TABLE"], env["ZEV_CANARY_INPUTS"]
    times = sample_times(seconds) if plan["kind"] == "engines" else []
    queue = configs.queue_of(config, scratch)
    samples = []
    started = time.time_ns()
    with open(scratch / "fuzz.log", "wb") as log:
        process = subprocess.Popen(
            ["timeout", "-k", "10", str(seconds + plan.get("grace", GRACE))] +
            confined(scratch / "work", [scratch, kept], command),
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
            start_new_session=True)
        for moment in times:
            while process.poll() is None and time.time_ns() - started < moment * 1e9:
                time.sleep(0.05)
            snapshot(queue, scratch / "snapshots" / str(moment))
            progress = configs.read_output(config, scratch, _text(scratch / "fuzz.log"))
            samples.append({"seconds": moment, "inputs": _count(queue),
                            "executions": counters.read_executions(scratch / "executions"),
                            "edges": progress.coverage})
        status = process.wait()
    ended = time.time_ns()
    progress = configs.read_output(config, scratch, _text(scratch / "fuzz.log"))
    executions = progress.executions
    counted = counters.read_executions(scratch / "executions")
    if executions is None:
        executions = counted
    rate = executions * 1e9 / (ended - started) if executions is not None else None
    found = sorted(p.name for p in (scratch / "artifacts").iterdir())
    crashes = queue.parent / "crashes"
    if crashes.is_dir():
        found += sorted(p.name for p in crashes.iterdir() if p.name.startswith("id:"))
    if found:
        results.copy_tree(scratch / "artifacts", kept / "artifacts")
        results.copy_tree(crashes, kept / "artifacts")
    return {"outcome": classify(status, config, scratch, ended), "status": status,
            "started_ns": started, "ended_ns": ended, "executions": executions,
            "counted_executions": counted,
            "exec_per_second": round(rate) if rate is not None else None,
            "edges": progress.coverage, "corpus": _count(queue), "found": found,
            "samples": samples}


def _text(path):
    return path.read_text(errors="replace") if path.exists() else ""


def _count(directory):
    if not directory.is_dir():
        return 0
    return sum(1 for p in directory.iterdir() if p.is_file() and not p.name.startswith("."))


def _bug_times(plan, kept, scratch, outcome):
    """Per bug of the catalogue: when the trial first reached and triggered
    it (seconds from its start, None past its end), and whether the input
    that triggered it first gets a report naming it through the crash build
    of that bug alone."""
    from . import catalogue
    bugs = catalogue.ids(plan["catalogue"])
    table = counters.read_canary(kept / "canary.bin", bugs)
    limit = min(plan["seconds"], (outcome["ended_ns"] - outcome["started_ns"]) / 1e9)
    times = {}
    for bug in bugs:
        row = table.get(bug, (0, 0, 0, 0))
        entry = {}
        for name, first in (("reached_s", row[2]), ("triggered_s", row[3])):
            moment = (first - outcome["started_ns"]) / 1e9 if first else None
            entry[name] = round(moment, 3) if moment is not None and moment <= limit else None
        entry["censored_at_s"] = round(limit, 3)
        saved = scratch / "inputs" / bug
        entry["detected"] = False
        if saved.exists():
            (kept / "inputs").mkdir(exist_ok=True)
            shutil.copy(saved, kept / "inputs" / bug)
            crash = plan["builds"].get("crash")
            if crash and entry["triggered_s"] is not None:
                verdict = replay(pathlib.Path(crash.replace("{bug}", bug)) / "zevfuzz", saved)
                entry["attributed"], entry["report"] = verdict[0], verdict[3]
                entry["detected"] = verdict[0] == bug
        times[bug] = entry
    return times


def replay(binary, input_file, timeout=120):
    """One input through a bug build, confined: the verdict of
    scripts/bugs_verdict.py (attributed, status, triggered, report)."""
    sys.path.insert(0, str(ROOT / "scripts"))
    import bugs_verdict
    work = pathlib.Path(tempfile.mkdtemp(prefix="zev-replay-", dir=scratch_parent()))
    try:
        shutil.copy(input_file, work / "input")
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:" + env.get("ASAN_OPTIONS", "")
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:" + env.get("UBSAN_OPTIONS", "")
        for name in ("ZEV_CANARY_TABLE", "ZEV_CANARY_INPUTS", "ZEV_EXECUTION_COUNT"):
            env.pop(name, None)
        try:
            run = subprocess.run(confined(work, [], [str(binary), "input"]), env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, timeout=timeout)
            return bugs_verdict.verdict(run.stderr.decode(errors="replace").split("\n"),
                                        run.returncode)
        except subprocess.TimeoutExpired:
            return ["unattributed", "-", "-", "replay timed out"]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _measure(plan, scratch, samples):
    """Every snapshot's inputs, cumulatively, through the coverage build: the
    lines of src/ reached by each sample time."""
    from . import coverage
    every, reachable = coverage.read_lines(plan["lines"])
    measurer = coverage.Measurer(pathlib.Path(plan["builds"]["coverage"]) / "zevfuzz",
                                 scratch / "measure")
    seen = set()
    for sample in samples:
        snap = scratch / "snapshots" / str(sample["seconds"])
        new = sorted(p for p in snap.iterdir() if p.name not in seen) if snap.is_dir() else []
        seen.update(p.name for p in new)
        covered = measurer.add(new, first=sample is samples[0])
        sample["lines"] = len(covered & every)
        sample["reachable_lines"] = len(covered & reachable)
        sample["beyond_seeds"] = len(covered - reachable)
        sample["measured_inputs"] = len(seen)
    return samples


class ProgressLine:
    """One line, updated in place on a terminal; a line per update otherwise."""

    def __init__(self, stream=sys.stderr):
        self.stream = stream
        self.tty = stream.isatty()
        self.shown = False

    def show(self, text):
        if self.tty:
            self.stream.write("\r\033[K" + text)
            self.shown = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def say(self, text):
        """A line of its own, above the progress line."""
        if self.tty and self.shown:
            self.stream.write("\r\033[K")
        self.stream.write(text + "\n")
        self.stream.flush()

    def end(self):
        if self.tty and self.shown:
            self.stream.write("\n")
            self.stream.flush()
        self.shown = False


class LocalRunner:
    """Runs trials on this machine, JOBS at a time, each through `lab.py
    trial PLAN` as a process of its own; every trial ends by its own timeout,
    so the runner ends whatever the number of trials and jobs."""

    def __init__(self, jobs, interval=10):
        self.jobs, self.interval = jobs, interval
        self.processes = {}
        self.lock = threading.Lock()

    def _one(self, plan):
        process = subprocess.Popen([sys.executable, str(LAB), "trial", str(plan)],
                                   start_new_session=True, stdin=subprocess.DEVNULL)
        with self.lock:
            self.processes[plan] = process
        process.wait()
        with self.lock:
            del self.processes[plan]
        return plan

    def running(self):
        with self.lock:
            return list(self.processes)

    def run(self, plans, report):
        """Runs every plan; calls report(done, running) every interval and at
        the end."""
        done = []
        try:
            with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
                pending = {pool.submit(self._one, plan) for plan in plans}
                while pending:
                    finished, pending = concurrent.futures.wait(pending, timeout=self.interval)
                    done += [f.result() for f in finished]
                    report(done, self.running())
        except KeyboardInterrupt:
            for process in list(self.processes.values()):
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            raise
        return done

"""The main job: JOBS libFuzzer processes of one target for the whole run,
each over a folder of its own, sharing what they find through the exchange
(exchange.py: only the finds that add coverage go to the others), confined,
with a progress line and, at the end, the run's corpus made the merged set,
a summary and the run's report. The bench of scale runs the same processes
without the exchange as its independent arm."""

import dataclasses
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import time

from . import configs, counters, exchange, results
from .configs import ROOT
from .trials import CONFINE, ProgressLine

PLAIN = re.compile(r"^[A-Za-z0-9._/+,:@%=-]+$")
KINDS = ("crash", "leak", "timeout", "oom")
# Seconds between the exchange's steps, at the least; a step that takes
# longer than a quarter of that pushes the next one out, so that the
# exchange never takes more than a quarter of a core.
EXCHANGE_EVERY = 10
EXCHANGE_SHARE = 4
# How often the jobs' logs are read, each new status line stamped with the time.
READ_EVERY = 1.0


def clock(seconds):
    seconds = int(seconds)
    return f"{seconds // 60}:{seconds % 60:02d}"


class Job:
    """One process of the run, and what its log has said so far: its last
    status line and every `#N` line, stamped with the time it was read."""

    def __init__(self, number, log, counter, folder, started):
        self.number, self.log, self.counter, self.folder = number, log, counter, folder
        self.started = started
        self.offset, self.rest = 0, ""
        self.status_line = configs.Progress()
        self.status_at = None  # when its last status line was read
        self.done = None       # "Done N runs" or the final statistics
        self.process = None
        self.stamped = []      # [seconds, executions, event, edges, features, corpus]

    def read(self):
        """The log's new lines: the status lines and the final count."""
        try:
            with open(self.log, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except OSError:
            return
        self.offset += len(chunk)
        text = self.rest + chunk.decode(errors="replace")
        text, _, self.rest = text.rpartition("\n")
        if not text:
            return
        now = time.time()
        for text_line in text.split("\n"):
            status = configs.LIBFUZZER_STATUS.match(text_line)
            if status:
                self.stamped.append([round(now - self.started, 1), int(status[1]), status[2],
                                     *map(int, status.group(3, 4, 5))])
        seen = configs.read_libfuzzer(text)
        if seen.coverage is not None:
            self.status_line, self.status_at = seen, now
        if re.search(r"^(Done \d+ runs|stat::number_of_executed_units)", text, re.M):
            self.done = seen.executions

    def executions(self):
        """The inputs its workspace put back, else libFuzzer's own count."""
        counted = counters.read_executions(self.counter)
        if counted is not None:
            return counted, "workspace"
        if self.done is not None:
            return self.done, "libFuzzer"
        return self.status_line.executions or 0, "libFuzzer"


@dataclasses.dataclass
class Paths:
    """The names the fuzzer is given for the tree's: the tree's own when
    every one is plain (fuzz/confine.sh starts the target by its directory's
    physical path); else links in a plain directory, since libFuzzer's merge
    (and its fork and -jobs modes) starts its inner processes through the
    shell on a command line of its arguments joined with blanks. /tmp is
    private in the confinement, so the links' directory is bound in read-only."""
    root: pathlib.Path
    binary: pathlib.Path
    confine: list

    def of(self, path):
        path = pathlib.Path(path)
        try:
            return self.root / path.relative_to(ROOT)
        except ValueError:
            return path


def fuzzer_paths(binary, temporary):
    if PLAIN.match(str(ROOT)) and PLAIN.match(os.path.realpath(binary.parent)):
        return Paths(ROOT, binary, [])
    directory = pathlib.Path(tempfile.mkdtemp(prefix="zev-fuzz-links-", dir="/tmp"))
    temporary.append(directory)
    (directory / "root").symlink_to(ROOT)
    (directory / binary.name).symlink_to(binary)
    print(f"zev: the checkout's path is not plain; the fuzzer sees it as {directory / 'root'}",
          flush=True)
    return Paths(directory / "root", directory / binary.name, ["--ro", str(directory)])


def work_directory(run_dir, temporary):
    """Where the targets start: a fresh directory in /dev/shm where it can
    be, removed at the end, else the run's work/."""
    shm = pathlib.Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        work = pathlib.Path(tempfile.mkdtemp(prefix="zev-fuzz-", dir=shm))
        temporary.append(work)
        return work
    work = run_dir / "work"
    work.mkdir(exist_ok=True)
    return work


class Run:
    """JOBS processes of TARGET in RUN_DIR (corpus/, artifacts/, jobs/J/,
    fuzz-J.log, exchange/), with the exchange or, for the bench's other
    arms, each on its own (SHARE false), or all over one folder, jobs/all/
    (ONE_FOLDER: libFuzzer's own way of sharing)."""

    def __init__(self, target, binary, seconds, jobs, run_dir, extra, temporary, *,
                 share=True, one_folder=False, keep_jobs=False, exchange_every=EXCHANGE_EVERY,
                 seed=None):
        self.target, self.binary, self.seconds, self.jobs = target, binary, seconds, jobs
        self.run_dir, self.extra, self.share = pathlib.Path(run_dir), list(extra), share
        self.keep_jobs, self.exchange_every = keep_jobs, exchange_every
        # Job J's libFuzzer seed is SEED * 1000 + J when SEED is given (the
        # bench of scale: job J of every arm of a round starts alike).
        self.seed = seed
        for name in ("corpus", "artifacts", "jobs", "exchange"):
            (self.run_dir / name).mkdir(exist_ok=True)
        self.work = work_directory(self.run_dir, temporary)
        self.paths = fuzzer_paths(binary, temporary)
        self.seeds = configs.SEEDS[target]
        flags = configs.target_options(target)
        self.flags = [flag.replace(str(ROOT), str(self.paths.root), 1) for flag in flags]
        folders = [self.run_dir / "jobs" / ("all" if one_folder else str(n))
                   for n in range(1, jobs + 1)]
        merger = exchange.Merger(self.paths.binary, self.flags,
                                 self.run_dir / "exchange" / "merge.control",
                                 self.run_dir / "exchange" / "merges.log", self.paths.of,
                                 self.paths.confine)
        self.exchange = exchange.Exchange(merger, self.run_dir / "corpus", folders,
                                          self.run_dir / "exchange")
        self.all_jobs, self.started = [], None
        self.stopping = threading.Event()
        self.thread = None
        self.steps = []  # [seconds, corpus, job inputs, exchanged, merge seconds, ok]

    def command(self, folder, number=None):
        seed = None if self.seed is None or number is None else self.seed * 1000 + number
        return configs.libfuzzer_command(self.paths.binary, seconds=self.seconds, seed=seed,
                                         flags=self.flags, extra=self.extra,
                                         artifacts=self.paths.of(self.run_dir / "artifacts"),
                                         corpora=[self.paths.of(folder),
                                                  self.paths.of(self.seeds)])

    def start(self):
        self.started = time.time()
        for number, folder in enumerate(self.exchange.jobs, 1):
            folder.mkdir(exist_ok=True)
            job = Job(number, self.run_dir / f"fuzz-{number}.log",
                      self.work / f"executions-{number}", folder, self.started)
            confine = [str(CONFINE), str(self.work), "--rw", str(folder), "--rw",
                       str(self.run_dir / "artifacts"), *self.paths.confine, "--"]
            with open(job.log, "wb") as log:
                job.process = subprocess.Popen(
                    confine + self.command(folder, number), stdout=log, stderr=subprocess.STDOUT,
                    stdin=subprocess.DEVNULL,
                    env=dict(os.environ, ZEV_EXECUTION_COUNT=str(job.counter)))
            self.all_jobs.append(job)
        self.thread = threading.Thread(target=self._exchange, daemon=True)
        self.thread.start()

    def _exchange(self):
        """The seeds merged into corpus/, then, with the exchange, a step
        every interval until the jobs end."""
        self._step(lambda: self.exchange.start(self.seeds))
        while self.share and not self.stopping.is_set():
            began = time.monotonic()
            self._step(self.exchange.step)
            took = time.monotonic() - began
            self.stopping.wait(max(self.exchange_every, EXCHANGE_SHARE * took) - took)

    def _step(self, what):
        try:
            what()
        except Exception as error:  # noqa: BLE001 - a failed step changes nothing; the next retries
            self.exchange.failed += 1
            with open(self.run_dir / "exchange" / "merges.log", "a") as log:
                log.write(f"zev: exchange step failed: {type(error).__name__}: {error}\n")
        last = self.exchange.last
        self.steps.append([round(time.time() - self.started, 1), self.exchange.corpus_size,
                           self.job_inputs(), self.exchange.exchanged,
                           round(last.seconds, 2) if last else None, last.ok if last else None])

    def job_inputs(self):
        return sum(len(exchange.inputs_in(f)) for f in set(self.exchange.jobs))

    def alive(self):
        return any(job.process.poll() is None for job in self.all_jobs)

    def read(self):
        for job in self.all_jobs:
            job.read()

    def sample(self, previous):
        """One row of samples.csv; PREVIOUS is (time, executions) of the last."""
        self.read()
        now = time.time()
        counted = [job.executions() for job in self.all_jobs]
        executions = sum(n for n, _ in counted)
        since, before = previous
        lines = [job for job in self.all_jobs if job.status_at is not None]
        widest = max(lines, key=lambda job: job.status_line.coverage, default=None)
        return {
            "seconds": round(now - self.started, 1), "executions": executions,
            "exec_per_second": round((executions - before) / max(now - since, 1e-3)),
            "executions_from": "workspace" if all(s == "workspace" for _, s in counted)
            else "libFuzzer",
            "edges": widest.status_line.coverage if widest else None,
            "features": widest.status_line.features if widest else None,
            "coverage_age_s": round(now - widest.status_at, 1) if widest else None,
            "coverage_event": widest.status_line.event if widest else None,
            "corpus": self.exchange.corpus_size,
            "job_inputs": self.job_inputs(),
            "exchanged": self.exchange.exchanged,
            "findings": sum(1 for _ in (self.run_dir / "artifacts").iterdir()),
            "jobs_running": sum(job.process.poll() is None for job in self.all_jobs),
            "job_executions": " ".join(str(n) for n, _ in counted),
        }

    def stop(self):
        """Waits for the jobs, ends the exchange, and makes corpus/ the merged
        set of everything; returns the jobs' worst exit status."""
        status = 0
        for job in self.all_jobs:
            code = job.process.wait()
            status = code if code != 0 else status
        self.read()
        self.stopping.set()
        self.thread.join()
        self.merged = self.exchange.finish(remove=not self.keep_jobs)
        return status

    def write_tables(self, samples):
        results.write_csv(self.run_dir / "samples.csv", list(samples[0]),
                          [list(s.values()) for s in samples])
        results.write_csv(self.run_dir / "status.csv",
                          ["seconds", "job", "executions", "event", "edges", "features",
                           "corpus"],
                          sorted([s[0], job.number, *s[1:]] for job in self.all_jobs
                                 for s in job.stamped))
        results.write_csv(self.run_dir / "exchange.csv",
                          ["seconds", "corpus", "job_inputs", "exchanged", "merge_seconds",
                           "merge_ok"], self.steps)


def build(target):
    subprocess.run(["cmake", "--preset", "fuzz"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "fuzz", "--target", target,
                    f"-j{min(8, os.cpu_count())}"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return ROOT / "build" / "fuzz"


def run(target, seconds, jobs, extra, interval, report=True, builds=None, keep_jobs=False,
        exchange_every=EXCHANGE_EVERY, binary=None, run_dir=None):
    """Returns the exit status: 1 when anything was found or the fuzzer failed.
    BINARY is the target's libFuzzer build (else the one BUILDS names, else
    made here), RUN_DIR the results folder (scratch/fuzz-<time> when not
    given)."""
    if binary is None:
        directory = pathlib.Path(builds["libfuzzer"]) if builds else build(target)
        binary = directory / target
    if run_dir is None:
        run_dir = results.new_run_dir(ROOT / "scratch", "fuzz")
    run_dir = pathlib.Path(run_dir)
    run_dir.mkdir(parents=True, exist_ok=True)
    temporary = []
    try:
        this = Run(target, binary, seconds, jobs, run_dir, extra, temporary, keep_jobs=keep_jobs,
                   exchange_every=exchange_every)
        return _run(this, interval, report)
    finally:
        for path in temporary:
            shutil.rmtree(path, ignore_errors=True)


def _run(this, interval, report):
    run_dir, seconds, jobs = this.run_dir, this.seconds, this.jobs
    command = this.command(run_dir / "jobs" / "J")
    results.write_run(run_dir, "main", command=command, target=this.target, seconds=seconds,
                      jobs=jobs, interval=interval,
                      configuration={"target": this.target, "flags": this.flags + this.extra,
                                     "exchange_every": this.exchange_every})
    line = ProgressLine()
    line.say(f"zev: fuzzing {this.target} for {seconds} s with {jobs} jobs in {run_dir}")
    line.say(f"zev: libFuzzer's whole output in {run_dir}/fuzz-<job>.log")
    this.start()
    samples, findings = [], {}
    previous = (this.started, 0)
    while True:
        alive = this.alive()
        if alive:
            _sleep_until(this, min(this.started + seconds + 60, time.time() + interval))
        sample = this.sample(previous)
        previous = (time.time(), sample["executions"])
        samples.append(sample)
        _note_findings(run_dir, sample["seconds"], findings, line)
        if not alive or sample["jobs_running"] == 0:
            break
        line.show(_progress_text(sample, seconds, jobs, interval))
    line.end()
    elapsed = int(time.time() - this.started)
    line.say("zev: the jobs are done; merging the run's corpus")
    status = this.stop()
    _note_findings(run_dir, elapsed, findings, line)
    return _finish(this, elapsed, status, samples, findings, report)


def _sleep_until(this, moment):
    last_read = time.time()
    while time.time() < moment and this.alive():
        time.sleep(0.2)
        if time.time() - last_read >= READ_EVERY:
            this.read()
            last_read = time.time()


def _note_findings(run_dir, elapsed, findings, line):
    for path in sorted((run_dir / "artifacts").iterdir()):
        if path.name not in findings:
            findings[path.name] = round(elapsed, 1)
            line.say(f"zev: found {path.name} at {clock(elapsed)}")


def _progress_text(sample, seconds, jobs, interval):
    coverage = "cov ?"
    if sample["edges"] is not None:
        coverage = f"cov {sample['edges']:,} ft {sample['features']:,}"
        if sample["coverage_age_s"] > interval:
            coverage += f" ({sample['coverage_age_s']:.0f} s old)"
    return (f"zev: {clock(sample['seconds'])} of {clock(seconds)} | "
            f"{sample['exec_per_second']:,} exec/s over {sample['jobs_running']} of {jobs} jobs | "
            f"{sample['executions']:,} runs | {coverage} | corpus {sample['corpus']:,} merged | "
            f"found {sample['findings']}")


def _finish(this, elapsed, status, samples, findings, report):
    run_dir, target, seconds, jobs = this.run_dir, this.target, this.seconds, this.jobs
    jobs_list = this.all_jobs
    executions = sum(job.executions()[0] for job in jobs_list)
    artifacts = sorted((run_dir / "artifacts").iterdir())
    this.write_tables(samples)
    if executions == 0 and not artifacts:
        # Nothing executed and nothing found: the fuzzer never fuzzed, and a
        # summary would only read as a clean run.
        print(f"zev: the fuzzer failed: no input was executed (status {status}); "
              "the end of its logs:", flush=True)
        for job in jobs_list:
            for text in job.log.read_text(errors="replace").split("\n")[-20:]:
                print(f"  {text}")
        results.write_run(run_dir, "main", ended=results.now_iso(), status=status, outcome="failed")
        return 1
    found = {kind: 0 for kind in KINDS}
    for path in artifacts:
        kind = path.name.split("-", 1)[0]
        found[kind if kind in found else "crash"] += 1
    lines = [job.status_line for job in jobs_list]

    def widest(field):
        values = [getattr(p, field) for p in lines if getattr(p, field) is not None]
        return max(values) if values else "?"
    reproduce_dir = run_dir / "work"
    reproduce_dir.mkdir(exist_ok=True)
    rows = []
    for path in artifacts:
        command = f"fuzz/confine.sh {shlex.quote(str(reproduce_dir))} -- " \
                  f"{shlex.quote(str(this.binary))} {shlex.quote(str(path))}"
        rows.append([path.name.split("-", 1)[0], path.name, findings.get(path.name, ""), command])
    results.write_csv(run_dir / "findings.csv", ["kind", "file", "seconds", "reproduce"], rows)
    rate = executions // elapsed if elapsed > 0 else "?"
    kept, of = this.exchange.corpus_size, len(this.exchange.seen)
    print()
    print("Fuzzing summary")
    print(f"  target         {target}")
    print(f"  run            {run_dir}")
    print(f"  time           {elapsed} s of {seconds} s, {jobs} jobs")
    print(f"  executions     {executions} ({rate} per second over all jobs)")
    print(f"  coverage       {widest('coverage')} edges, {widest('features')} features "
          "(the widest job's)")
    if this.merged:
        print(f"  corpus         kept {kept} of {of} inputs (the seeds and what the exchange "
              f"took from the jobs), merged into {run_dir}/corpus")
    else:
        print(f"  corpus         the last merge failed: {kept} inputs in {run_dir}/corpus, "
              f"the jobs' own in {run_dir}/jobs/ (see exchange/merges.log)")
    print(f"  exchanged      {this.exchange.exchanged} inputs copied to other jobs; the widest "
          f"job held {widest('corpus')}")
    print(f"  found          {found['crash']} crashes, {found['leak']} leaks, "
          f"{found['timeout']} timeouts, {found['oom']} out of memory")
    if rows:
        print()
        print("Reproduce each:")
        for row in rows:
            print(f"  {row[3]}")
    print()
    print(f"Coverage of what this run found: scripts/coverage.sh --target {target} "
          f"{shlex.quote(str(run_dir / 'corpus'))}")
    results.write_run(run_dir, "main", ended=results.now_iso(), status=status, elapsed=elapsed,
                      executions=executions, outcome="found" if rows else "clean",
                      corpus={"kept": kept, "of": of, "merged": this.merged,
                              "exchanged": this.exchange.exchanged,
                              "failed_merges": this.exchange.failed})
    if report:
        from . import report as reports
        try:
            page = reports.write(run_dir)
            print(f"Report: {page}")
        except Exception as error:  # noqa: BLE001 - the run's data stays whatever the page does
            print(f"zev: no report ({type(error).__name__}: {error}); the data is in {run_dir}")
    if status != 0 and not artifacts:
        print()
        print(f"zev: the fuzzer ended with status {status} without leaving an input; "
              f"see {run_dir}/fuzz-*.log")
    return 1 if status != 0 or artifacts else 0

"""The main job: JOBS libFuzzer processes of one target for the whole run,
all over the run's corpus folder (which each reads again every second for
what the others found), confined, with a progress line and, at the end, a
summary and the run's report."""

import os
import pathlib
import re
import shlex
import shutil
import subprocess
import tempfile
import time

from . import configs, counters, results
from .configs import ROOT
from .trials import CONFINE, ProgressLine

PLAIN = re.compile(r"^[A-Za-z0-9._/+,:@%=-]+$")
KINDS = ("crash", "leak", "timeout", "oom")


def clock(seconds):
    seconds = int(seconds)
    return f"{seconds // 60}:{seconds % 60:02d}"


class Job:
    """One process of the run, and what its log has said so far."""

    def __init__(self, number, log, counter):
        self.number, self.log, self.counter = number, log, counter
        self.offset, self.rest = 0, ""
        self.status_line = configs.Progress()
        self.status_at = None  # when its last status line was read
        self.done = None       # "Done N runs" or the final statistics
        self.process = None

    def read(self):
        """The log's new lines: the last status line and the final count."""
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
        seen = configs.read_libfuzzer(text)
        if seen.coverage is not None:
            self.status_line, self.status_at = seen, time.time()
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


def run(target, seconds, jobs, extra, interval, report=True, binary=None, run_dir=None):
    """Returns the exit status: 1 when anything was found or the fuzzer failed.
    BINARY is the target's libFuzzer build (made here when not given), RUN_DIR
    the results folder (scratch/fuzz-<time> when not given)."""
    if binary is None:
        from .bench import shipped_build
        binary = shipped_build("libfuzzer", [target]) / target
    if run_dir is None:
        run_dir = results.new_run_dir(ROOT / "scratch", "fuzz")
    for name in ("corpus", "artifacts"):
        (run_dir / name).mkdir(parents=True)
    temporary = []
    try:
        return _run(target, seconds, jobs, extra, interval, report, binary, run_dir, temporary)
    finally:
        for path in temporary:
            shutil.rmtree(path, ignore_errors=True)


def _run(target, seconds, jobs, extra, interval, report, binary, run_dir, temporary):
    shm = pathlib.Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        work = pathlib.Path(tempfile.mkdtemp(prefix="zev-fuzz-", dir=shm))
        temporary.append(work)
    else:
        work = run_dir / "work"
        work.mkdir()
    # The names the fuzzer is given: the tree's own when every one is plain
    # (fuzz/confine.sh starts the target by its directory's physical path);
    # else links in a plain directory, for libFuzzer's fork and -jobs modes,
    # which start their jobs through the shell on a command line of its
    # arguments joined with blanks. /tmp is private in the confinement, so the
    # links' directory is bound in read-only.
    fuzz_root, fuzz_binary, links = ROOT, binary, []
    if not PLAIN.match(str(ROOT)) or not PLAIN.match(os.path.realpath(binary.parent)):
        directory = pathlib.Path(tempfile.mkdtemp(prefix="zev-fuzz-links-", dir="/tmp"))
        temporary.append(directory)
        (directory / "root").symlink_to(ROOT)
        (directory / target).symlink_to(binary)
        fuzz_root, fuzz_binary, links = directory / "root", directory / target, ["--ro",
                                                                                 str(directory)]
        print(f"zev: the checkout's path is not plain; the fuzzer sees it as {fuzz_root}",
              flush=True)
    fuzz_run = fuzz_root / run_dir.relative_to(ROOT) if ROOT in run_dir.parents else run_dir
    seeds = fuzz_root / configs.SEEDS[target].relative_to(ROOT)
    flags = [flag.replace(str(ROOT), str(fuzz_root), 1) for flag in configs.target_options(target)]
    command = configs.libfuzzer_command(fuzz_binary, seconds=seconds, flags=flags,
                                        artifacts=fuzz_run / "artifacts", extra=extra,
                                        corpora=[fuzz_run / "corpus", seeds])
    results.write_run(run_dir, "main", command=command, target=target, seconds=seconds, jobs=jobs,
                      interval=interval, configuration={"target": target, "flags": flags + extra})
    line = ProgressLine()
    line.say(f"zev: fuzzing {target} for {seconds} s with {jobs} jobs in {run_dir}")
    line.say(f"zev: libFuzzer's whole output in {run_dir}/fuzz-<job>.log")
    all_jobs = []
    for number in range(1, jobs + 1):
        job = Job(number, run_dir / f"fuzz-{number}.log", work / f"executions-{number}")
        confine = [str(CONFINE), str(work), "--rw", str(run_dir / "corpus"), "--rw",
                   str(run_dir / "artifacts"), *links, "--"]
        with open(job.log, "wb") as log:
            job.process = subprocess.Popen(confine + command, stdout=log, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL,
                                           env=dict(os.environ, ZEV_EXECUTION_COUNT=str(job.counter)))
        all_jobs.append(job)
    started = time.time()
    samples, findings, previous = [], {}, (started, 0)
    while True:
        alive = any(job.process.poll() is None for job in all_jobs)
        if alive:
            _sleep_until(all_jobs, min(started + seconds + 60, time.time() + interval))
        now = time.time()
        sample = _sample(all_jobs, run_dir, now - started, previous, findings, line, interval)
        previous = (now, sample["executions"])
        samples.append(sample)
        if not alive or sample["jobs_running"] == 0:
            break
        line.show(_progress_text(sample, seconds, jobs, interval))
    line.end()
    elapsed = int(time.time() - started)
    status = 0
    for job in all_jobs:
        code = job.process.wait()
        status = code if code != 0 else status
    return _finish(run_dir, target, binary, seconds, jobs, elapsed, status, all_jobs, samples,
                   findings, report)


def _sleep_until(jobs, moment):
    while time.time() < moment and any(job.process.poll() is None for job in jobs):
        time.sleep(0.2)


def _sample(jobs, run_dir, elapsed, previous, findings, line, interval):
    for job in jobs:
        job.read()
    counted = [job.executions() for job in jobs]
    executions = sum(n for n, _ in counted)
    since, before = previous
    rate = (executions - before) / max(time.time() - since, 1e-3)
    lines = [job for job in jobs if job.status_at is not None]
    widest = max(lines, key=lambda job: job.status_line.coverage, default=None)
    for path in sorted((run_dir / "artifacts").iterdir()):
        if path.name not in findings:
            findings[path.name] = round(elapsed, 1)
            line.say(f"zev: found {path.name} at {clock(elapsed)}")
    return {
        "seconds": round(elapsed, 1), "executions": executions,
        "exec_per_second": round(rate),
        "executions_from": "workspace" if all(s == "workspace" for _, s in counted) else "libFuzzer",
        "edges": widest.status_line.coverage if widest else None,
        "features": widest.status_line.features if widest else None,
        "coverage_age_s": round(time.time() - widest.status_at, 1) if widest else None,
        "coverage_event": widest.status_line.event if widest else None,
        "corpus": sum(1 for p in (run_dir / "corpus").iterdir() if p.is_file()),
        "findings": len(findings),
        "jobs_running": sum(job.process.poll() is None for job in jobs),
    }


def _progress_text(sample, seconds, jobs, interval):
    coverage = "cov ?"
    if sample["edges"] is not None:
        coverage = f"cov {sample['edges']:,} ft {sample['features']:,}"
        if sample["coverage_age_s"] > interval:
            coverage += f" ({sample['coverage_age_s']:.0f} s old)"
    return (f"zev: {clock(sample['seconds'])} of {clock(seconds)} | "
            f"{sample['exec_per_second']:,} exec/s over {sample['jobs_running']} of {jobs} jobs | "
            f"{sample['executions']:,} runs | {coverage} | corpus {sample['corpus']:,} new | "
            f"found {sample['findings']}")


def _finish(run_dir, target, binary, seconds, jobs, elapsed, status, jobs_list, samples,
            findings, report):
    executions = sum(job.executions()[0] for job in jobs_list)
    artifacts = sorted((run_dir / "artifacts").iterdir())
    results.write_csv(run_dir / "samples.csv", list(samples[0]),
                      [list(s.values()) for s in samples])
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
                  f"{shlex.quote(str(binary))} {shlex.quote(str(path))}"
        rows.append([path.name.split("-", 1)[0], path.name, findings.get(path.name, ""), command])
    results.write_csv(run_dir / "findings.csv", ["kind", "file", "seconds", "reproduce"], rows)
    rate = executions // elapsed if elapsed > 0 else "?"
    new = sum(1 for p in (run_dir / "corpus").iterdir() if p.is_file())
    print()
    print("Fuzzing summary")
    print(f"  target         {target}")
    print(f"  run            {run_dir}")
    print(f"  time           {elapsed} s of {seconds} s, {jobs} jobs")
    print(f"  executions     {executions} ({rate} per second over all jobs)")
    print(f"  coverage       {widest('coverage')} edges, {widest('features')} features "
          "(the widest job's)")
    print(f"  corpus         {widest('corpus')} inputs in the widest job ({new} new in "
          f"{run_dir}/corpus)")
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
                      executions=executions, outcome="found" if rows else "clean")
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

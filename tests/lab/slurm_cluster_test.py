#!/usr/bin/env python3
"""The lab's benches through a Slurm of its own: scripts/slurm_cluster.sh
starts a cluster of one node in namespaces of its own, every file in a
scratch folder; the engine comparison (`scripts/lab.py engines`) of two
configurations, two trials of a few seconds each, on the stand-in builds of
tests/lab/stand_in/, runs through it (--slurm) and again on this machine,
and the two results folders and reports must have one form; then a bench
whose trials fail, are ended by Slurm and never start, each reported as
such. The cluster is stopped by the pids it recorded and must leave no
process and no file behind. Exits 77 (a skip) where the cluster cannot
start (not root, no unshare, no Slurm) or the lab cannot run (no
confinement, no plotting packages)."""

import csv
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

ROOT = pathlib.Path(__file__).resolve().parents[2]

CLUSTER = ROOT / "scripts" / "slurm_cluster.sh"
LAB = ROOT / "scripts" / "lab.py"
STAND_IN = pathlib.Path(__file__).resolve().parent / "stand_in"
PYTHON = "/usr/bin/python3"
NODE = "zev-slurm"
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}", flush=True)


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(77)


def cluster(*words, **kwargs):
    return subprocess.run(["bash", str(CLUSTER), *map(str, words)], capture_output=True, text=True,
                          **kwargs)


def stand_in_builds(scratch):
    """The builds file of the stand-ins, as tests/lab/benches_test.sh lays
    them out: libFuzzer's targets (zevfuzz_grammar fails at once) and
    AFL++'s, and no CmpLog build, which no configuration here runs."""
    for role in ("libfuzzer", "afl"):
        (scratch / role).mkdir()
        for name in ("zevfuzz", "zevfuzz_grammar", "zevfuzz_store"):
            shutil.copy(STAND_IN / "libfuzzer", scratch / role / name)
    builds = {"libfuzzer": str(scratch / "libfuzzer"), "afl": str(scratch / "afl"),
              "afl-fuzz": str(STAND_IN / "afl-fuzz")}
    (scratch / "builds.json").write_text(json.dumps(builds))
    return scratch / "builds.json"


def engines(out, builds, configs, seconds, *more):
    return [PYTHON, str(LAB), "engines", "--configs", *configs, "--trials", "2", "--seconds",
            str(seconds), "--builds", str(builds), "--out", str(out), "--interval", "1", *more]


def form(folder):
    """A results folder's form: its files' paths."""
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*") if p.is_file())


def processes_in(namespace):
    found = []
    for link in pathlib.Path("/proc").glob("[0-9]*/ns/net"):
        try:
            if os.readlink(link) == namespace:
                found.append(link.parts[2])
        except OSError:
            pass
    return found


def alive(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def files_outside(since, scratch):
    """Files named for slurm or munge, changed since SINCE, outside SCRATCH."""
    found = subprocess.run(
        ["find", "/etc", "/run", "/var", "/tmp", "/dev/shm", "-xdev", "-newer", since,
         "(", "-iname", "*slurm*", "-o", "-iname", "*munge*", ")", "-print"],
        capture_output=True, text=True).stdout.split()
    return [f for f in found if not f.startswith(str(scratch))]


def main():
    if os.geteuid() != 0:
        skip("the cluster's namespaces need root")
    if subprocess.run([PYTHON, "-c", "import matplotlib, scipy"], capture_output=True).returncode:
        skip("no python3-matplotlib or python3-scipy for the lab's reports")
    if subprocess.run(["bash", "-c", f"source {ROOT}/scripts/lib.sh && zev_confines"]).returncode:
        skip("bubblewrap cannot confine here, and the lab runs every trial confined")
    for tool in ("unshare", "nsenter", "slurmctld", "slurmd", "sbatch", "munged", "mungekey"):
        if shutil.which(tool) is None:
            skip(f"{tool} is not installed (scripts/deps.sh slurm)")
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="zev-slurm-test."))
    stamp = scratch / "stamp"
    stamp.touch()
    time.sleep(0.01)
    home = scratch / "cluster"
    began = time.monotonic()
    started = cluster("start", home, "--cpus", 4)
    start_seconds = time.monotonic() - began
    if started.returncode != 0:
        shutil.rmtree(scratch)
        if "namespaces could not be made" in started.stderr:
            skip(f"no namespaces here: {started.stderr.strip()}")
        print(f"FAIL: the cluster did not start: {started.stderr.strip()}")
        return 1
    namespace = os.readlink(f"/proc/{(home / 'pids' / 'namespaces').read_text().strip()}/ns/net")
    pids = {name: (home / "pids" / name).read_text().strip()
            for name in ("namespaces", "munged", "slurmctld", "slurmd")}
    # slurmctld removes its pid file as it ends.
    check(pids["slurmctld"] == (home / "pids" / "slurmctld.pid").read_text().strip(),
          "the slurmctld pid recorded is not the one the daemon wrote")
    try:
        run_benches(scratch, home)
    except Exception as error:  # the cluster is stopped and the checks go on
        traceback.print_exc()
        check(False, f"the benches stopped: {error!r}")
    finally:
        began = time.monotonic()
        stopped = cluster("stop", home)
        stop_seconds = time.monotonic() - began
    try:
        check_stopped(scratch, home, stamp, stopped, namespace, pids)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    check(not scratch.exists(), "the scratch folder is still there")
    print(f"start {start_seconds:.1f} s, stop {stop_seconds:.1f} s")
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    return 0


def check_stopped(scratch, home, stamp, stopped, namespace, pids):
    check(stopped.returncode == 0, f"stop failed: {stopped.stderr.strip()}")
    check("left in the cluster" not in stopped.stderr, f"stop found processes left: {stopped.stderr.strip()}")
    for name, pid in pids.items():
        check(not alive(pid), f"{name} ({pid}) still runs after the stop")
    check(not processes_in(namespace), f"processes still in the cluster's namespace: {processes_in(namespace)}")
    # What the daemons wrote is all in the scratch folder.
    config = (home / "slurm.conf").read_text()
    for line in ("ProctrackType=proctrack/linuxproc", "TaskPlugin=task/none", "SelectType=select/cons_tres",
                 "AccountingStorageType=accounting_storage/none", f"AuthInfo=socket={home}/munge/socket"):
        check(line in config.splitlines(), f"slurm.conf lacks {line}")
    for path in re.findall(r"^\w+(?:Location|Dir|File|FS)=(\S+)", config, re.M):
        check(path.startswith(str(home)), f"slurm.conf puts a file outside the scratch folder: {path}")
    check((home / "munge" / "munged.seed").exists(), "munged wrote no seed file in the scratch folder")
    outside = files_outside(stamp, scratch)
    check(not outside, f"files outside the scratch folder: {outside}")


def trials_csv(folder):
    with open(pathlib.Path(folder) / "trials.csv") as f:
        return list(csv.DictReader(f))


def run_benches(scratch, home):
    builds = stand_in_builds(scratch)
    through = ["--slurm", "--slurm-through", f"bash {CLUSTER} run {home}", "--margin", "60"]

    # The engine comparison through the cluster and here: one form.
    on_cluster, here = scratch / "slurm-run", scratch / "local-run"
    began = time.monotonic()
    done = subprocess.run(engines(on_cluster, builds, ("libfuzzer", "aflpp_dict"), 3, "--jobs", "4",
                                  *through), capture_output=True, text=True, timeout=150)
    bench_seconds = time.monotonic() - began
    check(done.returncode == 0, f"the bench through the cluster: {done.returncode}: {done.stderr[-800:]}")
    check("4 of 4 trials done" in done.stderr, f"no progress to the end shown: {done.stderr[-400:]}")
    done = subprocess.run(engines(here, builds, ("libfuzzer", "aflpp_dict"), 3, "--jobs", "4"),
                          capture_output=True, text=True, timeout=150)
    check(done.returncode == 0, f"the bench here: {done.returncode}: {done.stderr[-800:]}")
    names = ["libfuzzer-empty-1", "aflpp_dict-empty-1", "libfuzzer-empty-2", "aflpp_dict-empty-2"]
    remote, local = trials_csv(on_cluster), trials_csv(here)
    check([t["trial"] for t in remote] == sorted(names), f"the cluster's trials: {remote}")
    check([t["outcome"] for t in remote] == ["ok"] * 4, f"the cluster's outcomes: {[t['outcome'] for t in remote]}")
    check(list(remote[0]) == list(local[0]), "the two trials.csv have other columns")
    same = ("trial", "config", "start", "seed", "seconds", "outcome", "status")
    check([[t[c] for c in same] for t in remote] == [[t[c] for c in same] for t in local],
          f"the cluster's trials {remote} against the local {local}")
    check({t["host"] for t in remote} == {NODE}, f"the cluster's trials ran on {[t['host'] for t in remote]}")
    check(all(int(t["executions"] or 0) > 0 for t in remote),
          f"a trial on the cluster counted no executions: {[(t['trial'], t['outcome']) for t in remote]}")
    outside_slurm = lambda folder: [f for f in form(folder) if not f.startswith("slurm/")]  # noqa: E731
    check(outside_slurm(on_cluster) == outside_slurm(here),
          f"the folders differ: {sorted(set(outside_slurm(on_cluster)) ^ set(outside_slurm(here)))}")
    pages = [(folder / "report.html").read_text() for folder in (on_cluster, here)]
    check(pages[0].count("<svg") == pages[1].count("<svg") > 0, "the two reports draw other figures")
    headings = [re.findall(r"<h[23][^>]*>([^<]*)", page) for page in pages]
    check(headings[0] == headings[1] and headings[0], f"the two reports have other sections: {headings}")
    check(all("AFL++ + dictionary" in page and "libFuzzer" in page for page in pages),
          "a configuration is missing from a report")
    check("Slurm job array" in pages[0] and "Slurm job array" not in pages[1],
          "the cluster's report does not say where its trials ran, or the local one says Slurm")
    runner = json.loads((on_cluster / "run.json").read_text()).get("runner", {})
    check(runner.get("tasks") == 4 and runner.get("slurm"), f"run.json's runner: {runner}")
    job = json.loads((on_cluster / "slurm" / "job.json").read_text())
    check(job["time_limit_minutes"] == 2, f"time limit {job['time_limit_minutes']} min for 3 s, grace and margin")
    for word in ("--cpus-per-task=1", "--ntasks=1", "--array=0-3%4"):
        check(word in job["command"], f"sbatch was not given {word}: {job['command']}")
    print(f"the engine comparison, four trials of 3 s, through the cluster: {bench_seconds:.1f} s")

    # A trial that fails (the stand-in zevfuzz_grammar), one that Slurm ends
    # while it runs (cancelled once it has started), one that waits behind
    # it (one task at a time) and never starts: each reported as such.
    ends = scratch / "ends"
    bench = subprocess.Popen(engines(ends, builds, ("grammar", "libfuzzer", "aflpp_dict"), 60, "--jobs", "1",
                                     *through), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    started = ends / "slurm" / "outcomes" / "libfuzzer-empty-1.start"
    deadline = time.monotonic() + 60
    while not started.exists() and time.monotonic() < deadline and bench.poll() is None:
        time.sleep(0.2)
    check(started.exists(), "the running trial was never seen started")
    cluster("run", home, "scancel", json.loads((ends / "slurm" / "job.json").read_text())["job_id"])
    try:
        _, errors = bench.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        bench.kill()
        _, errors = bench.communicate()
        check(False, "the bench did not end after its array was cancelled")
    said = {t["trial"]: t for t in trials_csv(ends)}
    check(len(said) == 6, f"{len(said)} trials reported of 6: {sorted(said)}")
    expected = {"grammar-empty-1": "exit 1", "libfuzzer-empty-1": "ended by slurm: CANCELLED",
                "aflpp_dict-empty-1": "never started: CANCELLED"}
    for name, outcome in expected.items():
        got = said.get(name, {}).get("outcome", "none")
        check(got.startswith(outcome), f"{name}: {got}, not {outcome}")
    check(said.get("libfuzzer-empty-1", {}).get("host") == NODE, "the ended trial does not say where it ran")
    page = (ends / "report.html").read_text() if (ends / "report.html").exists() else ""
    for name in expected:
        check(name in page, f"{name} is not in the report")
    check("never started" in page and "ended by slurm" in page, "the report does not say how the trials ended")


if __name__ == "__main__":
    sys.exit(main())

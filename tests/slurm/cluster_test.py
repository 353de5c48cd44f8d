#!/usr/bin/env python3
"""A bench's trials through a Slurm of its own: scripts/slurm_cluster.sh
starts a cluster of one node in namespaces of its own, every file in a
scratch folder; a bench of two configurations, two trials each, runs as a
job array through scripts/zevlab/slurm.py and again on this machine, and the
two results folders and records must have one form; then an array with a
trial that fails, one that Slurm ends and one that never starts, each
recorded as such. The cluster is stopped by the pids it recorded and must
leave no process and no file behind. Exits 77 (a skip) where the cluster
cannot start: not root, no unshare, no Slurm."""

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
sys.path.insert(0, str(ROOT / "scripts"))
from zevlab import slurm  # noqa: E402

CLUSTER = ROOT / "scripts" / "slurm_cluster.sh"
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


def bench_trials(results):
    """Two configurations, two trials each, a few seconds each: a stand-in
    of a bench's trial, which writes its own folder of the results as a
    fuzzing trial does (a log and its figures)."""
    trials = []
    for config in ("alpha", "beta"):
        for number in (1, 2):
            name = f"{config}-{number}"
            script = (f'd="{results}/trials/{name}"; mkdir -p "$d" && sleep 2 && '
                      f'echo "trial {name} on $(hostname)" >"$d/fuzz.log" && echo {number}000 >"$d/executions"')
            trials.append(slurm.Trial(name, ("sh", "-c", script), 2))
    return trials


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


def run_benches(scratch, home):
    options = slurm.Options(margin=60, poll=0.5, settle=5, prefix=("bash", str(CLUSTER), "run", str(home)))

    # The bench through Slurm and on this machine: the same form.
    on_cluster, here = scratch / "slurm-run", scratch / "local-run"
    began = time.monotonic()
    records = slurm.run(bench_trials(on_cluster), on_cluster, options, name="zev-test")
    array_seconds = time.monotonic() - began
    local = slurm.run_local(bench_trials(here), here, jobs=4)
    names = ["alpha-1", "alpha-2", "beta-1", "beta-2"]
    check([r.trial for r in records] == names, f"the cluster's records: {[r.trial for r in records]}")
    check([r.outcome for r in records] == ["ok"] * 4, f"the cluster's outcomes: {[r.outcome for r in records]}")
    check([(r.trial, r.outcome, r.status) for r in local] == [(r.trial, r.outcome, r.status) for r in records],
          "the local run's records differ from the cluster's")
    check(all(r.host == NODE and re.fullmatch(r"[0-9]+_[0-3]", r.job) for r in records),
          f"the cluster's tasks ran elsewhere: {[(r.host, r.job) for r in records]}")
    check(all(r.end_ns - r.start_ns >= 2 * 10**9 for r in records), "a trial took less than its 2 s")
    check(form(on_cluster) == form(here),
          f"the folders differ: {sorted(set(form(on_cluster)) ^ set(form(here)))}")
    for name in names:
        log = on_cluster / "trials" / name / "fuzz.log"
        check(log.exists() and NODE in log.read_text(), f"{name} wrote no log on the node")
    job = json.loads((on_cluster / "slurm" / "job.json").read_text())
    check(job["time_limit_minutes"] == 2, f"time limit {job['time_limit_minutes']} min for 2 s and a 60 s margin")
    print(f"four trials of 2 s through the cluster: {array_seconds:.1f} s")

    # A trial that fails, one that Slurm ends while it runs, one that waits
    # behind it (one task at a time) and never starts: the array is
    # cancelled once the second has started.
    ends = scratch / "ends"
    trials = [slurm.Trial("fails", ("sh", "-c", "exit 3"), 1), slurm.Trial("ended", ("sleep", "60"), 1),
              slurm.Trial("waits", ("true",), 1)]
    folder = ends / "slurm"
    cancelled = []

    def cancel_once_running(done, count, states):
        if not cancelled and (folder / "outcomes" / "ended.start").exists():
            job_id = json.loads((folder / "job.json").read_text())["job_id"]
            cluster("run", home, "scancel", job_id)
            cancelled.append(job_id)

    records = slurm.run(trials, ends, slurm.Options(**{**options.__dict__, "jobs": 1}),
                        progress=cancel_once_running)
    outcomes = {r.trial: r.outcome for r in records}
    check(bool(cancelled), "the running trial was never seen started")
    check(outcomes.get("fails") == "exit 3", f"the failing trial: {outcomes.get('fails')}")
    check(outcomes.get("ended", "").startswith("ended by slurm: CANCELLED"),
          f"the trial Slurm ended: {outcomes.get('ended')}")
    check(outcomes.get("waits", "").startswith("never started: CANCELLED"),
          f"the trial that never started: {outcomes.get('waits')}")
    check(len(records) == 3, f"{len(records)} records of 3 trials")


if __name__ == "__main__":
    sys.exit(main())

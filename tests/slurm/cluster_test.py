#!/usr/bin/env python3
"""A bench's trials through a Slurm of its own: scripts/slurm_cluster.sh
starts a cluster of one node in namespaces of its own, every file in a
scratch folder; a bench of two configurations, two trials each, planned as
the lab plans them (a spec file per trial), runs as a job array through the
lab's Slurm runner (scripts/zevlab/slurm.py) with a stand-in of the lab's
trial command, and again on this machine, and the two trials folders and
outcomes must have one form; then an array with a trial that fails, one that
Slurm ends and one that never starts, each with an outcome that says so. The cluster is stopped by the pids it recorded and must
leave no process and no file behind. Exits 77 (a skip) where the cluster
cannot start: not root, no unshare, no Slurm."""

import dataclasses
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
STAND_IN = pathlib.Path(__file__).resolve().parent / "stand_in_lab.py"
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


def plan(folder, configs, behaviours=None, seconds=2):
    """Spec files as the lab plans a bench's trials (trials/NAME/spec.json,
    trial n of each configuration with seed n), for the stand-in trial."""
    specs = []
    for config in configs:
        for seed in (1, 2):
            name = f"{config}-seeds-{seed}"
            spec = {"schema": 1, "kind": "engines", "trial": name, "config": config, "start": "seeds",
                    "seed": seed, "seconds": seconds, "grace": 1,
                    "behaviour": (behaviours or {}).get(name, "ok")}
            directory = pathlib.Path(folder) / "trials" / name
            directory.mkdir(parents=True)
            (directory / "spec.json").write_text(json.dumps(spec) + "\n")
            specs.append(directory / "spec.json")
    return specs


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


def outcomes(folder):
    return {p.parent.name: json.loads(p.read_text()) for p in pathlib.Path(folder).glob("trials/*/outcome.json")}


def run_benches(scratch, home):
    options = slurm.Options(margin=60, poll=0.5, settle=5, prefix=("bash", str(CLUSTER), "run", str(home)))
    runner = slurm.SlurmRunner(options, STAND_IN, python=sys.executable, name="zev-test")

    # A bench of two configurations, two trials each, through the cluster,
    # and the same trials run here one after another, as a local run runs
    # them: the same trials folder, the same outcomes but where they ran.
    on_cluster, here = scratch / "slurm-run", scratch / "local-run"
    reports = []
    began = time.monotonic()
    specs = runner.run(plan(on_cluster, ("alpha", "beta")), lambda done, running: reports.append(len(done)))
    array_seconds = time.monotonic() - began
    for spec in plan(here, ("alpha", "beta")):
        subprocess.run([sys.executable, str(STAND_IN), "trial", str(spec)], check=True)
    names = ["alpha-seeds-1", "alpha-seeds-2", "beta-seeds-1", "beta-seeds-2"]
    check([s.parent.name for s in specs] == names, f"the runner's specs: {specs}")
    check(reports and reports[-1] == 4, f"the runner's reports of trials done: {reports}")
    remote, local = outcomes(on_cluster), outcomes(here)
    check(sorted(remote) == names, f"the cluster's outcomes: {sorted(remote)}")
    trials_form = lambda folder: [f for f in form(folder) if f.startswith("trials/")]  # noqa: E731
    check(trials_form(on_cluster) == trials_form(here),
          f"the trials folders differ: {sorted(set(trials_form(on_cluster)) ^ set(trials_form(here)))}")
    for name in names:
        theirs, ours = remote.get(name, {}), local.get(name, {})
        check(theirs.get("host") == NODE, f"{name} ran on {theirs.get('host')}, not the node")
        same = ("trial", "config", "seed", "outcome", "status", "executions")
        check(sorted(theirs) == sorted(ours) and all(theirs[k] == ours[k] for k in same),
              f"{name}: the cluster's outcome {theirs} against the local {ours}")
    records = json.loads((on_cluster / "slurm" / "records.json").read_text())
    check([(r["trial"], r["outcome"]) for r in records] == [(n, "ok") for n in names],
          f"the array's records: {[(r['trial'], r['outcome']) for r in records]}")
    check(all(re.fullmatch(r"[0-9]+_[0-3]", r["job"]) for r in records), "a task without its array's id")
    job = json.loads((on_cluster / "slurm" / "job.json").read_text())
    check(job["time_limit_minutes"] == 2, f"time limit {job['time_limit_minutes']} min for 3 s and a 60 s margin")
    for word in ("--cpus-per-task=1", "--ntasks=1", "--array=0-3"):
        check(word in job["command"], f"sbatch was not given {word}: {job['command']}")
    print(f"four trials of 2 s through the cluster: {array_seconds:.1f} s")

    # A trial that fails, one that Slurm ends while it runs, one that waits
    # behind it (one task at a time) and never starts: the array is
    # cancelled once the second has started. Each keeps an outcome.
    ends = scratch / "ends"
    specs = plan(ends, ("gamma",), {"gamma-seeds-1": "fail", "gamma-seeds-2": "hang"}, seconds=1)
    specs += plan(ends, ("delta",), seconds=1)[:1]
    cancelled = []

    def cancel_once_running(done, running):
        if not cancelled and (ends / "slurm" / "outcomes" / "gamma-seeds-2.start").exists():
            job_id = json.loads((ends / "slurm" / "job.json").read_text())["job_id"]
            cluster("run", home, "scancel", job_id)
            cancelled.append(job_id)

    one_at_a_time = slurm.SlurmRunner(dataclasses.replace(options, jobs=1), STAND_IN, python=sys.executable)
    one_at_a_time.run(specs, cancel_once_running)
    kept = outcomes(ends)
    said = {name: kept.get(name, {}).get("outcome", "none") for name in
            ("gamma-seeds-1", "gamma-seeds-2", "delta-seeds-1")}
    check(bool(cancelled), "the running trial was never seen started")
    check(said["gamma-seeds-1"] == "exit 3", f"the failing trial: {said['gamma-seeds-1']}")
    check(said["gamma-seeds-2"].startswith("ended by slurm: CANCELLED"),
          f"the trial Slurm ended: {said['gamma-seeds-2']}")
    check(kept.get("gamma-seeds-2", {}).get("host") == NODE, "the ended trial does not say where it ran")
    check(said["delta-seeds-1"].startswith("never started: CANCELLED"),
          f"the trial that never started: {said['delta-seeds-1']}")
    check(kept.get("delta-seeds-1", {}).get("config") == "delta", "the unstarted trial's outcome lacks its spec's fields")


if __name__ == "__main__":
    sys.exit(main())

"""A bench's trials as a Slurm job array, one task per trial.

A bench hands over its trials (`Trial`: a name, the command line that runs
the whole trial on a node, the trial's length in seconds) and a results
folder on a path that the nodes share. `run` submits them as one job array
(`sbatch --array`, one task per trial, one CPU each, a time limit of the
trial's length and the bench's margin), follows the tasks (`squeue`,
`scontrol show job`) until none is left, and gives back one `Record` per
trial, in the order given: none is ever dropped. A trial that Slurm ends
(its time limit, a cancel, a node that fails), that fails, or that never
starts is recorded as such.

Each task writes its own outcome file (slurm_task.sh) into the results
folder, because a cluster without accounting forgets a job minutes after it
ends; the states seen while following fill in what a task could not write.
`SlurmRunner` runs the lab's trials (`lab.py trial PLAN`, one plan file per
trial, which writes the trial's outcome.json) this way, in the shape of the
lab's local runner, and writes the outcome.json of a trial that could not.

The results folder gets slurm/:
  names             the trials' names, one a line, in index order
  commands/INDEX    the command of trial INDEX, its words each ended by NUL
  job.json          what was submitted: the sbatch command line, the job id,
                    the time limit, the trials by index
  outcomes/NAME.start, outcomes/NAME.json   written by each task
  logs/INDEX.log    each task's standard output and error
  states.json       the last state Slurm gave each task while followed
  records.json      the records, as `collect` makes them

The Slurm commands are run as `prefix + [command, ...]`: an empty prefix on a
host of the cluster, `scripts/slurm_cluster.sh run DIR` for the cluster of
one node that the tests start.
"""

import argparse
import dataclasses
import json
import math
import pathlib
import re
import subprocess
import sys
import time

TASK_SCRIPT = pathlib.Path(__file__).resolve().parent / "slurm_task.sh"
NAME = re.compile(r"^[A-Za-z0-9_.+-]+$")

# Slurm's job states, by what they say of a task that wrote no outcome.
# https://slurm.schedmd.com/squeue.html#SECTION_JOB-STATE-CODES
WAITING = {"PENDING", "CONFIGURING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "RESV_DEL_HOLD",
           "SUSPENDED", "STOPPED", "RESIZING", "SIGNALING", "STAGE_OUT", "SPECIAL_EXIT"}
RUNNING = {"RUNNING", "COMPLETING"}


class SlurmError(RuntimeError):
    """A Slurm command that failed where the run cannot go on."""


@dataclasses.dataclass(frozen=True)
class Trial:
    name: str  # unique in the run; letters, digits and _.+- (a file name)
    command: tuple  # the words of the command that runs the trial on a node
    seconds: int  # the trial's length, from which its time limit is made


@dataclasses.dataclass(frozen=True)
class Options:
    margin: int = 300  # seconds a task may take past its trial's length
    partition: str = ""  # the cluster's default partition when empty
    jobs: int = 0  # tasks running at once (sbatch's %N), 0 for no bound
    poll: float = 10.0  # seconds between two looks at the tasks
    settle: float = 30.0  # seconds to wait for an outcome file that the
    # shared file system has not shown yet, after the task left the queue
    sbatch_options: tuple = ()  # more of sbatch's options: --account, --mem, ...
    prefix: tuple = ()  # the words before every Slurm command


@dataclasses.dataclass
class Record:
    """A trial's outcome, whatever became of it.

    outcome is one of: "ok"; "exit N" (the command's status); "ended by
    slurm: STATE" (signalled or killed by Slurm: TIMEOUT, CANCELLED,
    NODE_FAIL, PREEMPTED, ...); "never started: STATE (REASON)"; "lost:
    STATE" (started, but neither its outcome nor a state that explains it
    was found)."""
    trial: str
    index: int
    outcome: str
    status: int = None
    signal: str = ""
    start_ns: int = None
    end_ns: int = None
    host: str = ""
    job: str = ""
    slurm_state: str = ""
    slurm_reason: str = ""

    def ok(self):
        return self.outcome == "ok"


def time_limit(seconds, margin):
    """sbatch's --time, in whole minutes (Slurm keeps limits in minutes)."""
    return max(1, math.ceil((seconds + margin) / 60))


def write_tasks(trials, folder):
    """The tasks' files in FOLDER/slurm; returns that folder."""
    names = [trial.name for trial in trials]
    if not trials:
        raise ValueError("no trials")
    for name in names:
        if not NAME.match(name):
            raise ValueError(f"a trial's name must be a file name of letters, digits and _.+-: {name!r}")
    if len(set(names)) != len(names):
        raise ValueError("two trials have one name")
    tasks = pathlib.Path(folder).resolve() / "slurm"
    for sub in ("commands", "outcomes", "logs"):
        (tasks / sub).mkdir(parents=True, exist_ok=True)
    (tasks / "names").write_text("".join(name + "\n" for name in names))
    for index, trial in enumerate(trials):
        words = [str(word) for word in trial.command]
        if not words or any("\0" in word for word in words):
            raise ValueError(f"{trial.name}: a command is words without NUL")
        (tasks / "commands" / str(index)).write_bytes(b"".join(w.encode() + b"\0" for w in words))
    return tasks


def sbatch_command(trials, tasks, options, name="zev-bench"):
    """The sbatch command line of the array."""
    limit = time_limit(max(trial.seconds for trial in trials), options.margin)
    array = f"0-{len(trials) - 1}" + (f"%{options.jobs}" if options.jobs else "")
    command = [*options.prefix, "sbatch", "--parsable", f"--job-name={name}", f"--array={array}",
               "--nodes=1", "--ntasks=1", "--cpus-per-task=1", f"--time={limit}",
               f"--chdir={tasks}", f"--output={tasks}/logs/%a.log", "--open-mode=append"]
    if options.partition:
        command.append(f"--partition={options.partition}")
    command += [*options.sbatch_options, str(TASK_SCRIPT), str(tasks)]
    return command, limit


def job_facts(trials, command, limit):
    """What job.json says of a run: how its tasks were started."""
    return {"command": command, "time_limit_minutes": limit, "submitted_ns": time.time_ns(),
            "trials": [trial.name for trial in trials], "seconds": [t.seconds for t in trials]}


def keep_states(tasks, states):
    (pathlib.Path(tasks) / "states.json").write_text(
        json.dumps({str(k): v for k, v in sorted(states.items())}) + "\n")


def submit(trials, folder, options, name="zev-bench"):
    """Writes the tasks and submits the array; returns the job id. When sbatch
    refuses, raises SlurmError with its message, and job.json says so."""
    tasks = write_tasks(trials, folder)
    command, limit = sbatch_command(trials, tasks, options, name)
    job = job_facts(trials, command, limit)
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        job["refused"] = done.stderr.strip() or f"sbatch exited with {done.returncode}"
        (tasks / "job.json").write_text(json.dumps(job, indent=1) + "\n")
        raise SlurmError(f"sbatch refused the array: {job['refused']}")
    job["job_id"] = done.stdout.strip().split(";")[0]
    (tasks / "job.json").write_text(json.dumps(job, indent=1) + "\n")
    return job["job_id"]


def task_indices(text):
    """The task indices of scontrol's ArrayTaskId: "3", "4-7", "1,3-5%2"."""
    indices = []
    for part in text.split("%")[0].split(","):
        if not part:
            continue
        if "-" in part:
            first, last = part.split("-", 1)
            step = 1
            if ":" in last:
                last, step = last.split(":")
            indices += range(int(first), int(last) + 1, int(step))
        else:
            indices.append(int(part))
    return indices


def parse_scontrol(text):
    """{task index: (state, reason)} from `scontrol -o show job JOB`."""
    states = {}
    for line in text.splitlines():
        fields = dict(re.findall(r"(\w+)=(\S*)", line))
        if "ArrayTaskId" not in fields or "JobState" not in fields:
            continue
        for index in task_indices(fields["ArrayTaskId"]):
            states[index] = (fields["JobState"], fields.get("Reason", ""))
    return states


def parse_squeue(text):
    """{task index: (state, reason)} from squeue -h -r -o '%K|%T|%r'."""
    states = {}
    for line in text.splitlines():
        parts = line.strip().split("|")
        if len(parts) != 3:
            continue
        index, state, reason = parts
        for task in task_indices(index) if re.match(r"^[0-9][0-9,%:-]*$", index) else []:
            states[task] = (state, reason)
    return states


def look(job, options):
    """The tasks Slurm still knows of: (queued, known), each {index: (state,
    reason)}: queued those squeue lists (waiting or running), known every
    task scontrol still holds, ended ones too."""
    queue = subprocess.run([*options.prefix, "squeue", "-h", "-r", "-j", job, "-o", "%K|%T|%r"],
                           capture_output=True, text=True)
    shown = subprocess.run([*options.prefix, "scontrol", "-o", "show", "job", job],
                           capture_output=True, text=True)
    # A job that the cluster has forgotten is an error to both; anything else
    # that fails them (the controller unreachable) is waited out.
    forgotten = "Invalid job id" in queue.stderr + shown.stderr
    if queue.returncode != 0 and not forgotten:
        return None, None
    queued = parse_squeue(queue.stdout) if queue.returncode == 0 else {}
    known = parse_scontrol(shown.stdout) if shown.returncode == 0 else {}
    return queued, known


def follow(job, tasks, count, options, progress=None):
    """Follows the array until Slurm has no task of it waiting or running;
    returns {index: (state, reason)}, the last state seen of each task, and
    keeps it in tasks/states.json. progress(done, count, states) is called
    after each look."""
    tasks = pathlib.Path(tasks)
    last = {}
    unreachable_since = None
    while True:
        queued, known = look(job, options)
        if queued is None:
            # The controller did not answer: keep waiting, but not forever.
            unreachable_since = unreachable_since or time.monotonic()
            if time.monotonic() - unreachable_since > max(600, 20 * options.poll):
                break
            time.sleep(options.poll)
            continue
        unreachable_since = None
        last.update(known)
        last.update(queued)
        keep_states(tasks, last)
        done = sum(1 for index in range(count) if outcome_file(tasks, index).exists())
        if progress:
            progress(done, count, last)
        if not queued:
            break
        time.sleep(options.poll)
    return last


def outcome_file(tasks, index, suffix=".json"):
    names = (pathlib.Path(tasks) / "names").read_text().splitlines()
    return pathlib.Path(tasks) / "outcomes" / (names[index] + suffix)


def read_json(path):
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return None


def collect(tasks, states, settle=0.0):
    """One Record per trial of tasks/names, in order, from the outcome files
    and the last states seen; kept in tasks/records.json."""
    tasks = pathlib.Path(tasks)
    names = (tasks / "names").read_text().splitlines()
    deadline = time.monotonic() + settle
    records = []
    for index, name in enumerate(names):
        state, reason = states.get(index, ("", ""))
        outcome = read_json(tasks / "outcomes" / f"{name}.json")
        # An outcome that a shared file system shows late: Slurm says the
        # task ended and it started.
        while (outcome is None and (tasks / "outcomes" / f"{name}.start").exists()
               and state in ("COMPLETED", "FAILED", "") and time.monotonic() < deadline):
            time.sleep(1)
            outcome = read_json(tasks / "outcomes" / f"{name}.json")
        start = read_json(tasks / "outcomes" / f"{name}.start")
        records.append(record(name, index, outcome, start, state, reason))
    (tasks / "records.json").write_text(
        json.dumps([dataclasses.asdict(r) for r in records], indent=1) + "\n")
    return records


def record(name, index, outcome, start, state, reason):
    """The record of one trial from what is known of it."""
    facts = outcome or start or {}
    made = Record(trial=name, index=index, outcome="", start_ns=facts.get("start_ns"),
                  host=facts.get("host", ""), job=facts.get("job", ""), slurm_state=state,
                  slurm_reason=reason if reason not in ("None", "(null)") else "")
    said = state or "forgotten by the cluster"
    if outcome is not None:
        made.status, made.signal, made.end_ns = outcome["status"], outcome["signal"], outcome["end_ns"]
        if made.signal:
            made.outcome = f"ended by slurm: {state or 'SIGNALLED'} ({made.signal})"
        elif made.status == 0:
            made.outcome = "ok"
        else:
            made.outcome = f"exit {made.status}"
    elif start is not None:
        if state and state not in WAITING | RUNNING | {"COMPLETED"}:
            made.outcome = f"ended by slurm: {state}"
        else:
            made.outcome = f"lost: {said}"
    else:
        made.outcome = f"never started: {said}" + (f" ({made.slurm_reason})" if made.slurm_reason else "")
    return made


def run(trials, folder, options, name="zev-bench", progress=None):
    """Submits, follows and collects; one Record per trial. A refused
    submission makes every trial's record "never started"."""
    trials = list(trials)
    try:
        job = submit(trials, folder, options, name)
    except SlurmError as error:
        tasks = pathlib.Path(folder).resolve() / "slurm"
        print(f"zev: {error}", file=sys.stderr)
        return collect(tasks, {i: ("NOT_SUBMITTED", str(error)) for i in range(len(trials))})
    tasks = pathlib.Path(folder).resolve() / "slurm"
    states = follow(job, tasks, len(trials), options, progress)
    return collect(tasks, states, options.settle)


class SlurmRunner:
    """The lab's runner of a bench's trials (as its local runner: run(plans,
    report)), on a Slurm cluster: one job array whose task N runs `lab.py
    trial PLAN` for the Nth plan, each plan in RESULTS/trials/NAME/ on a path
    the nodes share. A trial whose outcome.json its task could not write
    (Slurm ended it, it never started, it was lost) gets one here, with what
    Slurm said, so that the bench reports it as such."""

    def __init__(self, options, lab, python="/usr/bin/python3", name="zev-lab"):
        self.options, self.lab, self.python, self.name = options, lab, python, name

    def trials(self, plans):
        made = []
        for plan in plans:
            planned = json.loads(plan.read_text())
            made.append(Trial(plan.parent.name, (self.python, str(self.lab), "trial", str(plan)),
                              int(planned["seconds"]) + int(planned.get("grace", 0))))
        return made

    def run(self, plans, report):
        """Runs every plan; calls report(done, running) after each look at
        the tasks and at the end; returns the plans."""
        plans = [pathlib.Path(plan).resolve() for plan in plans]
        folder = plans[0].parent.parent.parent

        def progress(done, count, states):
            ended = [plan for plan in plans if plan.with_name("outcome.json").exists()]
            running = [plans[index] for index, (state, _) in states.items()
                       if state in RUNNING and plans[index] not in ended]
            report(ended, running)

        records = run(self.trials(plans), folder, self.options, self.name, progress)
        note_runner(folder)
        for plan, made in zip(plans, records):
            if not plan.with_name("outcome.json").exists():
                write_outcome(plan, made)
        report(plans, [])
        return plans


def note_runner(folder):
    """run.json's `runner`, where the results folder has one: the array the
    trials ran as (the job id, the partition, the time limit)."""
    path, job = pathlib.Path(folder) / "run.json", read_json(pathlib.Path(folder) / "slurm" / "job.json")
    described = read_json(path)
    if described is None or job is None:
        return
    partition = [w.split("=", 1)[1] for w in job["command"] if w.startswith("--partition=")]
    described["runner"] = {"slurm": job.get("job_id", ""), "partition": partition[0] if partition else "",
                           "time_limit_minutes": job["time_limit_minutes"], "tasks": len(job["trials"]),
                           "refused": job.get("refused", "")}
    part = path.with_name("run.json.part")
    part.write_text(json.dumps(described, indent=1) + "\n")
    part.replace(path)


def write_outcome(plan, made):
    """The outcome.json of a trial that could not write its own, from its
    plan and its record; written beside and renamed, as the tasks write."""
    planned = json.loads(plan.read_text())
    outcome = {key: planned.get(key) for key in ("schema", "trial", "config", "start", "seed", "seconds")}
    outcome |= {"host": made.host, "outcome": made.outcome, "status": made.status,
                "started_ns": made.start_ns, "ended_ns": made.end_ns,
                "slurm": {"job": made.job, "state": made.slurm_state, "reason": made.slurm_reason}}
    part = plan.with_name("outcome.json.part")
    part.write_text(json.dumps(outcome, indent=1) + "\n")
    part.replace(plan.with_name("outcome.json"))


class ProgressLine:
    """The command's progress: a line when the counts change, or a minute
    after the last one."""

    def __init__(self, every=60):
        self.every, self.last, self.said = every, None, 0.0

    def __call__(self, done, count, states):
        waiting = sum(1 for state, _ in states.values() if state in WAITING)
        running = sum(1 for state, _ in states.values() if state in RUNNING)
        counts = (done, running, waiting)
        if counts != self.last or time.monotonic() - self.said >= self.every:
            print(f"zev: trials done {done} of {count}; on the cluster {running} running, "
                  f"{waiting} waiting", file=sys.stderr, flush=True)
            self.last, self.said = counts, time.monotonic()


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Runs trials as a Slurm job array and writes their records.")
    parser.add_argument("trials", help="a JSON list of {name, command, seconds}")
    parser.add_argument("--folder", required=True, help="the results folder, on a shared path")
    parser.add_argument("--margin", type=int, default=Options.margin)
    parser.add_argument("--partition", default="")
    parser.add_argument("--jobs", type=int, default=0)
    parser.add_argument("--poll", type=float, default=Options.poll)
    parser.add_argument("--settle", type=float, default=Options.settle)
    parser.add_argument("--through", default="", help="words before each Slurm command")
    parser.add_argument("--sbatch-option", action="append", default=[])
    args = parser.parse_args(argv)
    trials = [Trial(t["name"], tuple(t["command"]), int(t["seconds"]))
              for t in json.loads(pathlib.Path(args.trials).read_text())]
    options = Options(margin=args.margin, partition=args.partition, jobs=args.jobs,
                      poll=args.poll, settle=args.settle, prefix=tuple(args.through.split()),
                      sbatch_options=tuple(args.sbatch_option))
    records = run(trials, args.folder, options, progress=ProgressLine())
    for r in records:
        print(f"{r.trial}\t{r.outcome}")
    return 0 if all(r.ok() for r in records) else 1


if __name__ == "__main__":
    sys.exit(main())

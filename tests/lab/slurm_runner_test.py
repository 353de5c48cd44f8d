#!/usr/bin/env python3
"""The Slurm runner (scripts/zevlab/slurm.py) without a cluster: what it
reads of scontrol and squeue, the record it makes of every way a task can
end, the array it asks sbatch for, and a run followed through stand-ins of
the Slurm commands that forget the job, as a cluster without accounting does.
The real cluster's test is slurm_cluster_test.py beside this one."""

import json
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
from zevlab import slurm  # noqa: E402


class ReadingSlurm(unittest.TestCase):
    def test_task_indices(self):
        cases = [("3", [3]), ("4-7", [4, 5, 6, 7]), ("1,3-5%2", [1, 3, 4, 5]), ("0-6:3", [0, 3, 6]),
                 ("2%1", [2]), ("", [])]
        for text, indices in cases:
            with self.subTest(text=text):
                self.assertEqual(slurm.task_indices(text), indices)

    def test_scontrol_one_line_per_task_and_pending_ranges(self):
        text = textwrap.dedent("""\
            JobId=8 ArrayJobId=7 ArrayTaskId=1 JobName=zev JobState=COMPLETED Reason=None Dependency=(null)
            JobId=9 ArrayJobId=7 ArrayTaskId=2 JobName=zev JobState=RUNNING Reason=None Dependency=(null)
            JobId=7 ArrayJobId=7 ArrayTaskId=3-4%2 JobName=zev JobState=PENDING Reason=JobArrayTaskLimit Dependency=(null)
            """)
        self.assertEqual(slurm.parse_scontrol(text), {
            1: ("COMPLETED", "None"), 2: ("RUNNING", "None"),
            3: ("PENDING", "JobArrayTaskLimit"), 4: ("PENDING", "JobArrayTaskLimit")})

    def test_squeue_expanded_tasks(self):
        text = "0|RUNNING|None\n3|PENDING|Resources\nN/A|PENDING|x\ngarbage\n"
        self.assertEqual(slurm.parse_squeue(text), {0: ("RUNNING", "None"), 3: ("PENDING", "Resources")})


class Records(unittest.TestCase):
    """Every way a task ends, and the outcome its record gives."""

    def test_each_way_a_task_ends(self):
        start = {"start_ns": 1, "host": "node1", "job": "7_0"}
        ended = dict(start, end_ns=5, status=0, signal="")
        cases = [
            ("finished", ended, start, "COMPLETED", "None", "ok"),
            ("finished, the cluster forgot it", ended, start, "", "", "ok"),
            ("failed", dict(ended, status=3), start, "COMPLETED", "None", "exit 3"),
            ("time limit", dict(ended, status=143, signal="TERM"), start, "TIMEOUT", "None",
             "ended by slurm: TIMEOUT (TERM)"),
            ("signalled, state unknown", dict(ended, status=143, signal="TERM"), start, "", "",
             "ended by slurm: SIGNALLED (TERM)"),
            ("killed before it could write", None, start, "NODE_FAIL", "None", "ended by slurm: NODE_FAIL"),
            ("cancelled", None, start, "CANCELLED", "None", "ended by slurm: CANCELLED"),
            ("started, then forgotten", None, start, "", "", "lost: forgotten by the cluster"),
            ("started, said completed, no outcome", None, start, "COMPLETED", "", "lost: COMPLETED"),
            ("cancelled while waiting", None, None, "CANCELLED", "JobArrayTaskLimit",
             "never started: CANCELLED (JobArrayTaskLimit)"),
            ("never seen", None, None, "", "", "never started: forgotten by the cluster"),
            ("refused", None, None, "NOT_SUBMITTED", "sbatch refused the array: bad partition",
             "never started: NOT_SUBMITTED (sbatch refused the array: bad partition)"),
        ]
        for what, outcome, begun, state, reason, expected in cases:
            with self.subTest(what):
                made = slurm.record("t", 0, outcome, begun, state, reason)
                self.assertEqual(made.outcome, expected)
                self.assertEqual(made.ok(), expected == "ok")
                if begun:
                    self.assertEqual(made.host, "node1")


class Submission(unittest.TestCase):
    def test_array_and_time_limit(self):
        with tempfile.TemporaryDirectory() as folder:
            trials = [slurm.Trial(f"c-{n}", ("run", str(n)), 3600) for n in range(3)]
            tasks = slurm.write_tasks(trials, folder)
            options = slurm.Options(margin=90, partition="long", jobs=2, sbatch_options=("--mem=2G",),
                                    prefix=("ssh", "login"))
            command, limit = slurm.sbatch_command(trials, tasks, options)
            self.assertEqual(limit, 62)  # 3,690 s, in whole minutes up
            self.assertEqual(command[:3], ["ssh", "login", "sbatch"])
            for word in ("--array=0-2%2", "--cpus-per-task=1", "--ntasks=1", "--time=62",
                         "--partition=long", "--mem=2G", f"--output={tasks}/logs/%a.log"):
                self.assertIn(word, command)
            self.assertEqual(command[-2:], [str(slurm.TASK_SCRIPT), str(tasks)])
            self.assertEqual((tasks / "names").read_text(), "c-0\nc-1\nc-2\n")
            self.assertEqual((tasks / "commands" / "2").read_bytes(), b"run\x002\x00")

    def test_time_limits(self):
        for seconds, margin, minutes in [(5, 0, 1), (60, 0, 1), (61, 0, 2), (82800, 600, 1390)]:
            self.assertEqual(slurm.time_limit(seconds, margin), minutes)

    def test_refused_names(self):
        with tempfile.TemporaryDirectory() as folder:
            for trials in ([slurm.Trial("a/b", ("x",), 1)], [slurm.Trial("a", ("x",), 1)] * 2,
                           [slurm.Trial("a", (), 1)], []):
                with self.assertRaises(ValueError):
                    slurm.write_tasks(trials, folder)


# Stand-ins for sbatch, squeue and scontrol: sbatch runs every task at once
# in the background, as the array's tasks would run on nodes; squeue lists
# them while any runs; scontrol answers as a controller that has already
# forgotten the job (no accounting, past MinJobAge).
FAKE = """#!/bin/bash
state="$FAKE_STATE"
case "$1" in
sbatch)
  shift
  for word; do case "$word" in --array=*) count="${word#--array=0-}" ;; esac; done
  script="${@: -2:1}" tasks="${@: -1}"
  for ((i = 0; i <= ${count%%%*}; i++)); do
    SLURM_ARRAY_JOB_ID=41 SLURM_ARRAY_TASK_ID=$i bash "$script" "$tasks" >/dev/null 2>&1 &
    echo $! >>"$state/pids"
  done
  echo "41;fake" ;;
squeue)
  for pid in $(cat "$state/pids"); do
    kill -0 "$pid" 2>/dev/null && { echo "0|RUNNING|None"; break; }
  done
  exit 0 ;;
scontrol)
  echo "slurm_load_jobs error: Invalid job id specified" >&2
  exit 1 ;;
esac
"""


class FollowedThroughStandIns(unittest.TestCase):
    def test_outcomes_are_kept_though_the_cluster_forgets(self):
        with tempfile.TemporaryDirectory() as scratch:
            scratch = pathlib.Path(scratch)
            fake = scratch / "fake"
            fake.write_text(FAKE)
            fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
            (scratch / "state").mkdir()
            (scratch / "state" / "pids").write_text("")
            os.environ["FAKE_STATE"] = str(scratch / "state")
            trials = [slurm.Trial("quick", ("true",), 1), slurm.Trial("fails", ("sh", "-c", "exit 4"), 1),
                      slurm.Trial("slow", ("sleep", "1"), 1)]
            options = slurm.Options(poll=0.2, settle=2, prefix=(str(fake),))
            seen = []
            records = slurm.run(trials, scratch / "results", options,
                                progress=lambda done, count, states: seen.append(done))
            self.assertEqual([(r.trial, r.outcome, r.job) for r in records],
                             [("quick", "ok", "41_0"), ("fails", "exit 4", "41_1"), ("slow", "ok", "41_2")])
            self.assertEqual(seen[-1], 3)
            kept = json.loads((scratch / "results" / "slurm" / "records.json").read_text())
            self.assertEqual([r["outcome"] for r in kept], ["ok", "exit 4", "ok"])
            self.assertEqual(json.loads((scratch / "results" / "slurm" / "job.json").read_text())["job_id"], "41")

    def test_refused_submission_keeps_every_trial(self):
        with tempfile.TemporaryDirectory() as scratch:
            refusing = pathlib.Path(scratch) / "refusing"
            refusing.write_text("#!/bin/sh\necho 'sbatch: error: invalid partition specified: x' >&2\nexit 1\n")
            refusing.chmod(0o755)
            trials = [slurm.Trial(f"t-{n}", ("true",), 1) for n in range(2)]
            records = slurm.run(trials, pathlib.Path(scratch) / "r", slurm.Options(prefix=(str(refusing),)))
            self.assertEqual([r.trial for r in records], ["t-0", "t-1"])
            for r in records:
                self.assertTrue(r.outcome.startswith("never started: NOT_SUBMITTED"), r.outcome)
                self.assertIn("invalid partition", r.outcome)


class LabRunner(unittest.TestCase):
    """The lab's runner: a plan file per trial in RESULTS/trials/NAME/."""

    def plan(self, folder, names):
        plans = []
        for seed, name in enumerate(names, 1):
            directory = pathlib.Path(folder) / "trials" / name
            directory.mkdir(parents=True)
            trial_plan = {"schema": 1, "kind": "bugs", "trial": name, "config": name.split("-")[0],
                          "start": "seeds", "seed": seed, "seconds": 60, "grace": 30}
            (directory / "plan.json").write_text(json.dumps(trial_plan))
            plans.append(directory / "plan.json")
        return plans

    def test_every_trial_commands_the_lab_and_keeps_an_outcome(self):
        with tempfile.TemporaryDirectory() as folder:
            refusing = pathlib.Path(folder) / "refusing"
            refusing.write_text("#!/bin/sh\necho 'sbatch: error: invalid partition specified: x' >&2\nexit 1\n")
            refusing.chmod(0o755)
            plans = self.plan(folder, ["libfuzzer-seeds-1", "aflpp_dict-seeds-1"])
            runner = slurm.SlurmRunner(slurm.Options(margin=120, prefix=(str(refusing),)), "/tree/scripts/lab.py")
            trials = runner.trials(plans)
            self.assertEqual([(t.name, t.command[1:], t.seconds) for t in trials],
                             [("libfuzzer-seeds-1", ("/tree/scripts/lab.py", "trial", str(plans[0])), 90),
                              ("aflpp_dict-seeds-1", ("/tree/scripts/lab.py", "trial", str(plans[1])), 90)])
            reports = []
            self.assertEqual(runner.run(plans, lambda done, running: reports.append((done, running))), plans)
            self.assertEqual(reports[-1], (plans, []))
            for seed, plan in enumerate(plans, 1):
                outcome = json.loads(plan.with_name("outcome.json").read_text())
                self.assertEqual((outcome["trial"], outcome["seed"], outcome["seconds"], outcome["schema"]),
                                 (plan.parent.name, seed, 60, 1))
                self.assertTrue(outcome["outcome"].startswith("never started: NOT_SUBMITTED"), outcome)
                self.assertEqual(outcome["slurm"]["state"], "NOT_SUBMITTED")
            self.assertFalse(list(pathlib.Path(folder).rglob("*.part")))


class TaskScript(unittest.TestCase):
    def test_a_signal_is_said_and_the_command_ended(self):
        with tempfile.TemporaryDirectory() as folder:
            tasks = slurm.write_tasks([slurm.Trial("long", ("sleep", "30"), 1)], folder)
            task = subprocess.Popen(["bash", str(slurm.TASK_SCRIPT), str(tasks), "0"])
            start = tasks / "outcomes" / "long.start"
            for _ in range(100):
                if start.exists():
                    break
                subprocess.run(["sleep", "0.05"])
            task.terminate()
            self.assertEqual(task.wait(timeout=10), 0)
            outcome = json.loads((tasks / "outcomes" / "long.json").read_text())
            self.assertEqual((outcome["signal"], outcome["status"], outcome["job"]), ("TERM", 143, "local"))
            self.assertLess(outcome["end_ns"] - outcome["start_ns"], 10 * 10**9)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""A stand-in of `scripts/lab.py trial SPEC` for the Slurm tests: it writes
what a trial writes beside its spec (log.txt, then outcome.json with the
lab's fields) after the spec's seconds, as the spec's `behaviour` says:
"ok"; "fail" (the engine's status 3, its outcome written); "hang" (sleeps
past any test's patience and writes nothing, for a trial that Slurm ends)."""

import json
import os
import pathlib
import sys
import time

if len(sys.argv) != 3 or sys.argv[1] != "trial":
    sys.exit("usage: stand_in_lab.py trial SPEC")
spec_path = pathlib.Path(sys.argv[2])
spec = json.loads(spec_path.read_text())
behaviour = spec.get("behaviour", "ok")
started = time.time_ns()
if behaviour == "hang":
    time.sleep(600)
time.sleep(spec["seconds"])
status = 3 if behaviour == "fail" else 0
(spec_path.parent / "log.txt").write_text(f"trial {spec['trial']} on {os.uname().nodename}\n")
outcome = {key: spec[key] for key in ("schema", "trial", "config", "start", "seed", "seconds")}
outcome |= {"host": os.uname().nodename, "outcome": "ok" if status == 0 else f"exit {status}",
            "status": status, "started_ns": started, "ended_ns": time.time_ns(),
            "executions": 1000 * spec["seed"]}
(spec_path.parent / "outcome.json").write_text(json.dumps(outcome) + "\n")
sys.exit(0 if status == 0 else 1)

"""The results folder of a run, one schema for the main job and every bench
(docs/results.md says every file and column). A report is made from the
folder alone, so a run made elsewhere is reported the same."""

import csv
import datetime
import json
import os
import pathlib
import platform
import re
import shutil
import subprocess

from .configs import ROOT

SCHEMA = 1
KINDS = ("main", "engines", "bugs", "rate", "scale")


class SchemaError(Exception):
    pass


def now_iso():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def _output(*command):
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=20, cwd=ROOT)
    except (OSError, subprocess.SubprocessError):
        return None
    return result.stdout.strip() if result.returncode == 0 else None


def commit():
    """The tree's commit, and whether the working tree differs from it."""
    head = _output("git", "rev-parse", "HEAD")
    changes = _output("git", "status", "--porcelain", "--untracked-files=no")
    return {"commit": head, "modified": bool(changes) if changes is not None else None}


def machine():
    cpu = None
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().split("\n"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    release = None
    try:
        fields = dict(line.split("=", 1) for line in
                      pathlib.Path("/etc/os-release").read_text().split("\n") if "=" in line)
        release = fields.get("PRETTY_NAME", "").strip('"') or None
    except OSError:
        pass
    return {"host": platform.node(), "cores": os.cpu_count(), "cpu": cpu, "os": release,
            "kernel": platform.release(), "load": round(os.getloadavg()[0], 1)}


def engine_versions():
    """The versions of what runs the trials: clang (whose libFuzzer it is),
    AFL++, bubblewrap."""
    clang = _output("clang++", "--version")
    afl = None
    try:
        text = subprocess.run(["afl-fuzz", "-h"], capture_output=True, text=True,
                              timeout=20).stdout
        found = re.search(r"afl-fuzz\+\+([0-9][0-9a-z.]*)", text)
        afl = found[1] if found else None
    except (OSError, subprocess.SubprocessError):
        pass
    bwrap = _output("bwrap", "--version")
    return {"libfuzzer": clang.split("\n")[0] if clang else None, "aflpp": afl,
            "bubblewrap": bwrap}


def new_run_dir(parent, name):
    """PARENT/NAME-<time>, made; -2, -3, ... for another run of the same second."""
    parent = pathlib.Path(parent)
    parent.mkdir(parents=True, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    # A fixed stamp, for a test that makes runs in the same second.
    stamp = os.environ.get("ZEV_LAB_STAMP", stamp)
    candidate, n = parent / f"{name}-{stamp}", 2
    while True:
        try:
            candidate.mkdir()
            return candidate
        except FileExistsError:
            candidate, n = parent / f"{name}-{stamp}-{n}", n + 1


def outside_tree_or_build(path):
    """PATH made absolute, or a SystemExit for a place inside the tree other
    than under build/ (or scratch/, the main job's)."""
    resolved = pathlib.Path(os.path.realpath(path))
    tree = pathlib.Path(os.path.realpath(ROOT))
    inside = resolved == tree or tree in resolved.parents
    if inside and not any(d in resolved.parents or d == resolved
                          for d in (tree / "build", tree / "scratch")):
        raise SystemExit(f"zev: results go under build/ or outside the tree, not in {resolved}")
    return resolved


def write_run(folder, kind, **fields):
    """run.json: what ran. Fields given later (ended, ...) are merged in."""
    if kind not in KINDS:
        raise SchemaError(f"no kind {kind}")
    path = pathlib.Path(folder) / "run.json"
    run = json.loads(path.read_text()) if path.exists() else {
        "schema": SCHEMA, "kind": kind, "started": now_iso(), **commit(),
        "machine": machine(), "engines": engine_versions()}
    run.update(fields)
    write_json(path, run)
    return run


def read_run(folder):
    path = pathlib.Path(folder) / "run.json"
    if not path.exists():
        raise SchemaError(f"{folder} holds no run.json")
    run = json.loads(path.read_text())
    if run.get("schema") != SCHEMA:
        raise SchemaError(f"{path}: schema {run.get('schema')}, this lab reads {SCHEMA}")
    if run.get("kind") not in KINDS:
        raise SchemaError(f"{path}: no kind {run.get('kind')}")
    return run


def write_json(path, value):
    path = pathlib.Path(path)
    temporary = path.with_name(f".{path.name}.next")
    temporary.write_text(json.dumps(value, indent=1, sort_keys=False) + "\n")
    os.replace(temporary, path)


def write_csv(path, header, rows):
    path = pathlib.Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        writer.writerows(rows)


def read_csv(path):
    path = pathlib.Path(path)
    if not path.exists():
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def number(value):
    """A CSV cell as a number, or None for an empty one."""
    if value in (None, ""):
        return None
    value = float(value)
    return int(value) if value.is_integer() else value


def copy_tree(source, destination):
    if pathlib.Path(source).is_dir():
        shutil.copytree(source, destination, dirs_exist_ok=True)

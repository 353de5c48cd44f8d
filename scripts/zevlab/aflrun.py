"""AFL++ on zevfuzz for a bounded time, from the seeds with the dictionary
(configuration aflpp_dict), or with zevfuzz_grammar's mutator alone
(aflpp_grammar): afl-fuzz's own screen on a terminal, its output in a log
otherwise, then afl-plot's pictures and a summary from its statistics."""

import os
import pathlib
import shlex
import subprocess
import sys

from . import bench, configs, results
from .configs import ROOT
from .trials import CONFINE

# The statistics the summary shows, as fuzzer_stats names them.
SUMMARY = (("run time", "{run_time} s"),
           ("executions", "{execs_done} ({execs_per_sec} per second)"),
           ("corpus", "{corpus_count} inputs ({corpus_found} found in this run)"),
           ("edges", "{edges_found} of {total_edges} ({bitmap_cvg} of the map)"),
           ("stability", "{stability}"),
           ("crashes", "{saved_crashes}, hangs {saved_hangs}"))


def plan(config, seconds, builds, run_dir, screen):
    """The confined command and its environment, the run directory's layout
    made."""
    for name in ("findings", "work"):
        (run_dir / name).mkdir(parents=True, exist_ok=True)
    command, env = configs.afl_command(config, builds, inputs=configs.SEEDS["zevfuzz"],
                                       output=run_dir / "findings", seconds=seconds,
                                       screen=screen)
    return [str(CONFINE), str(run_dir / "work"), "--rw", str(run_dir / "findings"),
            "--"] + command, env


def builds_of(config):
    builds = {"afl": str(bench.shipped_build("afl"))}
    if configs.CONFIGS[config].grammar_mutator:
        builds["mutator"] = str(bench.shipped_build("mutator"))
    return builds


def run(grammar, seconds, dry_run=False):
    """Returns the exit status: 1 when afl-fuzz failed."""
    config = "aflpp_grammar" if grammar else "aflpp_dict"
    if not configs.SEEDS["zevfuzz"].is_dir():
        print(f"zev: no seed corpus in {configs.SEEDS['zevfuzz']}", file=sys.stderr)
        return 1
    screen = sys.stdout.isatty()
    if dry_run:
        builds = {"afl": str(ROOT / "build" / "afl")}
        if grammar:
            builds["mutator"] = str(ROOT / "build" / configs.PRESETS["mutator"] /
                                    configs.MUTATOR_FILE)
        command, env = configs.afl_command(config, builds, inputs=configs.SEEDS["zevfuzz"],
                                           output="OUT", seconds=seconds, screen=screen)
        print(" ".join(f"{k}={shlex.quote(v)}" for k, v in env.items()), shlex.join(command))
        return 0
    builds = builds_of(config)
    run_dir = results.new_run_dir(ROOT / "scratch", "afl")
    command, env = plan(config, seconds, builds, run_dir, screen)
    with_what = " with zevfuzz_grammar's mutator" if grammar else ""
    print(f"zev: AFL++{with_what} for {seconds} s in {run_dir}", file=sys.stderr, flush=True)
    env = dict(os.environ) | env
    if screen:
        status = subprocess.run(command, env=env).returncode
    else:
        with open(run_dir / "afl.log", "wb") as log:
            status = subprocess.run(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL).returncode
    fields = configs.read_afl_stats(run_dir / "findings")
    if status != 0 or not fields:
        print(f"zev: afl-fuzz failed (status {status})", file=sys.stderr)
        log = run_dir / "afl.log"
        if log.exists():
            print("\n".join(log.read_text(errors="replace").split("\n")[-20:]), file=sys.stderr)
        return 1
    summary(run_dir, fields, pathlib.Path(builds["afl"]) / "zevfuzz")
    return 0


def plots(run_dir):
    """afl-plot's pictures; afl-fuzz records its first point a minute into a
    run, so a shorter one has too few to draw."""
    with open(run_dir / "afl-plot.log", "wb") as log:
        drawn = subprocess.run(["afl-plot", str(run_dir / "findings" / "default"),
                                str(run_dir / "plots")], stdout=log,
                               stderr=subprocess.STDOUT).returncode == 0
    if not drawn:
        return "no plots: AFL++ records progress only after the first minute, run longer"
    pictures = " ".join(sorted(p.name for p in (run_dir / "plots").glob("*.png")))
    return f"{run_dir / 'plots' / 'index.html'} ({pictures})"


def summary(run_dir, fields, target):
    output = run_dir / "findings" / "default"
    found = [p for kind in ("crashes", "hangs") for p in sorted((output / kind).glob("id:*"))]
    print()
    print("AFL++ summary")
    for name, text in SUMMARY:
        print(f"  {name:<14} {text.format_map(Fields(fields))}")
    print(f"  {'queue':<14} {output / 'queue'}")
    print(f"  {'plots':<14} {plots(run_dir)}")
    if found:
        print()
        print("Reproduce each in the run's working directory:")
        for path in found:
            print(f"  fuzz/confine.sh {shlex.quote(str(run_dir / 'work'))} -- "
                  f"{shlex.quote(str(target))} {shlex.quote(str(path))}")
    print()
    print(f"Coverage of what this run found: scripts/coverage.sh "
          f"{shlex.quote(str(output / 'queue'))}")


class Fields(dict):
    """fuzzer_stats' fields, "?" for one this afl-fuzz does not write."""

    def __missing__(self, key):
        return "?"

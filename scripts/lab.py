#!/usr/bin/python3
"""The lab: ZEV's fuzzing runs and benches, each a subcommand, every engine
configuration written once (scripts/zevlab/configs.py), one results folder
per run (docs/results.md), and a report made from that folder alone.

Usage: scripts/lab.py COMMAND [OPTION...]     (scripts/lab.py COMMAND --help)

  fuzz      the main job: JOBS libFuzzer processes of a target over one corpus,
            with a progress line, then a summary and the run's report
  afl       AFL++ on zevfuzz for a bounded time, then afl-plot's pictures and
            a summary (what scripts/afl.sh runs)
  engines   the engines compared: coverage over time from an empty corpus
  bugs      time to bug on the planted bugs, from the seeds and from empty
  rate      executions per second of the targets, or of zevfuzz against
            other builds of it, or of the main job against independent
            processes and libFuzzer's fork mode (--campaign)
  scale     the main job beside as many independent processes: executions
            per job, the corpus folder and coverage over time
  report    the HTML page of a results folder, from the folder alone
  trial     one trial of a bench, from its plan file (what every runner runs)
  replay    one input through a bug build, confined, and the verdict on it
  catalogue the planted bugs' catalogue: its ids, or one field of a bug
  canary    the bugs a canary table counts as triggered

Run it with Debian's interpreter (/usr/bin/python3), which has the packages
that the fuzzing and test commands install (python3-matplotlib, python3-scipy).
"""

import argparse
import json
import os
import pathlib
import signal
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from zevlab import bench, catalogue, configs, counters, results  # noqa: E402
from zevlab.configs import ROOT  # noqa: E402


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a whole number above 0")
    return value


def load_builds(args, names, kind, **build_options):
    """The builds from --builds FILE, or made here."""
    if args.builds:
        return json.loads(pathlib.Path(args.builds).read_text())
    return bench.make_builds(names, kind, **build_options)


def results_folder(args, kind):
    if args.out:
        folder = results.outside_tree_or_build(args.out)
        folder.mkdir(parents=True, exist_ok=True)
        return folder
    return results.new_run_dir(ROOT / "build" / "lab", kind)


def finish(folder):
    from zevlab import report
    try:
        page = report.write(folder)
    except Exception as error:  # noqa: BLE001 - the data stays whatever the page does
        print(f"zev: no report ({type(error).__name__}: {error}); the data is in {folder}",
              file=sys.stderr)
        return 1
    print(f"Results in {folder}; report {page}")
    return 0


FUZZ_USAGE = (f"scripts/lab.py fuzz [--interval S] [--exchange-every S] [--keep-jobs] "
              f"[--builds FILE | --binary FILE] [--out DIR] [--no-report] "
              f"[{'|'.join(configs.TARGETS)}] "
              "[SECONDS [JOBS]] [-- LIBFUZZER-FLAG...]\n"
              "  (or ZEV_FUZZ_SECONDS / ZEV_FUZZ_JOBS; defaults 300 and the core count)")


AFL_USAGE = "scripts/lab.py afl [--grammar] [--dry-run] [SECONDS]      (default 300)"


def fuzz(args):
    """The main job."""
    from zevlab import mainjob
    words = list(args.words)
    flags = words[words.index("--") + 1:] if "--" in words else []
    words = words[:words.index("--")] if "--" in words else words
    target = words.pop(0) if words and words[0] in configs.TARGETS else "zevfuzz"
    numbers = [os.environ.get("ZEV_FUZZ_SECONDS", "300"),
               os.environ.get("ZEV_FUZZ_JOBS", str(os.cpu_count()))]
    numbers[:len(words)] = words
    if len(words) > 2 or not all(n.isdigit() and int(n) > 0 for n in numbers):
        print(f"usage: {FUZZ_USAGE}", file=sys.stderr)
        return 2
    builds = json.loads(pathlib.Path(args.builds).read_text()) if args.builds else None
    binary = pathlib.Path(args.binary).resolve() if args.binary else None
    out = results.outside_tree_or_build(args.out) if args.out else None
    return mainjob.run(target, int(numbers[0]), int(numbers[1]), flags, args.interval,
                       report=not args.no_report, builds=builds, keep_jobs=args.keep_jobs,
                       exchange_every=args.exchange_every, binary=binary, run_dir=out)


def afl(args):
    """AFL++ on zevfuzz from the seeds, on one core."""
    from zevlab import aflrun
    return aflrun.run(args.grammar, args.seconds, args.dry_run)


def engines(args):
    """Every configuration from an empty corpus, coverage over time."""
    names = args.configs or [n for n in configs.CONFIGS if n != "aflpp_grammar"]
    folder = results_folder(args, "engines")
    builds = load_builds(args, names, "engines")
    extra = {}
    if builds.get("coverage"):
        extra["lines"] = str(seeds_lines(folder, builds))
    every = bench.run_bench("engines", folder, names, ["empty"], args.trials, args.seconds,
                            args.jobs, builds, args.interval, extra=extra,
                            runner=cluster_runner(args, "engines"))
    return finish(folder) or int(any(o["outcome"] != "ok" for o in every) and args.strict)


def seeds_lines(folder, builds):
    """lines.txt: every line of src/ the coverage build counts, and whether the
    seeds reach it ("reachable")."""
    import subprocess
    env = dict(os.environ, ZEV_COVERAGE_DIR=str(folder / "coverage"))
    with open(folder / "seeds.txt", "w") as out:
        subprocess.run(["bash", str(ROOT / "scripts" / "coverage.sh"), "fuzz/corpus"], cwd=ROOT,
                       env=env, check=True, stdout=out)
    listed = subprocess.run([sys.executable, str(ROOT / "scripts" / "coverage_lines.py"),
                             "--list", "all", str(folder / "coverage" / "zevfuzz.lcov")],
                            check=True, capture_output=True, text=True).stdout
    (folder / "lines.txt").write_text(listed)
    return folder / "lines.txt"


def bugs(args):
    """Time to bug on the trigger builds of the planted bugs."""
    names = args.configs or list(configs.CONFIGS)
    planted = "none" if args.without_bugs else "all"
    folder = results_folder(args, "bugs")
    cat = pathlib.Path(args.catalogue).resolve()
    builds = load_builds(args, names, "bugs", planted=planted, catalogue_path=cat)
    every = bench.run_bench("bugs", folder, names, args.starts, args.trials, args.seconds,
                            args.jobs, builds, args.interval, catalogue_path=cat,
                            extra={"planted": planted}, runner=cluster_runner(args, "bugs"))
    return finish(folder) or int(any(o["outcome"] != "ok" for o in every) and args.strict)


def rate(args):
    """Executions per second, the arms taking turns; or the main job's
    against the other ways of fuzzing on JOBS cores (--campaign)."""
    from zevlab import rate as rates
    folder = results_folder(args, "rate")
    baselines = []
    for text in args.baseline:
        name, _, path = text.rpartition("=")
        path = pathlib.Path(path).resolve()
        if not os.access(path, os.X_OK):
            raise SystemExit(f"zev: no fuzz target at {text}")
        baselines.append((name or "baseline", path))
    if args.builds:
        builds = json.loads(pathlib.Path(args.builds).read_text())
    else:
        builds = {"libfuzzer": str(bench.shipped_build("libfuzzer", configs.TARGETS))}
    if args.campaign and (args.targets or args.baseline):
        args.parser.error("--campaign runs every target, with no --targets or --baseline")
    if args.campaign:
        rates.campaign(folder, list(configs.TARGETS), args.rounds or 1, args.seconds, args.jobs,
                       builds)
    else:
        rates.run(folder, rates.arms_of(args.targets, baselines, builds), args.rounds or 5,
                  args.runs, builds)
    bench.collect(folder, "rate")
    results.write_run(folder, "rate", ended=results.now_iso())
    return finish(folder)


def scale(args):
    """The main job beside as many independent processes, both at once."""
    from zevlab import scale as scales
    folder = results_folder(args, "scale")
    if args.builds:
        builds = json.loads(pathlib.Path(args.builds).read_text())
    else:
        builds = {"libfuzzer": str(bench.cmake_build("fuzz", [args.target]))}
    counts = args.jobs or scales.default_jobs(os.cpu_count())
    pool = pathlib.Path(args.pool).resolve() if args.pool else None
    if "inflow" in args.arms and not (pool and any(pool.iterdir())):
        args.parser.error("the inflow arm needs --pool, a folder of inputs others found")
    costs = scales.Costs(stale=args.stale, inflow=args.inflow, pool=pool,
                         keep_written=args.keep_written)
    scales.run(folder, args.target, builds, args.seconds, counts, args.rounds, args.interval,
               arms=args.arms, schedule=args.schedule, costs=costs)
    every = scales.collect(folder)
    results.write_run(folder, "scale", ended=results.now_iso())
    return finish(folder) or int(any(o["outcome"] != "ok" for o in every) and args.strict)


def report(args):
    """A results folder's page."""
    return finish(pathlib.Path(args.folder).resolve())


def trial(args):
    """One trial from its plan; its outcome beside the plan."""
    from zevlab import trials
    outcome = trials.run_trial(args.plan)
    return 0 if outcome["outcome"] == "ok" else 1


def replay(args):
    """One input through a build of a target, confined: the verdict line
    (attributed, exit status, bugs triggered, first report line)."""
    from zevlab import trials
    print("\t".join(trials.replay(pathlib.Path(args.binary), pathlib.Path(args.input))))
    return 0


def catalogue_command(args):
    """The catalogue's ids in play (or retired), one a line, or one field of a
    bug's row."""
    if args.what in ("ids", "retired-ids"):
        chosen = catalogue.ids if args.what == "ids" else catalogue.retired_ids
        print("\n".join(chosen(args.file)))
        return 0
    if len(args.rest) != 2:
        raise SystemExit("usage: lab.py catalogue FILE field ID COLUMN")
    value = catalogue.field(args.file, *args.rest)
    if value is None:
        return 1
    print(value)
    return 0


def canary(args):
    """The bugs a canary table counts as triggered, one a line."""
    named = catalogue.ids(args.catalogue) + catalogue.retired_ids(args.catalogue)
    for bug in sorted(counters.triggered(args.table, named)):
        print(bug)
    return 0


def bench_options(parser, seconds, trials, jobs, default_configs):
    parser.add_argument("--seconds", type=positive, default=seconds,
                        help=f"fuzzing time of each trial (default {seconds})")
    parser.add_argument("--trials", type=positive, default=trials,
                        help=f"trials per configuration and start (default {trials})")
    parser.add_argument("--jobs", type=positive, default=jobs,
                        help=f"trials fuzzing at once, each about a core (default {jobs})")
    parser.add_argument("--configs", nargs="+", choices=list(configs.CONFIGS),
                        help=f"configurations, in their order (default {default_configs})")
    common_bench(parser)
    slurm_options(parser)


def cluster_runner(args, kind):
    """The Slurm runner that --slurm asks for, or None for the local one."""
    if not args.slurm:
        return None
    from zevlab import slurm
    options = slurm.Options(margin=args.margin, partition=args.partition, jobs=args.jobs,
                            poll=args.interval, prefix=tuple(args.slurm_through.split()),
                            sbatch_options=tuple(args.sbatch_option))
    return slurm.SlurmRunner(options, pathlib.Path(__file__).resolve(), python=sys.executable,
                             name=f"zev-{kind}")


def slurm_options(parser):
    group = parser.add_argument_group(
        "on a Slurm cluster", "the trials as one job array, one task and one CPU per trial; the "
        "tree, its builds and the results folder on a path that every node shares")
    group.add_argument("--slurm", action="store_true", help="run the trials on the cluster, "
                       "--jobs of them at once")
    group.add_argument("--partition", default="", help="the partition (default: the cluster's)")
    group.add_argument("--margin", type=positive, default=300,
                       help="seconds a task may take past its trial's time and grace, for its "
                       "time limit (default 300)")
    group.add_argument("--sbatch-option", action="append", default=[], metavar="OPTION",
                       help="one more option of sbatch (--account=A, --mem-per-cpu=4G), repeatable")
    group.add_argument("--slurm-through", default="", metavar="WORDS",
                       help="words before every Slurm command (ssh login-node, say)")


def common_bench(parser):
    parser.add_argument("--out", help="results folder (default build/lab/KIND-<time>); inside "
                        "the tree only under build/")
    parser.add_argument("--builds", help="a JSON file of the builds to use instead of making "
                        "them (role: path, as the results' run.json records them)")
    parser.add_argument("--interval", type=positive, default=10,
                        help="seconds between progress lines (default 10)")
    parser.add_argument("--strict", action="store_true",
                        help="exit with 1 when a trial did not end well")


def parser():
    top = argparse.ArgumentParser(prog="scripts/lab.py", description=__doc__.split("\n\n")[0],
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("fuzz", help=fuzz.__doc__, usage=FUZZ_USAGE)
    p.add_argument("--interval", type=positive, default=5,
                   help="seconds between progress lines (default 5)")
    p.add_argument("--binary", help="the target's libFuzzer build to run, built elsewhere "
                   "(default: build/fuzz/TARGET, built first)")
    p.add_argument("--out", help="the results folder, made here (default scratch/fuzz-<time>)")
    p.add_argument("--no-report", action="store_true", help="no report.html at the end")
    p.add_argument("--exchange-every", type=positive, default=10,
                   help="seconds between the exchange's steps, at the least (default 10)")
    p.add_argument("--keep-jobs", action="store_true",
                   help="keep each job's own folder (jobs/J/) at the end")
    p.add_argument("--builds", help="a JSON file naming the directory of the targets to run "
                   "(libfuzzer: path) instead of building the fuzz preset")
    p.add_argument("words", nargs=argparse.REMAINDER, help=argparse.SUPPRESS)
    p.set_defaults(run=fuzz, parser=p)

    p = sub.add_parser("afl", help=afl.__doc__, usage=AFL_USAGE)
    p.add_argument("--grammar", action="store_true",
                   help="zevfuzz_grammar's mutator alone (configuration aflpp_grammar), not "
                   "afl-fuzz's own mutations with the dictionary (aflpp_dict)")
    p.add_argument("--dry-run", action="store_true",
                   help="print the environment and command that would run, build nothing")
    p.add_argument("seconds", nargs="?", type=positive, default=300,
                   help="fuzzing time (default 300)")
    p.set_defaults(run=afl, parser=p)

    p = sub.add_parser("engines", help=engines.__doc__)
    bench_options(p, 60, 5, 2, "all but aflpp_grammar")
    p.set_defaults(run=engines, parser=p)

    p = sub.add_parser("bugs", help=bugs.__doc__)
    bench_options(p, 180, 5, 8, "all")
    p.add_argument("--starts", nargs="+", choices=list(configs.STARTS),
                   default=list(configs.STARTS))
    p.add_argument("--catalogue", default=str(catalogue.DEFAULT))
    p.add_argument("--without-bugs", action="store_true",
                   help="the same trials on the tree without any bug, built alike")
    p.set_defaults(run=bugs, parser=p)

    p = sub.add_parser("rate", help=rate.__doc__)
    p.add_argument("--targets", action="store_true",
                   help="every target from its own seeds with its own options")
    p.add_argument("--baseline", action="append", default=[], metavar="[NAME=]ZEVFUZZ",
                   help="another build of zevfuzz, beside the shipped one")
    p.add_argument("--campaign", action="store_true",
                   help="per target, the main job beside JOBS independent processes and "
                   "libFuzzer's fork mode, all three at once for SECONDS")
    p.add_argument("--rounds", type=positive,
                   help="rounds of every arm (default 5; 1 for --campaign)")
    p.add_argument("--runs", type=positive, default=30000,
                   help="-runs of each run (default 30000; not for --campaign)")
    p.add_argument("--seconds", type=positive, default=120,
                   help="each campaign arm's time (default 120)")
    p.add_argument("--jobs", type=positive, default=2,
                   help="each campaign arm's processes (default 2)")
    common_bench(p)
    p.set_defaults(run=rate, parser=p)

    from zevlab import scale as scales
    p = sub.add_parser("scale", help=scale.__doc__)
    p.add_argument("--target", choices=configs.TARGETS, default="zevfuzz_grammar")
    p.add_argument("--seconds", type=positive, default=300,
                   help="fuzzing time of each pair of arms (default 300)")
    p.add_argument("--jobs", type=positive, nargs="+",
                   help="numbers of jobs per arm (default 1, 2 and 4 where half the cores "
                   "allow them, and half the cores)")
    p.add_argument("--rounds", type=positive, default=3)
    p.add_argument("--arms", nargs="+", choices=scales.ARMS, default=list(scales.DEFAULT_ARMS),
                   help="the arms, each of as many jobs (default: main independent; "
                   "one_folder is every job over one folder, libFuzzer's own sharing)")
    p.add_argument("--schedule", choices=scales.SCHEDULES, default="side_by_side",
                   help="side_by_side: each number of jobs in turn, its arms at once "
                   "(default); packed: the smaller numbers of jobs at once, so that no slot "
                   "runs more processes than the largest; apart: every arm alone")
    p.add_argument("--stale", type=positive, default=scales.Costs.stale,
                   help="the listing arm: stale inputs in each job's folder (default %(default)s)")
    p.add_argument("--inflow", type=positive, default=scales.Costs.inflow,
                   help="the inflow arm: others' finds arriving in each job's folder a second "
                   "(default %(default)s)")
    p.add_argument("--pool", help="the inflow arm: the folder its arriving inputs are taken from "
                   "(for example a one_folder arm's written/)")
    p.add_argument("--keep-written", action="store_true",
                   help="keep hard links of what each trial's jobs' folders hold at the end, "
                   "in the trial's written/")
    common_bench(p)
    p.set_defaults(run=scale, parser=p)

    p = sub.add_parser("report", help=report.__doc__)
    p.add_argument("folder")
    p.set_defaults(run=report, parser=p)

    p = sub.add_parser("trial", help=trial.__doc__)
    p.add_argument("plan")
    p.set_defaults(run=trial, parser=p)

    p = sub.add_parser("replay", help=replay.__doc__)
    p.add_argument("binary")
    p.add_argument("input")
    p.set_defaults(run=replay, parser=p)

    p = sub.add_parser("catalogue", help=catalogue_command.__doc__)
    p.add_argument("file")
    p.add_argument("what", choices=("ids", "retired-ids", "field"))
    p.add_argument("rest", nargs="*")
    p.set_defaults(run=catalogue_command, parser=p)

    p = sub.add_parser("canary", help=canary.__doc__)
    p.add_argument("table")
    p.add_argument("--catalogue", default=str(catalogue.DEFAULT))
    p.set_defaults(run=canary, parser=p)
    return top


def main(argv):
    # A reader that has what it wanted and stops is no error.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    args, extra = parser().parse_known_args(argv)
    if extra:
        args.parser.error(f"unrecognized arguments: {' '.join(extra)}")
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

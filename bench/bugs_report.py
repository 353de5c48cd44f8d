#!/usr/bin/env python3
"""The analysis of bench/bugs.sh: time to bug per configuration.

Usage: bench/bugs_report.py RESULTS_DIR [--seconds T]
       bench/bugs_report.py --progress SCRATCH_DIR
       bench/bugs_report.py --triggered TABLE

Reads from RESULTS_DIR:
  catalogue.tsv       the planted bugs (fuzz/bugs/catalogue.tsv)
  trials.csv          config, start, trial, outcome, start_ns, end_ns,
                      executions, exec_per_second
  tables/NAME.bin     each trial's canary table (fuzz/bugs/zev_canary.h)
  detections.csv      each trial's saved inputs, one a bug, replayed through
                      the crash build of that bug: the bug the report names
Writes times.csv, bugs.png and summary.md there, and prints the summary.

A bug is reached or triggered in a trial when its canary counted it so by T
seconds after the trial's start, and detected, at the time it was triggered,
when the input that triggered it first got a report naming it. Times to an event are
summed up by the Kaplan-Meier median, trials without the event censored at
the end of their run (T, or earlier for a run that ended early); "> T" when
fewer than half the trials saw it. The per-trial counts of bugs triggered are
compared with plain libFuzzer's by a two-sided Mann-Whitney U test.

--progress prints, for every trial of a running campaign, the bugs its table
counts as triggered so far; --triggered the bugs one table counts as
triggered, one a line. Both name the bugs by the ids of --catalogue (default
fuzz/bugs/catalogue.tsv), whatever their form: a bug's slot in the table is
the number its id ends in.
"""

import argparse
import csv
import pathlib
import re
import statistics
import struct
import sys
import time

HEADER = struct.Struct("<8sII")
SLOT = struct.Struct("<4Q")
MAGIC = b"ZEVCANRY"

BASELINE = "libfuzzer"
ORDER = ["libfuzzer", "libfuzzer_dict", "grammar", "aflpp_dict", "aflpp_cmplog", "aflpp_grammar"]
LABELS = {
    "libfuzzer": "libFuzzer",
    "libfuzzer_dict": "libFuzzer + dictionary",
    "grammar": "zevfuzz_grammar",
    "aflpp_dict": "AFL++ + dictionary",
    "aflpp_cmplog": "AFL++ + CmpLog",
    "aflpp_grammar": "AFL++ + grammar mutator",
}
STARTS = {"seeds": "from the seed corpus", "empty": "from an empty corpus"}


def slot_of(bug):
    """The table's slot of an id: the number it ends in (zev_canary.h)."""
    digits = re.search(r"[0-9]+$", bug)
    return int(digits[0]) if digits else None


def read_catalogue(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def read_table(path, bugs):
    """{bug id: (reached, triggered, first_reached_ns, first_triggered_ns)} for
    the ids given"""
    data = path.read_bytes() if path.exists() else b""
    if len(data) < HEADER.size:
        return {}
    magic, _version, slots = HEADER.unpack_from(data)
    if magic != MAGIC:
        return {}
    table = {}
    for bug in bugs:
        n = slot_of(bug)
        offset = HEADER.size + (n or 0) * SLOT.size
        if n is not None and 0 < n < slots and offset + SLOT.size <= len(data):
            table[bug] = SLOT.unpack_from(data, offset)
    return table


def progress(scratch, bugs):
    now = time.time_ns()
    for trial in sorted(pathlib.Path(scratch).iterdir()):
        start_file = trial / "start_ns"
        if not start_file.exists() or (trial / "end_ns").exists():
            continue
        start = int(start_file.read_text())
        table = read_table(trial / "canary", bugs)
        triggered = [bug for bug, row in sorted(table.items()) if row[1] > 0]
        print(f"zev: {trial.name} at {(now - start) / 1e9:.0f} s: {len(triggered)} bugs triggered "
              f"{' '.join(triggered)}", file=sys.stderr)


def km_median(observations):
    """observations: [(time, event)]; the Kaplan-Meier median, or None."""
    at_risk = len(observations)
    survival = 1.0
    for moment in sorted({t for t, _ in observations}):
        events = sum(1 for t, e in observations if t == moment and e)
        if events:
            survival *= 1 - events / at_risk
            if survival <= 0.5 + 1e-12:
                return moment
        at_risk -= sum(1 for t, _ in observations if t == moment)
    return None


def seconds_text(value):
    return f"{value:.0f} s" if value >= 10 else f"{value:.1f} s"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results", type=pathlib.Path)
    parser.add_argument("--seconds", type=float, default=180)
    parser.add_argument("--progress", action="store_true")
    parser.add_argument("--triggered", action="store_true")
    parser.add_argument("--catalogue", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent / "fuzz/bugs/catalogue.tsv")
    args = parser.parse_args()
    if args.progress or args.triggered:
        ids = [row["id"] for row in read_catalogue(args.catalogue)]
    if args.progress:
        progress(args.results, ids)
        return
    if args.triggered:
        for bug, row in sorted(read_table(args.results, ids).items()):
            if row[1] > 0:
                print(bug)
        return
    results, limit = args.results, args.seconds

    catalogue = read_catalogue(results / "catalogue.tsv")
    bugs = [row["id"] for row in catalogue]

    trials = {}
    with open(results / "trials.csv") as f:
        for row in csv.DictReader(f):
            key = (row["config"], row["start"], int(row["trial"]))
            start_ns = int(row["start_ns"])
            duration = min(limit, (int(row["end_ns"]) - start_ns) / 1e9)
            rate = float(row["exec_per_second"]) if row["exec_per_second"] else None
            trials[key] = {"start_ns": start_ns, "duration": duration, "rate": rate,
                           "outcome": row["outcome"]}

    detected = set()
    detections_path = results / "detections.csv"
    if detections_path.exists():
        with open(detections_path) as f:
            for row in csv.DictReader(f):
                if row["attributed"] == row["bug"]:
                    detected.add(((row["config"], row["start"], int(row["trial"])), row["bug"]))

    # times[key][bug] = {"reached": s or None, "triggered": ..., "detected": ...}
    times = {}
    for key, trial in trials.items():
        table = read_table(results / "tables" / f"{key[0]}-{key[1]}-{key[2]}.bin", bugs)
        per_bug = {}
        for bug in bugs:
            row = table.get(bug, (0, 0, 0, 0))
            entry = {}
            for name, first in (("reached", row[2]), ("triggered", row[3])):
                moment = (first - trial["start_ns"]) / 1e9 if first else None
                entry[name] = moment if moment is not None and moment <= trial["duration"] else None
            entry["detected"] = entry["triggered"] if (key, bug) in detected else None
            per_bug[bug] = entry
        times[key] = per_bug

    with open(results / "times.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["config", "start", "trial", "bug", "reached_s", "triggered_s",
                         "detected_s", "censored_at_s"])
        for key in sorted(times):
            for bug in bugs:
                entry = times[key][bug]
                writer.writerow([*key, bug] + [
                    "" if entry[n] is None else f"{entry[n]:.3f}"
                    for n in ("reached", "triggered", "detected")
                ] + [f"{trials[key]['duration']:.1f}"])

    configs = [c for c in ORDER if any(k[0] == c for k in trials)]
    starts = [s for s in STARTS if any(k[1] == s for k in trials)]

    def keys_of(config, start):
        return sorted(k for k in trials if k[0] == config and k[1] == start)

    def count_by(key, event, moment=None):
        bound = trials[key]["duration"] if moment is None else moment
        return sum(1 for bug in bugs
                   if times[key][bug][event] is not None and times[key][bug][event] <= bound)

    out = []
    n_trials = max(len(keys_of(c, s)) for c in configs for s in starts)
    out.append(f"{len(bugs)} planted bugs, all in one trigger build; {n_trials} trials of "
               f"{limit:.0f} s per configuration and start. A cell: the trials that triggered the "
               "bug (k of N) and the median time to trigger (Kaplan-Meier, censored at the end of "
               f"each trial; \"> {limit:.0f} s\" when fewer than half triggered it); below it, "
               "reached and detected (the input that triggered it first, replayed through the "
               "crash build of the bug, got a report naming it) in k of N.")
    unwell = sorted((k, t["outcome"]) for k, t in trials.items() if t["outcome"] != "ok")
    if unwell:
        out.append("")
        out.append("Trials that did not end well (counted as they are, up to their end): " +
                   ", ".join(f"{'-'.join(map(str, k))} {outcome}" for k, outcome in unwell) + ".")
    from scipy.stats import mannwhitneyu  # noqa: E402

    for start in starts:
        out.append("")
        out.append(f"#### {STARTS[start].capitalize()}")
        out.append("")
        out.append("| bug | " + " | ".join(LABELS.get(c, c) for c in configs) + " |")
        out.append("|---|" + "---|" * len(configs))
        for row in catalogue:
            bug = row["id"]
            cells = []
            for config in configs:
                keys = keys_of(config, start)
                observed = [(times[k][bug]["triggered"], trials[k]["duration"]) for k in keys]
                k_trig = sum(1 for t, _ in observed if t is not None)
                median = km_median([(t if t is not None else c, t is not None)
                                    for t, c in observed])
                k_reach = sum(1 for k in keys if times[k][bug]["reached"] is not None)
                k_det = sum(1 for k in keys if times[k][bug]["detected"] is not None)
                when = seconds_text(median) if median is not None else f"> {limit:.0f} s"
                trig = f"{k_trig}/{len(keys)}, {when}" if k_trig else f"0/{len(keys)}"
                cells.append(f"**{trig}**<br>r {k_reach}/{len(keys)}, d {k_det}/{len(keys)}")
            out.append(f"| {bug} ({row['depth']}) | " + " | ".join(cells) + " |")
        out.append("")
        out.append("| configuration | bugs triggered per trial, median [min, max] | detected, median "
                   "[min, max] | exec/s, median | U against libFuzzer | p (two-sided) |")
        out.append("|---|---|---|---|---|---|")
        baseline = [count_by(k, "triggered") for k in keys_of(BASELINE, start)]
        for config in configs:
            keys = keys_of(config, start)
            counts = [count_by(k, "triggered") for k in keys]
            found = [count_by(k, "detected") for k in keys]
            rates = [trials[k]["rate"] for k in keys if trials[k]["rate"] is not None]
            if config == BASELINE or not baseline:
                u_cell = p_cell = ""
            else:
                test = mannwhitneyu(counts, baseline, alternative="two-sided")
                u_cell, p_cell = f"{test.statistic:g}", f"{test.pvalue:.3f}"
            rate_cell = f"{statistics.median(rates):,.0f}" if rates else "?"
            out.append(f"| {LABELS.get(config, config)} "
                       f"| {statistics.median(counts):g} [{min(counts)}, {max(counts)}] "
                       f"| {statistics.median(found):g} [{min(found)}, {max(found)}] "
                       f"| {rate_cell} | {u_cell} | {p_cell} |")

    import matplotlib  # noqa: E402

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # noqa: E402

    fig, axes = plt.subplots(1, len(starts), figsize=(7 * len(starts), 5.2), squeeze=False,
                             sharey=True)
    grid = [i * limit / 360 for i in range(361)]
    colours = {}
    for axis, start in zip(axes[0], starts):
        for config in configs:
            keys = keys_of(config, start)
            curves = [[count_by(k, "triggered", t) for t in grid] for k in keys]
            medians = [statistics.median(c[i] for c in curves) for i in range(len(grid))]
            lows = [min(c[i] for c in curves) for i in range(len(grid))]
            highs = [max(c[i] for c in curves) for i in range(len(grid))]
            (line,) = axis.step(grid, medians, where="post", linewidth=2,
                                label=LABELS.get(config, config), color=colours.get(config))
            colours[config] = line.get_color()
            axis.fill_between(grid, lows, highs, step="post", color=line.get_color(), alpha=0.15)
        axis.set_xlim(0, limit)
        axis.set_ylim(0, len(bugs) + 0.3)
        axis.set_xlabel(f"seconds of fuzzing {STARTS[start]}")
        axis.set_title(f"{STARTS[start].capitalize()}: median and range of {n_trials} trials")
        axis.grid(True, alpha=0.3)
    axes[0][0].set_ylabel(f"planted bugs triggered (of {len(bugs)})")
    axes[0][0].legend(loc="lower right", fontsize=9)
    fig.tight_layout()
    fig.savefig(results / "bugs.png", dpi=100)

    text = "\n".join(out) + "\n"
    (results / "summary.md").write_text(text)
    print(text, end="")


if __name__ == "__main__":
    main()

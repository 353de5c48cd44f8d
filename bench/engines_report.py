#!/usr/bin/env python3
"""The analysis of bench/engines.sh: coverage over time, final coverage, time
to 95% of the reachable lines and a Mann-Whitney U test of each configuration
against plain libFuzzer.

Usage: bench/engines_report.py RESULTS_DIR [--seconds N]

Reads from RESULTS_DIR:
  lines.txt          every line of src/ the coverage build counts, as
                     "file:line covered" (covered 1 when the seeds reach it)
  covered/NAME-T.txt the lines that trial NAME (config-number) reached by T s
  inputs.csv         inputs measured per sample
  trials.csv         executions per trial
Writes samples.csv, coverage.png and summary.md there, and prints the summary.
"""

import argparse
import csv
import pathlib
import re
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from scipy.stats import mannwhitneyu  # noqa: E402

BASELINE = "libfuzzer"
ORDER = ["libfuzzer", "libfuzzer_dict", "grammar", "aflpp_dict", "aflpp_cmplog"]
LABELS = {
    "libfuzzer": "libFuzzer",
    "libfuzzer_dict": "libFuzzer + dictionary",
    "grammar": "zevfuzz_grammar (structure-aware)",
    "aflpp_dict": "AFL++ + dictionary",
    "aflpp_cmplog": "AFL++ + CmpLog",
}
THRESHOLD = 0.95


def read_lines(path):
    every, reachable = set(), set()
    for row in path.read_text().split("\n"):
        if not row:
            continue
        line, covered = row.rsplit(" ", 1)
        every.add(line)
        if covered == "1":
            reachable.add(line)
    return every, reachable


def load_samples(results, every, reachable):
    """{config: {trial: [(seconds, src fraction, reachable fraction, beyond)]}}"""
    samples = {}
    pattern = re.compile(r"^(?P<config>[a-z_]+)-(?P<trial>\d+)-(?P<seconds>\d+)\.txt$")
    for path in sorted((results / "covered").iterdir()):
        match = pattern.match(path.name)
        if not match:
            continue
        covered = set(filter(None, path.read_text().split("\n")))
        row = (
            int(match["seconds"]),
            len(covered & every) / len(every),
            len(covered & reachable) / len(reachable),
            len(covered - reachable),
        )
        trials = samples.setdefault(match["config"], {})
        trials.setdefault(int(match["trial"]), []).append(row)
    for trials in samples.values():
        for rows in trials.values():
            rows.sort()
    return samples


def time_to(rows, fraction):
    for seconds, _, reach, _ in rows:
        if reach >= fraction:
            return seconds
    return None


def percent(x):
    return f"{100 * x:.1f}%"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results", type=pathlib.Path)
    parser.add_argument("--seconds", type=int, default=60)
    args = parser.parse_args()
    results = args.results

    every, reachable = read_lines(results / "lines.txt")
    samples = load_samples(results, every, reachable)
    configs = [c for c in ORDER if c in samples] + sorted(set(samples) - set(ORDER))

    executions = {}
    with open(results / "trials.csv") as f:
        for row in csv.DictReader(f):
            try:
                executions.setdefault(row["config"], []).append(float(row["exec_per_second"]))
            except ValueError:
                pass

    with open(results / "samples.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["config", "trial", "seconds", "src_fraction", "reachable_fraction",
                         "lines_beyond_seeds"])
        for config in configs:
            for trial, rows in sorted(samples[config].items()):
                for seconds, src, reach, beyond in rows:
                    writer.writerow([config, trial, seconds, f"{src:.5f}", f"{reach:.5f}", beyond])

    # The plot: per configuration the median over trials at each sample time,
    # and the band from the lowest to the highest trial.
    fig, ax = plt.subplots(figsize=(9, 5.5))
    for config in configs:
        trials = samples[config]
        times = sorted({row[0] for rows in trials.values() for row in rows})
        medians, lows, highs = [], [], []
        for t in times:
            values = [100 * row[2] for rows in trials.values() for row in rows if row[0] == t]
            medians.append(statistics.median(values))
            lows.append(min(values))
            highs.append(max(values))
        (line,) = ax.plot(times, medians, marker="o", markersize=3, linewidth=2,
                          label=LABELS.get(config, config))
        ax.fill_between(times, lows, highs, color=line.get_color(), alpha=0.18)
    ax.axhline(100 * THRESHOLD, color="#555555", linestyle=":", linewidth=1)
    ax.set_xlim(0, args.seconds)
    ax.set_xlabel("seconds of fuzzing from an empty corpus")
    ax.set_ylabel(f"reachable lines of src/ covered (%; 100% = {len(reachable)} lines)")
    n = max(len(t) for t in samples.values())
    ax.set_title(f"Line coverage of src/ over time: median and range of {n} trials")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(results / "coverage.png", dpi=110)

    finals = {c: [rows[-1] for rows in samples[c].values()] for c in configs}
    out = []
    out.append(f"Line coverage of src/ after {args.seconds} s from an empty corpus, "
               f"{n} trials per configuration; reachable = the {len(reachable)} lines the seed "
               f"corpus reaches, src/ = all {len(every)} lines.")
    out.append("")
    out.append("| configuration | reachable lines, median [min, max] | src/, median [min, max] "
               f"| time to {int(100 * THRESHOLD)}% of reachable, median [min, max] "
               "| exec/s, median | U vs libFuzzer | p (two-sided) |")
    out.append("|---|---|---|---|---|---|---|")
    baseline = [row[2] for row in finals.get(BASELINE, [])]
    for config in configs:
        reach = [row[2] for row in finals[config]]
        src = [row[1] for row in finals[config]]
        times = [time_to(rows, THRESHOLD) for rows in samples[config].values()]
        reached = sorted(t for t in times if t is not None)
        if len(reached) * 2 > len(times):
            # A trial that never reached it counts as slower than any that did.
            ordered = reached + [float("inf")] * (len(times) - len(reached))
            middle = statistics.median_low(ordered)
            high = "never" if len(reached) < len(times) else f"{reached[-1]}"
            time_cell = f"{middle} s [{reached[0]}, {high}]"
        else:
            time_cell = f"not reached ({len(reached)} of {len(times)} trials)"
        if config == BASELINE or not baseline:
            u_cell, p_cell = "", ""
        else:
            test = mannwhitneyu(reach, baseline, alternative="two-sided")
            u_cell, p_cell = f"{test.statistic:g}", f"{test.pvalue:.4f}"
        rate = executions.get(config)
        rate_cell = f"{statistics.median(rate):,.0f}" if rate else "?"
        out.append(
            f"| {LABELS.get(config, config)} "
            f"| {percent(statistics.median(reach))} [{percent(min(reach))}, {percent(max(reach))}] "
            f"| {percent(statistics.median(src))} [{percent(min(src))}, {percent(max(src))}] "
            f"| {time_cell} | {rate_cell} | {u_cell} | {p_cell} |")
    beyond = max((row[3] for rows in finals.values() for row in rows), default=0)
    out.append("")
    out.append(f"Lines reached beyond the seeds' by any trial: {beyond}.")
    text = "\n".join(out) + "\n"
    (results / "summary.md").write_text(text)
    print(text, end="")


if __name__ == "__main__":
    main()

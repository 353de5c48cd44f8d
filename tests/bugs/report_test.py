#!/usr/bin/env python3
"""The time-to-bug report (scripts/zevlab/report.py) on a campaign made up
here, whose answers are known: k of N, Kaplan-Meier medians with trials
censored at T and one censored early (and named as not ending well), an
event after T that does not count, detections, the bugs per trial and their
Mann-Whitney U and A12 against libFuzzer, and the figures with their data.

Usage: tests/bugs/report_test.py   (exit 77 without SciPy or matplotlib)
"""

import csv
import json
import pathlib
import re
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
T = 100

try:
    import matplotlib  # noqa: F401
    import scipy  # noqa: F401
except ImportError as error:
    print(f"SKIP: {error.name} is not installed (Debian's python3-matplotlib, python3-scipy)")
    sys.exit(77)

from zevlab import bench, report  # noqa: E402

# Seconds to trigger, per configuration, bug and trial; None for never.
TRIGGERED = {
    "libfuzzer": {"ZB01": [10, 20, 30, 40, None], "ZB02": [60, 70, None, None, None]},
    "grammar": {"ZB01": [1, 2, 3, 4, 5], "ZB02": [50, 60, 70, 150, None]},
}
# libFuzzer's trial 5 ended after 50 s, with status 1.
DURATION = {("libfuzzer", 5): 50}
OUTCOME = {("libfuzzer", 5): "exit 1"}
# The input that triggered grammar's ZB01 in trial 1 was detected on replay.
DETECTED = {("grammar", 1, "ZB01")}


def main():
    with tempfile.TemporaryDirectory() as directory:
        folder = pathlib.Path(directory)
        # Two bugs in play: ZB01 and ZB02 of the catalogue (ZB02 is retired
        # there, so its `retired` column is emptied), whatever its columns.
        lines = (ROOT / "fuzz/bugs/catalogue.tsv").read_text().split("\n")
        header = lines[0].split("\t")
        kept = [lines[0]]
        for line in lines[1:]:
            cells = line.split("\t")
            if cells[0] in ("ZB01", "ZB02"):
                if "retired" in header:
                    cells[header.index("retired")] = ""
                kept.append("\t".join(cells))
        (folder / "catalogue.tsv").write_text("\n".join(kept) + "\n")
        (folder / "run.json").write_text(json.dumps({
            "schema": 1, "kind": "bugs", "configs": list(TRIGGERED), "starts": ["empty"],
            "trials": 5, "seconds": T, "started": "2027-01-01T00:00:00+00:00"}))
        trials, bugs = [], []
        for config, per_bug in TRIGGERED.items():
            for n in range(1, 6):
                name = f"{config}-empty-{n}"
                ended = DURATION.get((config, n), T + 1)
                trials.append({"trial": name, "config": config, "start": "empty", "seed": n,
                               "seconds": T, "outcome": OUTCOME.get((config, n), "ok"),
                               "executions": 1000, "exec_per_second": 100 * n})
                for bug, times in per_bug.items():
                    bugs.append([name, config, "empty", n, bug, 0.5, times[n - 1],
                                 (config, n, bug) in DETECTED, min(T, ended), "", ""])
        with open(folder / "trials.csv", "w", newline="") as f:
            writer = csv.DictWriter(f, bench.TRIAL_COLUMNS)
            writer.writeheader()
            writer.writerows(trials)
        with open(folder / "bugs.csv", "w", newline="") as f:
            writer = csv.writer(f)
            writer.writerow(["trial", "config", "start", "seed", "bug", "reached_s",
                             "triggered_s", "detected", "censored_at_s", "attributed", "report"])
            writer.writerows([["" if v is None else v for v in row] for row in bugs])
        page = report.write(folder).read_text()
        text = re.sub(r"<[^>]+>", "", page.replace("<br>", " ").replace("</td>", " "))
        text = re.sub(r"\s+", " ", text)
        expected = [
            # libFuzzer: events at 10..40 s of 5 trials.
            "triggered 4/5, 30.0 s reached 5/5, detected 0/5",
            "triggered 5/5, 3.0 s reached 5/5, detected 1/5",
            # libFuzzer's ZB02: 2 of 5, the median 70 s only because trial 5 left
            # the risk set at 50 s; grammar's ZB02 at 150 s is past T: 3 of 5.
            "triggered 2/5, 70.0 s",
            "triggered 3/5, 70.0 s",
            "libFuzzer 1 [0, 2] 0 [0, 0] 2 2 1 1 0",
            # grammar [2, 2, 2, 1, 1] against libFuzzer [2, 2, 1, 1, 0]: U = 16.
            "zevfuzz_grammar 2 [1, 2] 0 [0, 1] 2 2 2 1 1 16 ",
            "libfuzzer-empty-5 exit 1",
        ]
        failures = [line for line in expected if line not in text]
        for line in failures:
            print(f"FAIL: the report lacks\n  {line}")
        if failures:
            print("--- the report's text:\n" + text)
            return 1
        figures = sorted(p.name for p in (folder / "figures").iterdir())
        if page.count("<svg") != len(figures) or len(figures) != 3:
            print(f"FAIL: {page.count('<svg')} figures drawn, data of {figures}")
            return 1
        km = list(csv.DictReader(open(folder / "figures" / "km-trigger-empty.csv")))
        steps = [(r["seconds"], r["share"]) for r in km if r["bug"] == "ZB01"
                 and r["config"] == "libfuzzer"]
        if steps[:5] != [("0.0", "0.0"), ("10", "0.2"), ("20", "0.4"), ("30", "0.6"),
                         ("40", "0.8")]:
            print(f"FAIL: libFuzzer's Kaplan-Meier steps for ZB01: {steps}")
            return 1
    print("the report's counts, medians, tests and figures are as computed by hand")
    return 0


if __name__ == "__main__":
    sys.exit(main())

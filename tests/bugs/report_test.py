#!/usr/bin/env python3
"""bench/bugs_report.py on a campaign made up here, whose answers are known:
k of N, Kaplan-Meier medians with trials censored at T and one censored
early (and named as not ending well), an event after T that does not count,
detections by the saved inputs' replays, the bugs per trial and their
Mann-Whitney U against libFuzzer, and the plot.

Usage: tests/bugs/report_test.py   (exit 77 without SciPy or matplotlib)
"""

import pathlib
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
T = 100
START = 1_800_000_000_000_000_000

try:
    import matplotlib  # noqa: F401
    import scipy  # noqa: F401
except ImportError as error:
    print(f"SKIP: {error.name} is not installed (Debian's python3-matplotlib, python3-scipy)")
    sys.exit(77)

# Seconds to trigger, per configuration, bug and trial; None for never.
TRIGGERED = {
    "libfuzzer": {"ZB01": [10, 20, 30, 40, None], "ZB02": [60, 70, None, None, None]},
    "grammar": {"ZB01": [1, 2, 3, 4, 5], "ZB02": [50, 60, 70, 150, None]},
}
# libFuzzer's trial 5 ended after 50 s, with status 1.
DURATION = {("libfuzzer", 5): 50}
OUTCOME = {("libfuzzer", 5): "exit 1"}


def table(triggers, start):
    data = bytearray(struct.pack("<8sII", b"ZEVCANRY", 1, 64) + bytes(64 * 32))
    for bug, seconds in triggers.items():
        n = int(bug[2:])
        first = 0 if seconds is None else start + int(seconds * 1e9)
        reached_at = start + 500_000_000  # every bug reached at 0.5 s
        struct.pack_into("<4Q", data, 16 + 32 * n, 7, 0 if seconds is None else 3, reached_at,
                         first)
    return bytes(data)


def main():
    with tempfile.TemporaryDirectory() as directory:
        results = pathlib.Path(directory)
        (results / "tables").mkdir()
        header = (ROOT / "fuzz/bugs/catalogue.tsv").read_text().split("\n")
        (results / "catalogue.tsv").write_text(
            "\n".join([header[0]] + [line for line in header[1:3]]) + "\n")
        rows = ["config,start,trial,outcome,start_ns,end_ns,executions,exec_per_second"]
        for config, bugs in TRIGGERED.items():
            for trial in range(1, 6):
                start = START + trial * 10**12
                end = start + DURATION.get((config, trial), T + 1) * 10**9
                outcome = OUTCOME.get((config, trial), "ok")
                rows.append(f"{config},empty,{trial},{outcome},{start},{end},1000,{100 * trial}")
                triggers = {bug: times[trial - 1] for bug, times in bugs.items()}
                (results / "tables" / f"{config}-empty-{trial}.bin").write_bytes(
                    table(triggers, start))
        (results / "trials.csv").write_text("\n".join(rows) + "\n")
        # Detected: grammar's ZB01 in trial 1. Not: a report of another bug, a
        # trigger after T, a report after no canary.
        (results / "detections.csv").write_text(
            "config,start,trial,bug,attributed,report\n"
            'grammar,empty,1,ZB01,ZB01,"ERROR"\n'
            'grammar,empty,2,ZB02,ZB01,"another bug first"\n'
            'grammar,empty,4,ZB02,ZB02,"after T"\n'
            'libfuzzer,empty,1,ZB01,unattributed,"no canary"\n')
        subprocess.run([sys.executable, str(ROOT / "bench/bugs_report.py"), str(results),
                        "--seconds", str(T)], check=True, stdout=subprocess.DEVNULL)
        summary = (results / "summary.md").read_text()
        expected = [
            # libFuzzer: events at 10..40 s of 5 trials; ZB02 2 of 5, the median
            # 70 s only because trial 5 left the risk set at 50 s.
            "| ZB01 (shallow) | **4/5, 30 s**<br>r 5/5, d 0/5 | **5/5, 3.0 s**<br>r 5/5, d 1/5 |",
            # grammar's ZB02 at 150 s is past T: 3 of 5.
            "| ZB02 (shallow) | **2/5, 70 s**<br>r 5/5, d 0/5 | **3/5, 70 s**<br>r 5/5, d 0/5 |",
            "| libFuzzer | 1 [0, 2] | 0 [0, 0] | 300 |  |  |",
            # grammar [2, 2, 2, 1, 1] against libFuzzer [2, 2, 1, 1, 0]: U = 16.
            "| zevfuzz_grammar | 2 [1, 2] | 0 [0, 1] | 300 | 16 | ",
            "Trials that did not end well (counted as they are, up to their end): "
            "libfuzzer-empty-5 exit 1.",
        ]
        failures = [line for line in expected if line not in summary]
        for line in failures:
            print(f"FAIL: the summary lacks\n  {line}")
        if failures:
            print("--- the summary:\n" + summary)
            sys.exit(1)
        if (results / "bugs.png").stat().st_size < 10_000:
            print("FAIL: no plot")
            sys.exit(1)
        times = (results / "times.csv").read_text().split("\n")
        if "libfuzzer,empty,5,ZB01,0.500,,,50.0" not in times:
            print("FAIL: times.csv lacks libFuzzer's trial 5, censored at 50 s:\n" + "\n".join(times))
            sys.exit(1)
    print("the report's counts, medians, tests and plot are as computed by hand")


if __name__ == "__main__":
    main()

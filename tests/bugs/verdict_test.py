#!/usr/bin/env python3
"""scripts/bugs_verdict.py on runs whose verdicts are known: the bug whose
canary line came last before the first report, whatever the id's form; a
report after no canary; an exit without a report; a clean run; canary lines
after the report, which count as triggered and not as attributed.

Usage: tests/bugs/verdict_test.py
"""

import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]

# standard error, exit status, the line expected
CASES = [
    ("ZEV-BUG ZB03 triggered\n==2==ERROR: AddressSanitizer: heap-use-after-free on x\n", 1,
     "ZB03\t1\tZB03\t==2==ERROR: AddressSanitizer: heap-use-after-free on x"),
    ("ZEV-BUG PNG012 triggered\nZEV-BUG ZB07 triggered\n"
     "/src/a.cpp:3:1: runtime error: member access within null pointer\n", 1,
     "ZB07\t1\tPNG012,ZB07\truntime error: member access within null pointer"),
    ("ZEV-BUG PNG012 triggered\n==2==ERROR: LeakSanitizer: detected memory leaks\n"
     "ZEV-BUG ZB04 triggered\n", 1,
     "PNG012\t1\tPNG012,ZB04\t==2==ERROR: LeakSanitizer: detected memory leaks"),
    ("==2==ERROR: libFuzzer: deadly signal\n", 1,
     "unattributed\t1\t-\t==2==ERROR: libFuzzer: deadly signal"),
    ("ZEV-BUG ZB10 triggered\n", 3, "ZB10\t3\tZB10\texit status 3"),
    ("ZEV-BUG ZB10 triggered\nZEV-BUG ZB10 triggered\n", 0, "none\t0\tZB10\t-"),
    ("", 0, "none\t0\t-\t-"),
]


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        log = pathlib.Path(directory) / "log"
        for stderr, status, expected in CASES:
            log.write_text(stderr)
            got = subprocess.run([sys.executable, str(ROOT / "scripts/bugs_verdict.py"), str(log),
                                  str(status)], capture_output=True, text=True, check=True)
            if got.stdout.rstrip("\n") != expected:
                failures += 1
                print(f"FAIL: for {stderr!r}, status {status}:\n  got      {got.stdout!r}\n"
                      f"  expected {expected!r}")
    if failures:
        sys.exit(1)
    print(f"{len(CASES)} runs judged as expected")


if __name__ == "__main__":
    main()

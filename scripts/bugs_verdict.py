#!/usr/bin/env python3
"""The verdict on one input run through a bug build (scripts/bugs.sh run):
what the run's standard error and exit status say.

Usage: scripts/bugs_verdict.py LOG STATUS

Prints one line, tab-separated:
  <attributed> <exit status> <bugs triggered> <first report line>
where <attributed> is the bug whose "ZEV-BUG <id> triggered" line came last
before the first sanitizer report or property violation, whatever the id's
form: `none` for a run without any report, `unattributed` for a report after
no canary line. A non-zero exit without a report is a report of its own.
"""

import re
import sys

REPORT = re.compile(r"ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer)"
                    r"|runtime error:|property violated|ERROR: libFuzzer: deadly signal")
CANARY = re.compile(r"^ZEV-BUG (\S+) triggered$")


def verdict(lines, status):
    triggered, attributed, report = [], "none", ""
    for line in lines:
        match = CANARY.match(line)
        if match:
            if match[1] not in triggered:
                triggered.append(match[1])
            if not report:
                attributed = match[1]
        elif not report and REPORT.search(line):
            # A UBSan line begins with the source's whole path: its report is enough.
            report = line[line.index("runtime error:"):] if "runtime error:" in line else line.strip()
    if not report and status != 0:
        report = f"exit status {status}"
    if not report:
        attributed = "none"
    elif attributed == "none":
        attributed = "unattributed"
    return [attributed, str(status), ",".join(triggered) or "-", report or "-"]


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], errors="replace") as f:
        lines = f.read().split("\n")
    print("\t".join(verdict(lines, int(sys.argv[2]))))

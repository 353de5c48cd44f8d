#!/usr/bin/env python3
"""The catalogue of planted bugs (fuzz/bugs/catalogue.tsv, or another of the
same columns), for scripts/bugs.sh.

Usage: scripts/bugs_catalogue.py CATALOGUE ids
       scripts/bugs_catalogue.py CATALOGUE field ID COLUMN

ids prints the ids in the catalogue's order, one a line; field prints one
column (target, poc, ...) of a bug's row, and exits with 1 when the bug or
the column is not there.
"""

import csv
import signal
import sys


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def main(argv):
    if len(argv) == 3 and argv[2] == "ids":
        for row in rows(argv[1]):
            print(row["id"])
        return 0
    if len(argv) == 5 and argv[2] == "field":
        for row in rows(argv[1]):
            if row["id"] == argv[3] and argv[4] in row:
                print(row[argv[4]])
                return 0
        return 1
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    # A reader that has what it wanted and stops is no error.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv))

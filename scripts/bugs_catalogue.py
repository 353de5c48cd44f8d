#!/usr/bin/env python3
"""The catalogue of planted bugs (fuzz/bugs/catalogue.tsv, or another of the
same columns), for scripts/bugs.sh.

Usage: scripts/bugs_catalogue.py CATALOGUE ids
       scripts/bugs_catalogue.py CATALOGUE retired-ids
       scripts/bugs_catalogue.py CATALOGUE field ID COLUMN

ids prints the ids of the bugs in play (those whose `retired` column is
empty, or every bug of a catalogue without that column) in the catalogue's
order, one a line; retired-ids the others, which keep their folders so that
results measured on them stay readable, and can still be built alone. field
prints one column (target, poc, ...) of a bug's row, retired or not, and
exits with 1 when the bug or the column is not there.
"""

import csv
import signal
import sys


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def retired(row):
    return bool((row.get("retired") or "").strip())


def main(argv):
    if len(argv) == 3 and argv[2] in ("ids", "retired-ids"):
        for row in rows(argv[1]):
            if retired(row) == (argv[2] == "retired-ids"):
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

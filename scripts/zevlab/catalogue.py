"""The catalogue of planted bugs (fuzz/bugs/catalogue.tsv, or another of the
same columns): one bug a row, tab-separated, its patch ID/ID.patch beside it.
Columns are read by name, and a catalogue may have more than COLUMNS: the
bugs' own adds `retired` (why a bug is out of play; empty for one in play),
`seeds` (whether the seeds reach it) and the depth of its proof of concept
(`commands`, `relations`, `relation_list`, `deep`). A catalogue without
`retired` has every bug in play."""

import csv
import pathlib

from .configs import FUZZ

DEFAULT = FUZZ / "bugs" / "catalogue.tsv"
COLUMNS = ["id", "depth", "target", "poc", "class", "where", "reach", "trigger", "detects"]


def read(path=DEFAULT):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def retired(row):
    return bool((row.get("retired") or "").strip())


def in_play(path=DEFAULT):
    """The rows of the bugs in play, in the catalogue's order."""
    return [row for row in read(path) if not retired(row)]


def ids(path=DEFAULT):
    """The bugs in play: those that `all` builds and the benches measure."""
    return [row["id"] for row in in_play(path)]


def retired_ids(path=DEFAULT):
    """The bugs planted again elsewhere: their folders stay, so that results
    measured on them stay readable, and each still builds alone."""
    return [row["id"] for row in read(path) if retired(row)]


def field(path, bug, column):
    """A column of a bug's row, or None."""
    for row in read(path):
        if row["id"] == bug:
            return row.get(column)
    return None


def patch(path, bug):
    return pathlib.Path(path).parent / bug / f"{bug}.patch"

"""The catalogue of planted bugs (fuzz/bugs/catalogue.tsv, or another of the
same columns): one bug a row, tab-separated, its patch ID/ID.patch beside it."""

import csv
import pathlib

from .configs import FUZZ

DEFAULT = FUZZ / "bugs" / "catalogue.tsv"
COLUMNS = ["id", "depth", "target", "poc", "class", "where", "reach", "trigger", "detects"]


def read(path=DEFAULT):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def ids(path=DEFAULT):
    return [row["id"] for row in read(path)]


def field(path, bug, column):
    """A column of a bug's row, or None."""
    for row in read(path):
        if row["id"] == bug:
            return row.get(column)
    return None


def patch(path, bug):
    return pathlib.Path(path).parent / bug / f"{bug}.patch"

"""The pages the targets share with the runs that start them: the planted
bugs' canary table (fuzz/bugs/zev_canary.h) and the count of executions
(src/execution_count.h)."""

import pathlib
import re
import struct

CANARY_HEADER = struct.Struct("<8sII")
CANARY_SLOT = struct.Struct("<4Q")
CANARY_MAGIC = b"ZEVCANRY"
EXECUTIONS = struct.Struct("<8sIIQ")
EXECUTIONS_MAGIC = b"ZEVEXECS"


def slot_of(bug):
    """A bug's slot in the table: the number its id ends in."""
    digits = re.search(r"[0-9]+$", bug)
    return int(digits[0]) if digits else None


def read_canary(path, bugs):
    """{bug: (reached, triggered, first_reached_ns, first_triggered_ns)} of
    the ids given that the table at PATH holds; {} for no table."""
    path = pathlib.Path(path)
    data = path.read_bytes() if path.exists() else b""
    if len(data) < CANARY_HEADER.size:
        return {}
    magic, _version, slots = CANARY_HEADER.unpack_from(data)
    if magic != CANARY_MAGIC:
        return {}
    table = {}
    for bug in bugs:
        n = slot_of(bug)
        offset = CANARY_HEADER.size + (n or 0) * CANARY_SLOT.size
        if n is not None and 0 < n < slots and offset + CANARY_SLOT.size <= len(data):
            table[bug] = CANARY_SLOT.unpack_from(data, offset)
    return table


def triggered(path, bugs):
    """The bugs the table counts as triggered, in the order given."""
    table = read_canary(path, bugs)
    return [bug for bug in bugs if bug in table and table[bug][1] > 0]


def read_executions(path):
    """The executions the page at PATH counts, or None without a page."""
    try:
        data = pathlib.Path(path).read_bytes()
    except OSError:
        return None
    if len(data) < EXECUTIONS.size:
        return None
    magic, _version, _reserved, executions = EXECUTIONS.unpack_from(data)
    return executions if magic == EXECUTIONS_MAGIC else None

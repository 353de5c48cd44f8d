#!/usr/bin/env python3
"""Line coverage of src/ from an lcov export of llvm-cov.

Usage: scripts/coverage_lines.py [--terse | --list covered|all] [--src DIR]
                                 [--under DIR] LCOV [UNCOVERED]
       scripts/coverage_lines.py --files SUMMARY_JSON [--under DIR]

Prints three figures, each as covered/total lines and per cent:
  src/                every line that llvm-cov counts
  goal                without the allocation and random-device failure paths
                      (classes alloc and random), which tests/fault reaches
  reachable by input  without every marked path (also failures of the system
                      that no input can cause, and dead code)
With --terse, one line of six numbers instead: covered and total of each.
With --list covered, every line that ran, as "file:line"; with --list all,
every counted line as "file:line RAN" (RAN 1 or 0).
With --src, the sources are read from DIR instead of src/: a copy of src/ as
it was built, when src/ may change before the measuring ends. With --under,
the export's files are those below DIR instead of the tree's src/.
With --files, the per-file table of lines, functions and branches, covered
of total and per cent, from `llvm-cov export -summary-only`.
UNCOVERED, when given, receives every line that ran zero times, as
"file:line: [class] text", the class empty for code an input can reach.

The paths no fuzz input can reach are marked in the sources themselves, so
that the marks move with the code: a comment "no-input: CLASS" on the line
that opens a block leaves out the block's body through its closing brace
(the opening line runs whenever its test is made), or, on a function's first
line at column 0, the whole function. Classes:
  alloc   malloc or strdup fails (tests/fault injects it)
  random  /dev/urandom cannot be opened or read (tests/fault injects it)
  system  another failure of the operating system that no input can cause
  runner  what the fuzzer's command line or machine decides, not an input:
          artifact flags, workspaces that dead processes left behind, other
          users' files, other processes at work on the same files
  unconfined  names as the process itself sees them, which only zev does:
          every fuzz target resolves names beneath its root, which holds no
          /proc and none of the process's own streams (the file layer's
          tests reach these)
  dead    cannot run at all
A mark of another class, or on a line that opens no block, is an error.
"""

import argparse
import json
import re
import sys
from pathlib import Path

CLASSES = ("alloc", "random", "system", "runner", "unconfined", "dead")
MARK = re.compile(r"//.*\bno-input: *([a-z]+)")
STRING = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'')


def code_of(line):
    """The line without string and character literals and its comment."""
    line = STRING.sub('""', line)
    comment = line.find("//")
    return line if comment < 0 else line[:comment]


def block_end(lines, opening):
    """The index of the line that closes the block opened at the end of
    lines[opening]: the first brace that brings the count back to zero, so
    that a "} else {" ends it."""
    depth = 1
    for index in range(opening + 1, len(lines)):
        for char in code_of(lines[index]):
            depth += {"{": 1, "}": -1}.get(char, 0)
            if depth == 0:
                return index
    return None


def marked_lines(lines, name):
    """{line number: class} of the regions marked in one source file."""
    marked = {}
    for index, line in enumerate(lines):
        found = MARK.search(line)
        if found is None:
            continue
        where = f"src/{name}:{index + 1}"
        kind = found.group(1)
        if kind not in CLASSES:
            sys.exit(f"coverage_lines: {where}: no class '{kind}' (one of {', '.join(CLASSES)})")
        if not code_of(line).rstrip().endswith("{"):
            sys.exit(f"coverage_lines: {where}: the mark is on a line that opens no block")
        first = index if not line[:1].isspace() else index + 1
        end = block_end(lines, index)
        if end is None:
            sys.exit(f"coverage_lines: {where}: the block never closes")
        # A closing line that goes on ("} else {") runs for what follows.
        last = end if code_of(lines[end]).strip() in ("}", "};") else end - 1
        for number in range(first + 1, last + 2):
            marked.setdefault(number, kind)
    return marked


def read_lcov(path, src):
    """[(file under src/, line, ran)] in the export's order."""
    records, keep, name = [], False, ""
    prefix = str(src) + "/"
    for line in Path(path).read_text().splitlines():
        if line.startswith("SF:"):
            name = line[3:]
            keep = name.startswith(prefix)
            name = name[len(prefix):]
        elif line.startswith("DA:") and keep:
            number, count = line[3:].split(",")[:2]
            records.append((name, int(number), int(count) > 0))
    return records


def file_table(path, under):
    """The summary's files and totals as a table of lines, functions and
    branches, each covered/total and per cent."""
    data = json.loads(Path(path).read_text())["data"][0]
    prefix = str(under) + "/"

    def cell(summary):
        if summary["count"] == 0:
            return f"{'-':>19}"
        return f"{str(summary['covered']) + '/' + str(summary['count']):>8} {summary['percent']:9.2f}%"

    def row(name, summary):
        kinds = ("lines", "functions", "branches")
        return f"{name:<20} " + "  ".join(cell(summary[kind]) for kind in kinds)

    rule = "-" * 83
    lines = [f"{'file':<20} {'lines':>19}  {'functions':>19}  {'branches':>19}", rule]
    for entry in sorted(data["files"], key=lambda entry: entry["filename"]):
        name = entry["filename"]
        if name.startswith(prefix):
            name = name[len(prefix):]
        lines.append(row(name, entry["summary"]))
    lines += [rule, row("TOTAL", data["totals"])]
    return "\n".join(lines)


def figure(label, covered, total):
    share = 100 * covered / total if total else 0
    return f"{label:<46} {f'{covered}/{total}':>9} {share:8.2f}%"


def main():
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description="Line coverage of src/ from an lcov export.")
    parser.add_argument("--terse", action="store_true")
    parser.add_argument("--list", choices=("covered", "all"))
    parser.add_argument("--src", type=Path, default=root / "src")
    parser.add_argument("--under", type=Path, default=root / "src")
    parser.add_argument("--files", action="store_true")
    parser.add_argument("lcov")
    parser.add_argument("uncovered", nargs="?")
    args = parser.parse_args()

    if args.files:
        print(file_table(args.lcov, args.under))
        return
    records = read_lcov(args.lcov, args.under)
    if args.list:
        for name, number, ran in records:
            if args.list == "all":
                print(f"{name}:{number} {int(ran)}")
            elif ran:
                print(f"{name}:{number}")
        return

    texts, marks = {}, {}
    for name in sorted({name for name, _, _ in records}):
        texts[name] = (args.src / name).read_text().split("\n")
        marks[name] = marked_lines(texts[name], name)

    counts = {"all": [0, 0], "goal": [0, 0], "reach": [0, 0]}
    uncovered = []
    for name, number, ran in records:
        kind = marks[name].get(number, "")
        scopes = ["all"]
        if kind not in ("alloc", "random"):
            scopes.append("goal")
        if kind == "":
            scopes.append("reach")
        for scope in scopes:
            counts[scope][0] += ran
            counts[scope][1] += 1
        if not ran:
            text = texts[name][number - 1] if number <= len(texts[name]) else ""
            uncovered.append(f"src/{name}:{number}: [{kind}] {text}\n")
    if args.uncovered:
        Path(args.uncovered).write_text("".join(uncovered))

    if args.terse:
        print(*(n for scope in ("all", "goal", "reach") for n in counts[scope]))
        return
    print(figure("lines of src/", *counts["all"]))
    print(figure("  less allocation and random-device failures", *counts["goal"]))
    print(figure("  less every path no input can reach", *counts["reach"]))


if __name__ == "__main__":
    try:
        main()
    except OSError as error:
        sys.exit(f"coverage_lines: {error.filename}: {error.strerror}")

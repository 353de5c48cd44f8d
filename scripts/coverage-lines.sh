#!/usr/bin/env bash
# The line coverage of src/ from an lcov export of llvm-cov, whole and with the
# regions of scripts/coverage-exclusions.txt left out.
#
# Usage: scripts/coverage-lines.sh [--terse] [--src DIR] LCOV [UNCOVERED]
#
# Prints three figures, each as covered/total lines and per cent:
#   src/                  every line that llvm-cov counts
#   goal                  without the allocation and random-device failure
#                         paths (classes alloc and random), which tests/fault
#                         reaches instead
#   reachable by input    without every class of the table (also system
#                         failures no input can cause, and dead code)
# With --terse, one line of six numbers instead: covered and total of each.
# With --src, the text of the sources (for the table's regions and the listing)
# is read from DIR instead of src/: a copy of src/ as it was built, when src/
# may change before the measuring ends.
# UNCOVERED, when given, receives every line that ran zero times, as
# "file:line: [class] text", the class empty for code an input can reach.
# Fails when a row of the table matches no code.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
table="$root/scripts/coverage-exclusions.txt"

usage() {
  echo "usage: $0 [--terse] [--src DIR] LCOV [UNCOVERED]" >&2
  exit 2
}
terse=0
text="$root/src"
while [ $# -gt 0 ]; do
  case "$1" in
  --terse) terse=1 ;;
  --src)
    if [ $# -lt 2 ] || [ ! -d "$2" ]; then usage; fi
    text="$(cd "$2" && pwd)"
    shift
    ;;
  *) break ;;
  esac
  shift
done
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
lcov="$1"
uncovered="${2:-/dev/null}"

awk -v src="$root/src/" -v text_dir="$text/" -v terse="$terse" -v uncovered="$uncovered" '
  function braces(text, ch,    copy) {
    copy = text
    return gsub(ch, "", copy)
  }
  function load(file,    n, line) {
    if (file in lines) return
    n = 0
    while ((getline line < (text_dir file)) > 0) text[file, ++n] = line
    close(text_dir file)
    lines[file] = n
  }
  # Marks the lines of one table row with its class; returns how many regions
  # it matched.
  function exclude(class, file, func, block,    n, i, start, stop, j, depth, found) {
    load(file)
    n = lines[file]
    start = 0
    for (i = 1; i <= n; i++) {
      if (text[file, i] ~ ("^[^ #/].*[^A-Za-z0-9_]" func "\\(") && text[file, i] !~ /;[ \t]*$/) {
        start = i
        break
      }
    }
    if (start == 0) return 0
    for (stop = start; stop <= n && text[file, stop] != "}"; stop++) {}
    if (block == "") {
      for (i = start; i <= stop; i++) skip[file, i] = class
      return 1
    }
    found = 0
    for (i = start + 1; i < stop; i++) {
      if (text[file, i] !~ block) continue
      depth = braces(text[file, i], "{") - braces(text[file, i], "}")
      for (j = i + 1; j < stop && depth > 0; j++) {
        depth += braces(text[file, j], "{") - braces(text[file, j], "}")
        skip[file, j] = class
      }
      found++
    }
    return found
  }
  function figure(label, covered, total) {
    printf "%-46s %9s %8.2f%%\n", label, covered "/" total, total ? 100 * covered / total : 0
  }

  FILENAME != ARGV[ARGC - 1] {
    sub(/^[ \t]+/, "")
    if ($0 == "" || $0 ~ /^#/) next
    class = $1; file = $2; func = $3
    block = $0
    for (k = 1; k <= 3; k++) sub(/^[^ \t]+[ \t]+/, "", block)
    if (NF == 3) block = ""
    if (exclude(class, file, func, block) == 0) {
      printf "coverage-lines: no code matches the row: %s\n", $0 > "/dev/stderr"
      stale = 1
    }
    next
  }
  /^SF:/ {
    file = substr($0, 4)
    keep = index(file, src) == 1
    file = substr(file, length(src) + 1)
    next
  }
  /^DA:/ && keep {
    split(substr($0, 4), da, ",")
    line = da[1] + 0
    ran = da[2] > 0
    class = ((file, line) in skip) ? skip[file, line] : ""
    all_total++; all_covered += ran
    if (class != "alloc" && class != "random") { goal_total++; goal_covered += ran }
    if (class == "") { reach_total++; reach_covered += ran }
    if (!ran) {
      load(file)
      printf "src/%s:%d: [%s] %s\n", file, line, class, text[file, line] > uncovered
    }
  }
  END {
    if (stale) exit 1
    if (terse) {
      print all_covered + 0, all_total + 0, goal_covered + 0, goal_total + 0, reach_covered + 0, reach_total + 0
      exit 0
    }
    figure("lines of src/", all_covered, all_total)
    figure("  less allocation and random-device failures", goal_covered, goal_total)
    figure("  less every path no input can reach", reach_covered, reach_total)
  }' "$table" "$lcov"

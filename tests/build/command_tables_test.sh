#!/usr/bin/env bash
# The tables of the commands are tied to COMMAND_USAGE (src/commands.h) at
# compile time: src/commands.cpp and fuzz/targets/grammar_mutator.cpp, each
# compiled as this build compiles it (compile_commands.json) from a copy of
# src/ and fuzz/targets/, compile as they are, and fail to compile, with the
# check's own words, where one edit of the copy breaks the tie: a row left
# out of the mutator's argument classes, two of its rows swapped, a class
# left out of a row, a command added to COMMAND_USAGE alone, a row left out
# of COMMAND_USAGE, a row left out of the handlers' table, a row left out of
# the mutator's relations, and a relation that defines at a place that names
# nothing.
# Usage: tests/build/command_tables_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
need python3
build="$(cd "$1" && pwd)"
root="$(cd "$zev_root" && pwd -P)"
[ -f "$build/compile_commands.json" ] || skip "the build has no compile_commands.json"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-tables-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# compile_command SOURCE: this build's command for SOURCE (its first entry),
# as arguments one a line, with the object output dropped and the tree's
# src/ and fuzz/targets/ taken from the copy.
compile_command() {
  python3 - "$build/compile_commands.json" "$root" "$1" "$tmp/tree" <<'PY'
import json, shlex, sys
database, root, source, copy = sys.argv[1:]
for entry in json.load(open(database)):
    if entry["file"] == f"{root}/{source}":
        args = entry.get("arguments") or shlex.split(entry["command"])
        break
else:
    sys.exit(f"no compile command for {source}")
out = []
skip = False
for arg in args:
    if skip:
        skip = False
        continue
    if arg == "-o":
        skip = True
        continue
    for part in ("src", "fuzz/targets"):
        arg = arg.replace(f"{root}/{part}", f"{copy}/{part}")
    out.append(arg)
print("\n".join(out + ["-fsyntax-only"]))
PY
}

fresh_copy() {
  rm -rf "$tmp/tree"
  mkdir -p "$tmp/tree/fuzz"
  cp -R "$root/src" "$tmp/tree/src"
  cp -R "$root/fuzz/targets" "$tmp/tree/fuzz/targets"
}

# compiles SOURCE from the copy; the status is the compiler's, its messages
# in $tmp/log.
compile() {
  local -a command
  mapfile -t command < <(compile_command "$1")
  [ ${#command[@]} -gt 1 ] || fail_now "no compile command for $1"
  (cd "$build" && "${command[@]}") >"$tmp/log" 2>&1
}

# edit_copy FILE PYTHON: applies the Python statements, which change the
# string `text`, to FILE of the copy; a statement that changes nothing fails
# the test.
edit_copy() {
  python3 - "$tmp/tree/$1" "$2" <<'PY' || fail_now "the edit of $1 changed nothing"
import sys
path, statements = sys.argv[1:]
text = before = open(path).read()
exec(statements)
if text == before:
    sys.exit(1)
open(path, "w").write(text)
PY
}

MUTATOR=fuzz/targets/grammar_mutator.cpp
HANDLERS=src/commands.cpp
CLASSES_CHECK="ARGUMENT_CLASSES has a row for every command of COMMAND_USAGE"
RELATIONS_CHECK="RELATIONS has a row for every command of COMMAND_USAGE"

fresh_copy
for source in "$MUTATOR" "$HANDLERS"; do
  compile "$source" || fail_now "$source does not compile as it is: $(head -n 5 "$tmp/log")"
done

# label|file edited|its edit|source compiled|what the compiler must say
cases=(
  "a row left out of the argument classes|$MUTATOR|text = text.replace('    {\"delete\", {WordClass::user}},\n', '')|$MUTATOR|$CLASSES_CHECK"
  "two rows of the argument classes swapped|$MUTATOR|text = text.replace('    {\"save\", {}},\n    {\"clear\", {}},\n', '    {\"clear\", {}},\n    {\"save\", {}},\n')|$MUTATOR|$CLASSES_CHECK"
  "a class left out of a row|$MUTATOR|text = text.replace('{\"add\", {WordClass::user, WordClass::password}}', '{\"add\", {WordClass::user}}')|$MUTATOR|$CLASSES_CHECK"
  "a command in COMMAND_USAGE alone|src/commands.h|text = text.replace('    {\"help\", 1},\n', '    {\"help\", 1},\n    {\"rename\", 2},\n')|$MUTATOR|$CLASSES_CHECK"
  "a row left out of COMMAND_USAGE|src/commands.h|text = text.replace('    {\"list\", 0},\n', '')|$HANDLERS|AVAILABLE_COMMANDS"
  "a row left out of the handlers' table|$HANDLERS|text = text.replace('    {\"list\", list_command, \"list ZEV entries\", 0},\n', '')|$HANDLERS|AVAILABLE_COMMANDS"
  "a row left out of the relations|$MUTATOR|text = text.replace('    {\"delete\", {}, {}, Held::kept},\n', '')|$MUTATOR|$RELATIONS_CHECK"
  "a relation that defines at a place naming nothing|$MUTATOR|text = text.replace('{\"help\", {}, {}, Held::kept}', '{\"help\", {true, false}, {}, Held::kept}')|$MUTATOR|$RELATIONS_CHECK"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r label file statements source message <<<"$entry"
  fresh_copy
  edit_copy "$file" "$statements"
  if compile "$source"; then
    fail "$label: $source still compiles"
  elif ! grep -q -F -- "$message" "$tmp/log"; then
    fail "$label: $source fails, but not with '$message': $(grep -m 3 'error' "$tmp/log")"
  fi
done
finish "${#cases[@]} broken ties between the command tables fail to compile"

#!/usr/bin/env bash
# The ClusterFuzzLite workflows of .github/workflows, checked by a schema
# validator of GitHub workflows (npm's @action-validator/cli) and against the
# project's OSS-Fuzz description:
#   - every workflow file is valid, and a copy with one key misspelt is
#     rejected (so the validator does look at them);
#   - each ClusterFuzzLite task runs on its trigger: code-change fuzzing on
#     pull requests, batch fuzzing, pruning and coverage on a schedule;
#   - the actions are google/clusterfuzzlite's build_fuzzers and run_fuzzers
#     at v1, building for project.yaml's language, with its sanitizers (and
#     coverage for the coverage task, built and run with it).
#   - the coverage task does not wait for pruning (no `needs:` of a job that
#     prunes): a failed or skipped pruning must not cost the day's report.
# Usage: tests/ossfuzz/cflite_workflows_test.sh TOOLS_DIR
# The validator is installed into TOOLS_DIR with npm when it is not there
# yet. Exits 77 (skipped), saying why, when npm is not installed or cannot
# install the validator (no registry in reach, say).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
tools="$1"
version=0.6.0
validator="$tools/node_modules/.bin/action-validator"

install_validator() {
  # The tool has no --version; its package file says which one is there.
  [ -x "$validator" ] && grep -q "\"version\": \"$version\"" \
    "$tools/node_modules/@action-validator/cli/package.json" 2>/dev/null && return
  command -v npm >/dev/null 2>&1 ||
    skip "npm is not installed (apt-get install npm), so neither is @action-validator/cli"
  mkdir -p "$tools"
  npm install --prefix "$tools" --no-audit --no-fund --loglevel=error \
    "@action-validator/cli@$version" >"$tools/npm.log" 2>&1 || {
    tail -n 20 "$tools/npm.log"
    skip "npm could not install @action-validator/cli@$version (its log above)"
  }
  [ -x "$validator" ] || skip "npm installed @action-validator/cli@$version without $validator"
}
install_validator


tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-workflows-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

mapfile -t workflows < <(find "$root/.github/workflows" -maxdepth 1 -name '*.yml' | sort)
[ ${#workflows[@]} -gt 0 ] || fail "no workflow in .github/workflows"
for workflow in "${workflows[@]}"; do
  name="$(basename "$workflow")"
  "$validator" "$workflow" >"$tmp/$name.log" 2>&1 ||
    fail "$name is not a valid workflow: $(grep -m 3 -E '"(detail|title)"' "$tmp/$name.log" | tr -s ' ')"
  sed '0,/^\( *\)steps:/s//\1stepz:/' "$workflow" >"$tmp/$name"
  if cmp -s "$workflow" "$tmp/$name"; then
    fail "$name has no steps to misspell"
  elif "$validator" "$tmp/$name" >/dev/null 2>&1; then
    fail "the validator took $name with 'steps' misspelt"
  fi
done

# The value of a top-level KEY of project.yaml, or its list items.
project="$root/.clusterfuzzlite/project.yaml"
scalar() { sed -n "s/^$1: *\"\{0,1\}\([^\"]*\)\"\{0,1\} *$/\1/p" "$project"; }
items() { awk -v key="$1:" '$1 == key { on = 1; next } /^[^ #-]/ { on = 0 } on && $1 == "-" { print $2 }' "$project"; }
language="$(scalar language)"
mapfile -t sanitizers < <(items sanitizers)
[ -n "$language" ] || fail "project.yaml names no language"
[ ${#sanitizers[@]} -gt 0 ] || fail "project.yaml names no sanitizers"

# Each task: the mode run_fuzzers is given and the event that starts it.
tasks=("code-change|pull_request" "batch|schedule" "prune|schedule" "coverage|schedule")
for task in "${tasks[@]}"; do
  mode="${task%%|*}" event="${task#*|}"
  mapfile -t files < <(grep -l -E "^ +mode: '?$mode'?\$" "${workflows[@]}" || true)
  if [ ${#files[@]} -eq 0 ]; then
    fail "no workflow runs the fuzzers in $mode mode"
    continue
  fi
  for file in "${files[@]}"; do
    # The events are the keys under the top-level 'on:'.
    awk '/^on:/ { on = 1; next } /^[^ ]/ { on = 0 } on && /^  [a-z_]+:/ { sub(":.*", ""); print $1 }' \
      "$file" | grep -q -x "$event" ||
      fail "$(basename "$file") runs $mode mode without being started by $event"
  done
done

# The actions and what they are given.
while IFS= read -r line; do
  action="$(sed -n 's/^ *\(- \)\{0,1\}uses: *//p' <<<"${line#*:}")"
  case "$action" in
  google/clusterfuzzlite/actions/build_fuzzers@v1 | google/clusterfuzzlite/actions/run_fuzzers@v1) ;;
  *) fail "${line%%:*}: an action other than ClusterFuzzLite's at v1: $action" ;;
  esac
done < <(grep -H -E '^ +(- )?uses:' "${workflows[@]}" | sed "s|^$root/||")
while IFS= read -r line; do
  value="${line##*language: }"
  [ "$value" = "$language" ] || fail "${line%%:*} builds for $value, project.yaml says $language"
done < <(grep -H -E '^ +language:' "${workflows[@]}" | sed "s|^$root/||")
while IFS= read -r line; do
  value="${line##*- }"
  [[ " ${sanitizers[*]} " == *" $value "* ]] ||
    fail "${line%%:*}: sanitizer $value is not among project.yaml's (${sanitizers[*]})"
done < <(awk '/sanitizer:$/ { list = 1; next } list && /^ +- / { print FILENAME ": " $0; next } { list = 0 }' \
  "${workflows[@]}" | sed "s|^$root/||")
# The coverage task waits for no pruning: no job names a job that prunes in
# its needs.
for file in "${workflows[@]}"; do
  python3 - "$file" <<'PY' || fail "$(basename "$file"): a job waits for pruning (needs: a prune job)"
import re, sys
# The jobs of the workflow: each job's lines, by its name at two blanks.
jobs, name = {}, None
on = False
for line in open(sys.argv[1]).read().split("\n"):
    if line.startswith("jobs:"):
        on = True
        continue
    if on and re.match(r"^\S", line):
        on = False
    if not on:
        continue
    match = re.match(r"^  ([A-Za-z0-9_-]+):\s*$", line)
    if match:
        name = match[1]
        jobs[name] = []
    elif name:
        jobs[name].append(line)
prunes = {job for job, lines in jobs.items()
          if any(re.match(r"^\s+mode:\s*'?prune'?\s*$", l) for l in lines)}
for job, lines in jobs.items():
    text = "\n".join(lines)
    needs = re.findall(r"^    needs:\s*(.*)$", text, re.M)
    named = set()
    for value in needs:
        named |= set(re.findall(r"[A-Za-z0-9_-]+", value))
    # A needs: list on the lines after the key.
    block = re.search(r"^    needs:\s*\n((?:      - .*\n?)+)", text, re.M)
    if block:
        named |= set(re.findall(r"- *([A-Za-z0-9_-]+)", block[1]))
    if named & prunes:
        print(f"{job} needs {sorted(named & prunes)}")
        sys.exit(1)
PY
done

# The coverage task needs a coverage build: every job that runs in coverage
# mode builds and runs with the coverage sanitizer.
for file in "${workflows[@]}"; do
  grep -q -E "^ +mode: '?coverage'?\$" "$file" || continue
  count="$(grep -c -E "^ +sanitizer: '?coverage'?\$" "$file" || true)"
  [ "$count" -eq 2 ] ||
    fail "$(basename "$file"): the coverage task must build and run with sanitizer coverage ($count of 2)"
done

finish "${#workflows[@]} ClusterFuzzLite workflows valid (action-validator $version);" \
  "code-change on pull requests, batch, prune and coverage on a schedule, coverage waiting" \
  "for no pruning; $language," \
  "sanitizers ${sanitizers[*]}"

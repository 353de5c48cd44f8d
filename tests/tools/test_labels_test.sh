#!/usr/bin/env bash
# The suite's labels: every test of the build carries exactly one of quick
# (the unit and session tests, `ctest --preset quick`) and infra (the
# infrastructure), each label has tests, and the infrastructure is labelled
# infra: the OSS-Fuzz builds and runners (ossfuzz.*), the one-root boxes
# (one_root.*), the tests of the build (build.*: the builds with no preset,
# the Debian package, the areas, the command tables), the confinement
# (fuzz.confinement) and the planted bugs' builds (bugs.check_of_the_day).
# Usage: tests/tools/test_labels_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
need ctest python3
build="$1"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-labels-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

ctest --test-dir "$build" -N --show-only=json-v1 >"$tmp/tests.json" 2>"$tmp/err" ||
  fail_now "ctest could not list the tests: $(head -n 5 "$tmp/err")"
python3 - "$tmp/tests.json" <<'PY' || fail "the labels are not as they should be (above)"
import json, re, sys
tests = json.load(open(sys.argv[1]))["tests"]
infra = re.compile(r"^(ossfuzz\.|one_root\.|build\.|fuzz\.confinement$|bugs\.check_of_the_day$)")
counts = {"quick": 0, "infra": 0}
bad = []
for test in tests:
    labels = []
    for prop in test.get("properties", []):
        if prop["name"] == "LABELS":
            labels = prop["value"]
    kinds = [label for label in labels if label in counts]
    if len(kinds) != 1:
        bad.append(f"{test['name']}: labels {labels}")
        continue
    counts[kinds[0]] += 1
    if infra.match(test["name"]) and kinds[0] != "infra":
        bad.append(f"{test['name']}: infrastructure labelled {kinds[0]}")
for label, count in counts.items():
    if count == 0:
        bad.append(f"no test labelled {label}")
for line in bad[:20]:
    print("  " + line)
if bad:
    sys.exit(1)
print(f"{len(tests)} tests: {counts['quick']} quick, {counts['infra']} infra")
PY
finish

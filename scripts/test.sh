#!/usr/bin/env bash
# Builds everything with ASan and UBSan (preset test, warnings as errors) and
# runs every test, or those that the ctest options given choose.
#
# Usage: scripts/test.sh [CTEST-OPTION...]
#   bash scripts/test.sh               every test
#   bash scripts/test.sh -L quick      every test but the infrastructure's
#                                      (seconds; as ctest --preset quick)
#   bash scripts/test.sh -L infra      the OSS-Fuzz builds and runners, the
#                                      one-root boxes, the tests of the build
#                                      (build.*: the builds with no preset,
#                                      the Debian package, ...), the
#                                      confinement and the planted bugs
#   bash scripts/test.sh -R '^save\.'  one area of tests/, whole
#   bash scripts/test.sh -R one_root   the tests whose names match
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh build tests
# Without npm (see scripts/packages.txt) the workflows' test is skipped.
if ! command -v npm >/dev/null 2>&1; then
  scripts/deps.sh npm || echo "zev: no npm, so ossfuzz.workflows will be skipped" >&2
fi
cmake --preset test >/dev/null
cmake --build --preset test -j"$(nproc)"
ctest --preset test -j"$(nproc)" "$@"

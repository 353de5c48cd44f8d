#!/usr/bin/env bash
# Builds everything with ASan and UBSan (preset test, warnings as errors) and
# runs every test, or those that the ctest options given choose.
#
# Usage: scripts/test.sh [CTEST-OPTION...]
#   bash scripts/test.sh               every test
#   bash scripts/test.sh -L quick      every test but the infrastructure's
#                                      (seconds; as ctest --preset quick)
#   bash scripts/test.sh -L infra      the OSS-Fuzz builds and runners, the
#                                      one-root boxes, the plain build, the
#                                      confinement and the planted bugs
#   bash scripts/test.sh -R one_root   the tests whose names match
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# AFL++, the LLVM tools of clang's release, zip, unzip and Python: the tests
# of the OSS-Fuzz build under the runner; matplotlib and SciPy: the test of
# the time-to-bug report; clang-format of clang's release: the test of the
# sources' layout.
scripts/deps.sh libssl-dev libbenchmark-dev bubblewrap afl++ "llvm-$(zev_llvm_version)" zip unzip \
  python3 python3-matplotlib python3-scipy "clang-format-$(zev_llvm_version)"
# npm installs the workflows' validator; without it (where Debian's npm cannot
# go beside the Node.js already installed, say) that test is skipped, saying so.
if ! command -v npm >/dev/null 2>&1; then
  scripts/deps.sh npm || echo "zev: no npm, so ossfuzz.workflows will be skipped" >&2
fi
cmake --preset test >/dev/null
cmake --build --preset test -j"$(nproc)"
ctest --preset test -j"$(nproc)" "$@"

#!/usr/bin/env bash
# Builds everything with ASan and UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

# afl++ and llvm for the tests of the OSS-Fuzz build under the runner's
# engines and coverage.
scripts/deps.sh libssl-dev libbenchmark-dev bubblewrap afl++ "llvm-$(clang++ -dumpversion 2>/dev/null | cut -d. -f1 || echo 14)" zip unzip
cmake --preset test -DZEV_WERROR=ON >/dev/null
cmake --build build/test -j"$(nproc)"
ctest --test-dir build/test --output-on-failure -j"$(nproc)"

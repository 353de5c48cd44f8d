#!/usr/bin/env bash
# Builds everything with ASan and UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# AFL++, the LLVM tools of clang's release, zip, unzip and Python: the tests
# of the OSS-Fuzz build under the runner; matplotlib and SciPy: the test of
# the time-to-bug report.
scripts/deps.sh libssl-dev libbenchmark-dev bubblewrap afl++ "llvm-$(zev_llvm_version)" zip unzip \
  python3 python3-matplotlib python3-scipy
cmake --preset test -DZEV_WERROR=ON >/dev/null
cmake --build build/test -j"$(nproc)"
ctest --test-dir build/test --output-on-failure -j"$(nproc)"

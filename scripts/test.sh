#!/usr/bin/env bash
# Builds everything with ASan and UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

# AFL++, the LLVM tools of clang 14 (the release libclang-rt-14-dev belongs
# to), zip and unzip: the tests of the OSS-Fuzz build under the runner.
scripts/deps.sh libssl-dev libbenchmark-dev bubblewrap afl++ llvm-14 zip unzip
cmake --preset test -DZEV_WERROR=ON >/dev/null
cmake --build build/test -j"$(nproc)"
ctest --test-dir build/test --output-on-failure -j"$(nproc)"

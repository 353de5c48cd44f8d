#!/usr/bin/env bash
# Builds everything with ASan and UBSan and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh libssl-dev libbenchmark-dev bubblewrap
cmake --preset test -DZEV_WERROR=ON >/dev/null
cmake --build build/test -j"$(nproc)"
ctest --test-dir build/test --output-on-failure -j"$(nproc)"

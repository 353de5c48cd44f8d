#!/usr/bin/env bash
# Fuzzes the entry with AFL++ for a bounded time and plots its progress.
#
# Usage: scripts/afl.sh [--grammar] [SECONDS]      (default 300)
#
# The lab's AFL++ run (scripts/lab.py afl, whose configurations are written in
# scripts/zevlab/configs.py): zevfuzz built with afl-clang-fast++
# -fsanitize=fuzzer (AFL++'s libFuzzer driver, with ASan and UBSan; preset
# afl) in build/afl, afl-fuzz on one core from fuzz/corpus with
# fuzz/zevfuzz.dict (configuration aflpp_dict). With --grammar, afl-fuzz
# mutates with zevfuzz_grammar's mutator alone (aflpp_grammar): the library
# fuzz/targets/afl_grammar_mutator.cpp makes of it (preset plain, in
# build/plain), loaded through AFL_CUSTOM_MUTATOR_LIBRARY with
# AFL_CUSTOM_MUTATOR_ONLY=1, as zevfuzz_grammar's own mutations replace
# libFuzzer's. `scripts/lab.py afl --dry-run [--grammar]` prints the
# command and its environment.
#
# Each run gets a fresh run directory scratch/afl-<time>/:
#   work/      the directory the target starts in
#   findings/  afl-fuzz's output: queue, crashes, hangs, fuzzer_stats
#   plots/     afl-plot's index.html and PNG pictures of coverage over time
#   afl.log    afl-fuzz's own output when not on a terminal
# The fuzzer runs under fuzz/confine.sh, so with bubblewrap nothing outside the
# run directory can be written.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh build python afl afl-plot
exec /usr/bin/python3 scripts/lab.py afl "$@"

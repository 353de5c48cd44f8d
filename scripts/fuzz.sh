#!/usr/bin/env bash
# Builds the fuzz target with ASan, UBSan and libFuzzer and fuzzes it for a
# bounded time on every core, from the seed corpus with the dictionary, with
# a progress line every few seconds, then prints a summary and writes the
# run's report. Installs what it needs first (scripts/packages.txt: build,
# python, plots, and bubblewrap where it can) and runs the lab's main job.
#
# Usage: scripts/fuzz.sh [TARGET] [SECONDS [JOBS]] [-- LIBFUZZER-FLAG...]
#        (or ZEV_FUZZ_SECONDS / ZEV_FUZZ_JOBS; defaults 300 and the core count)
# TARGET is zevfuzz (the default), zevfuzz_grammar or zevfuzz_store; each is
# fuzzed from its own seeds with its own options (fuzz/TARGET.options).
#
# Each run gets a fresh results folder scratch/fuzz-<time>/ (fuzz-<time>-2/
# and so on for another run started in the same second; docs/results.md):
#   corpus/      the run's corpus: the merged set of the seeds and every input
#                the jobs wrote (the seeds are read, never written)
#   artifacts/   crash-*, leak-*, timeout-*, oom- inputs
#   fuzz-J.log   libFuzzer's output of job J
#   run.json, samples.csv, status.csv, exchange.csv, findings.csv,
#   report.html, figures/
# The target starts in an empty directory in /dev/shm where it can be
# (removed at the end), else scratch/fuzz-<time>/work/, confined by
# fuzz/confine.sh: with bubblewrap the whole file system is read-only but for
# that directory, its job's folder, the artifacts folder and a private /tmp.
#
# Each job is one libFuzzer process for the whole time, over a folder of its
# own (jobs/J/, removed at the end). Every ten seconds or so the exchange
# merges what the jobs wrote into corpus/ and copies only the inputs that add
# coverage into the other jobs' folders (scripts/zevlab/exchange.py), so that
# the jobs' cost stays the same however long the run. The progress line
# shows the time, the executions per second over all jobs (the inputs each
# job's workspace put back, counted in a page it shares:
# src/execution_count.h), the widest job's coverage from libFuzzer's last
# status line (with its age when older than the interval), the corpus folder
# and the findings. A checkout at a path the shell would
# split is given to the fuzzer through links with plain names in /tmp. A run
# that executed no input is the fuzzer's failure: it says so, shows the end
# of the logs and exits with 1, with no summary; the status is 1 too when
# anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

scripts/deps.sh build python plots
# Confinement is worth having but not required: without bubblewrap the run goes
# on in the scratch directory, and fuzz/confine.sh says so.
scripts/deps.sh confine 2>/dev/null || true
exec /usr/bin/python3 scripts/lab.py fuzz "$@"

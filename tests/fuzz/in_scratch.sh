#!/usr/bin/env bash
# Runs a command confined in a fresh scratch layout that is removed afterwards.
# Usage: tests/fuzz/in_scratch.sh COMMAND [ARG...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zev-scratch-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
"$root/fuzz/layout.sh" "$scratch"
status=0
"$root/fuzz/confine.sh" "$scratch" -- "$@" || status=$?
exit "$status"

#!/usr/bin/env bash
# The seeds of zevfuzz_store are what fuzz/targets/store_seeds.sh writes: one
# per fixture of tests/stores, byte for byte behind its mode byte, and the
# script's own cases. A fixture added without its seed fails here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-store-seeds-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
"$root/fuzz/targets/store_seeds.sh" "$tmp"
if ! diff -r "$root/fuzz/corpus_store" "$tmp" >"$tmp.diff" 2>&1; then
  head -n 20 "$tmp.diff"
  rm -f "$tmp.diff"
  fail_now "fuzz/corpus_store differs from what fuzz/targets/store_seeds.sh writes (above)"
fi
rm -f "$tmp.diff"
for fixture in "$root"/tests/stores/*.zev; do
  seed="$root/fuzz/corpus_store/fixture_$(basename "$fixture" .zev)"
  if ! cmp -s <(tail -c +2 "$seed") "$fixture" || [ "$(head -c 1 "$seed")" != R ]; then
    fail_now "$seed is not 'R' and $fixture"
  fi
done
echo "fuzz/corpus_store: $(find "$root/fuzz/corpus_store" -type f | wc -l) seeds, as written"

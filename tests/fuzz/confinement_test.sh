#!/usr/bin/env bash
# Inputs that save outside the scratch directory (an absolute path, a path up
# out of it) or over a fixture must fail inside the confinement and leave
# nothing behind.
# Usage: tests/fuzz/confinement_test.sh ZEVFUZZ
# Exits 77 (skipped) when bubblewrap cannot run here.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
zevfuzz="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

if ! command -v bwrap >/dev/null 2>&1; then
  echo "SKIP: bubblewrap (bwrap) is not installed"
  exit 77
fi
if ! bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp true 2>/dev/null; then
  echo "SKIP: bwrap is installed but cannot set up a sandbox here (no user namespaces?)"
  exit 77
fi

# Not under /tmp: inside the confinement that is a private tmpfs, where a
# write up out of the scratch directory would succeed and vanish unseen.
parent="$(mktemp -d "$(pwd -P)/zev-confine-XXXXXX")"
trap 'rm -rf "$parent"' EXIT
scratch="$parent/scratch"
"$root/fuzz/layout.sh" "$scratch"

# Places that are writable from outside: the tree this test runs from and the
# system's spare temporary directory.
tag="zev-escape-$$-$RANDOM"
targets=("$(pwd -P)/$tag.zev")
[ -d /var/tmp ] && [ -w /var/tmp ] && targets+=("/var/tmp/$tag.zev")

failures=0
check() { # label, script, path that must not exist afterwards (or "")
  local label="$1" script="$2" path="$3" out saves
  printf '%s' "$script" >"$scratch/input-$label"
  out="$("$root/fuzz/confine.sh" "$scratch" -- "$zevfuzz" "input-$label" 2>&1)" || {
    echo "FAIL [$label]: the target did not run cleanly:"
    printf '%s\n' "$out" | tail -n 20
    failures=$((failures + 1))
    return
  }
  # libFuzzer may run an input twice (again to look for a leak), so every
  # save it shows must have failed, and there must be one.
  saves="$(printf '%s\n' "$out" | grep -a -c "<< 'save' -- failure (error code 13) !" || true)"
  if [ "$saves" -eq 0 ] || printf '%s\n' "$out" | grep -a -q "<< 'save' -- success."; then
    echo "FAIL [$label]: expected the save to fail with code 13; output:"
    printf '%s\n' "$out" | grep -a -E "^ZEV|<<" | tail -n 10
    failures=$((failures + 1))
  fi
  if [ -n "$path" ] && [ -e "$path" ]; then
    echo "FAIL [$label]: $path was written outside the confinement"
    rm -f "$path"
    failures=$((failures + 1))
  fi
}

for target in "${targets[@]}"; do
  check "absolute-${target//\//_}" "init $target Zq9wRt7
save
clear
" "$target"
done
check "relative-up" "init ../$tag-up.zev Zq9wRt7
save
clear
" "$parent/$tag-up.zev"
check "fixture" "init good.zev Zq9wRt7
save
clear
" ""
if ! cmp -s "$root/tests/stores/good.zev" "$scratch/good.zev"; then
  echo "FAIL [fixture]: the fixture good.zev was overwritten"
  failures=$((failures + 1))
fi

# The same kind of save inside the scratch directory must work, or the checks
# above prove nothing.
check_inside="$(printf 'init inside.zev Zq9wRt7\nsave\n' >"$scratch/input-inside" &&
  "$root/fuzz/confine.sh" "$scratch" -- "$zevfuzz" input-inside 2>&1)"
if ! printf '%s\n' "$check_inside" | grep -a -q "<< 'save' -- success." || [ ! -s "$scratch/inside.zev" ]; then
  echo "FAIL [inside]: a save inside the scratch directory did not work"
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures confinement check(s) failed"
  exit 1
fi
echo "confinement holds: ${#targets[@]} absolute paths, a relative path up and a fixture refused"

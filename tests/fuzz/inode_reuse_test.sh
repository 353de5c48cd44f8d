#!/usr/bin/env bash
# The workspace falls back to /tmp when /dev/shm cannot hold it, and /tmp may
# be a disk file system that gives a freed inode number to the next file it
# makes (ext4 does). An input that replaces the directory's store twice then
# finds the store's own number again for its second file; the next input must
# still find the store as the workspace made it, with the users of the
# fixture.
#
# The target runs in bubblewrap with the root read-only, a read-only tmpfs on
# /dev/shm and, as its /tmp, a directory beside the build tree.
#
# Usage: tests/fuzz/inode_reuse_test.sh ZEVFUZZ
# Exits 77 (skipped) when bubblewrap cannot run here, or when the build tree's
# file system does not give freed inode numbers again (tmpfs, for one), where
# the case cannot arise.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
password="$(zev_fixture_password)"
zevfuzz="$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")"

need_confinement "and the target runs only confined"
bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /dev/shm --remount-ro /dev/shm true \
  2>/dev/null || skip "bubblewrap cannot remount a tmpfs read-only here"

scratch="$(mktemp -d "$(pwd -P)/zev-inode-reuse-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tmp" "$scratch/in"

# The same replacing twice, by hand: whether the file system gives the
# replaced file's number to the second new file. Other processes making
# files on the same disk can take the number first, so it is tried a few
# times.
probe="$scratch/tmp/probe"
mkdir "$probe"
reused=0
for ((try = 0; try < 20 && !reused; try++)); do
  echo made >"$probe/store"
  made="$(stat -c %i "$probe/store")"
  for name in first second; do
    echo "$name" >"$probe/new" && mv -f "$probe/new" "$probe/store"
  done
  [ "$(stat -c %i "$probe/store")" != "$made" ] || reused=1
  rm -f "$probe/store"
done
[ "$reused" -eq 1 ] || skip "$(stat -f -c %T "$scratch") here gives no freed inode number again"
rm -rf "$probe"

printf 'init /dir/good.zev %s\nadd zzza Qw3rtyZ1\nsave\ninit /dir/good.zev %s\nadd zzzb Qw3rtyZ1\nsave\n' \
  "$password" "$password" >"$scratch/in/replace"
printf 'open /dir/good.zev %s\nlist\n' "$password" >"$scratch/in/open"

# label, then what goes before the target inside the box
check() {
  local label="$1" out
  shift
  out="$scratch/$label.out"
  # libFuzzer runs the inputs given by name one after another in one process.
  bwrap --ro-bind / / --dev /dev --proc /proc --remount-ro /proc \
    --tmpfs /dev/shm --remount-ro /dev/shm --bind "$scratch/tmp" /tmp \
    --ro-bind "$(dirname "$zevfuzz")" "$(dirname "$zevfuzz")" \
    --ro-bind "$scratch/in" "$scratch/in" --chdir "$scratch/in" \
    --unshare-pid --unshare-net --unshare-ipc --unshare-uts --unshare-cgroup-try \
    --unshare-user-try --cap-drop ALL --new-session --die-with-parent -- \
    "$@" "$zevfuzz" replace open >"$out" 2>&1 || fail "[$label]: the target failed: $(tail -n 5 "$out")"
  if grep -q -F "'save' -- failure" "$out" ||
    [ "$(grep -c -F "<< 'save' -- success." "$out")" -lt 2 ]; then
    fail "[$label]: the first input did not save twice"
  fi
  grep -q -F "zevfuzz-" <(find "$scratch/tmp" -maxdepth 1) &&
    fail "[$label]: the workspace was left behind"
  # What the second input lists: the fixture's users, and none of the first's.
  local listed
  listed="$(sed -n "/Command: 'open'/,\$p" "$out")"
  for user in admin guest carol; do
    grep -q "$user" <<<"$listed" || fail "[$label]: the next input does not find $user"
  done
  grep -q "zzzb" <<<"$listed" && fail "[$label]: the next input finds the first one's store"
  return 0
}

check inotify
[ "$failures" -eq 0 ] || tail -n 20 "$scratch"/*.out
finish "a store replaced twice on a disk file system is put back before the next input"

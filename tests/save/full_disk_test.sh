#!/usr/bin/env bash
# A save that the disk has no room for leaves the store file as it was, on a
# small ext4 image and on a full tmpfs, and the same session saves once room
# is made. Runs as root in a mount namespace of its own, in a scratch
# directory; every name is inside those file systems.
# Usage: tests/save/full_disk_test.sh ZEV
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
zev="$1"

[ "$(id -u)" -eq 0 ] || skip "mounting a file system needs root"
need mkfs.ext4 unshare
if [ "${ZEV_IN_NAMESPACE:-}" != 1 ]; then
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-full-XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  truncate -s 4M "$tmp/disk.img"
  mkfs.ext4 -q -b 1024 -m 0 "$tmp/disk.img" || skip "mkfs.ext4 failed"
  mkdir "$tmp/disk"
  status=0
  ZEV_IN_NAMESPACE=1 unshare --mount --propagation private -- \
    bash "${BASH_SOURCE[0]}" "$zev" "$tmp" || status=$?
  exit "$status"
fi
tmp="$2"

# users PREFIX COUNT: COUNT `add` lines of distinct users PREFIXaa, PREFIXab...
users() {
  awk -v prefix="$1" -v count="$2" 'BEGIN { for (i = 0; i < count; i++)
    printf "add %s%c%c Gu3stWord\n", prefix, 97 + int(i / 26), 97 + i % 26 }'
}
mount -o loop "$tmp/disk.img" "$tmp/disk" 2>/dev/null || skip "no loop device to mount the image"
cd "$tmp/disk"

# A store of 20 users, then the disk filled to within a block of its end.
{
  printf 'init s.zev S3cretKey\n'
  users usr 20
  printf 'save\nquit\n'
} | "$zev" >/dev/null
cp s.zev before.zev
dd if=/dev/zero of=fill bs=1k count="$(($(df -k --output=avail . | tail -n 1) - 1))" 2>/dev/null || true

# Sixty more users than there is room for.
more="$(users more 60)"
printf 'open s.zev S3cretKey\n%s\nsave\nclear\nquit\n' "$more" |
  "$zev" >"$tmp/out.txt" 2>"$tmp/err.txt" || fail "ext4: status $?"
grep -q "<< 'save' -- failure (error code 13) !$" "$tmp/out.txt" || fail "ext4: the save did not fail"
grep -q "No space left on device" "$tmp/err.txt" || fail "ext4: $(cat "$tmp/err.txt")"
cmp -s s.zev before.zev || fail "ext4: the store file changed ($(stat -c %s s.zev) bytes)"
[ "$(ls -A | sort | tr '\n' ' ')" = "before.zev fill lost+found s.zev " ] || fail "ext4: left $(ls -A)"

# On a full tmpfs a save that found no room touches nothing, so the same
# session saves once room is made.
# More than a page more, which is what tmpfs allocates by.
many="$(users many 150)"
mkdir "$tmp/small"
mount -t tmpfs -o size=64k zev-full "$tmp/small"
cd "$tmp/small"
cp "$tmp/disk/before.zev" s.zev
dd if=/dev/zero of=fill bs=4k count=64 2>/dev/null || true
mkfifo go
{
  printf 'open s.zev S3cretKey\n%s\nsave\n' "$many"
  cat go
  printf 'save\nquit\n'
} | "$zev" >"$tmp/small.out" 2>"$tmp/small.err" &
session=$!
# The room is made only once the first save has failed, however slowly a
# busy machine runs the session: its error goes to standard error at once,
# while the transcript waits in its buffer.
waited=0
while ! grep -q "No space left on device" "$tmp/small.err" && [ "$waited" -lt 1800 ]; do
  sleep 0.05
  waited=$((waited + 1))
done
grep -q "No space left on device" "$tmp/small.err" ||
  fail "tmpfs: the first save did not fail in 90 s: $(cat "$tmp/small.err")"
cmp -s s.zev "$tmp/disk/before.zev" || fail "tmpfs: the store file changed by the failed save"
rm -f fill
: >go
wait "$session" || fail "tmpfs: status $?"
[ "$(grep -c "<< 'save' -- failure (error code 13) !$" "$tmp/small.out")" -eq 1 ] ||
  fail "tmpfs: the first save did not fail: $(grep -a "<< 'save'" "$tmp/small.out")"
grep -q "<< 'save' -- success.$" "$tmp/small.out" ||
  fail "tmpfs: the second save: $(grep -a -A1 "ZEV error" "$tmp/small.out" | head -n 3)"
[ "$(grep -c -E '^[a-z]+:[0-9a-f]{8}:[0-9a-f]{32}$' s.zev)" -eq 171 ] || fail "tmpfs: $(wc -l <s.zev) lines saved"
cd /
umount "$tmp/small"
finish

#!/usr/bin/env bash
# Saves into directories whose attributes keep names: append-only (chattr +a)
# and immutable (chattr +i), on tmpfs and on an ext4 image. A replace there
# could name its new file but never rename it over the store nor remove it:
# it is refused before anything is named (EPERM, 13), as often as it is
# tried, the store file stays as it was, no copy of the store is left, and
# the session keeps its store. A first save of a new name into an
# append-only directory is made. Where the flags cannot be read (a preloaded
# shim refuses the ioctl) and a named temporary is left after all, the
# save's system error names it. Runs as root in a mount namespace of its
# own, in a scratch directory; every name is inside those file systems.
# Usage: tests/save/attributes_test.sh ZEV SAVE_SHIM
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
zev="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shim="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"

[ "$(id -u)" -eq 0 ] || skip "mounting a file system needs root"
need mkfs.ext4 unshare chattr
if [ "${ZEV_IN_NAMESPACE:-}" != 1 ]; then
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-attributes-XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  truncate -s 4M "$tmp/disk.img"
  mkfs.ext4 -q "$tmp/disk.img" || skip "mkfs.ext4 failed"
  status=0
  ZEV_IN_NAMESPACE=1 unshare --mount --propagation private -- \
    bash "${BASH_SOURCE[0]}" "$zev" "$shim" "$tmp" || status=$?
  exit "$status"
fi
tmp="$3"
mkdir "$tmp/ext4" "$tmp/tmpfs"
mount -o loop "$tmp/disk.img" "$tmp/ext4" 2>/dev/null || skip "no loop device to mount the image"
mount -t tmpfs -o size=1m zev-attributes "$tmp/tmpfs"
# Whatever a case leaves, the mounts go with the namespace; the flags go
# first, so that the scratch directory can be removed.
trap 'chattr -R -a -i "$tmp/ext4" "$tmp/tmpfs" 2>/dev/null || true' EXIT

refused="<< 'save' -- failure (error code 13) !"
saved="<< 'save' -- success."
# with_shim VARIABLE... -- COMMAND: COMMAND with the shim preloaded and set.
with_shim() {
  local settings=()
  while [ "$1" != -- ]; do
    settings+=("$1=1")
    shift
  done
  shift
  env LD_LIBRARY_PATH="$(dirname "$shim")" LD_PRELOAD="$(basename "$shim")" "${settings[@]}" "$@"
}

for fs in tmpfs ext4; do
  cd "$tmp/$fs"
  mkdir d
  printf 'init d/s.zev S3cretKey\nadd guest Gu3stWord\nsave\nquit\n' | "$zev" >/dev/null
  cp d/s.zev before.zev
  chattr +a d 2>/dev/null || {
    echo "SKIP: $fs here takes no chattr +a"
    continue
  }

  # Three saves over the store: each refused before anything is named.
  printf 'open d/s.zev S3cretKey\nadd carol Car0lWord\nsave\nsave\nsave\nlist\nclear\nquit\n' |
    "$zev" >out.txt 2>err.txt || fail "$fs +a: status $?"
  [ "$(grep -c -x -F "$refused" out.txt)" -eq 3 ] || fail "$fs +a: $(grep -a "<< 'save'" out.txt)"
  [ "$(grep -c -x -F "ZEV error! Could not open file 'd/s.zev' for writing!" out.txt)" -eq 3 ] ||
    fail "$fs +a: $(grep -a 'ZEV error' out.txt)"
  [ "$(grep -c -x 'd/s.zev: Operation not permitted' err.txt)" -eq 3 ] || fail "$fs +a: $(cat err.txt)"
  grep -q '^carol:' out.txt || fail "$fs +a: the session lost its store"
  cmp -s d/s.zev before.zev || fail "$fs +a: the store file changed"
  [ "$(ls -A d)" = s.zev ] || fail "$fs +a: left $(ls -A d | tr '\n' ' ')"

  # A first save of a new name is made, nameless until it is complete.
  printf 'init d/new.zev S3cretKey\nsave\nquit\n' | "$zev" >out.txt 2>err.txt
  grep -q -x -F "$saved" out.txt || fail "$fs +a, new name: $(cat err.txt)"
  grep -q '^admin:' d/new.zev || fail "$fs +a, new name: not made"

  # Without nameless files a new name would need a temporary named first,
  # which could not be renamed or removed: refused before it is named.
  printf 'init d/named.zev S3cretKey\nsave\nquit\n' |
    with_shim ZEV_SHIM_NO_TMPFILE -- "$zev" >out.txt 2>err.txt
  grep -q -x -F "$refused" out.txt || fail "$fs +a, named temporary: $(grep -a "<< 'save'" out.txt)"
  [ "$(ls -A d | tr '\n' ' ')" = "new.zev s.zev " ] || fail "$fs +a, named temporary: left $(ls -A d)"

  # Flags that cannot be read: the temporary is named and cannot be renamed
  # or removed, and the system error says where it is left.
  printf 'open d/s.zev S3cretKey\nsave\nclear\nquit\n' |
    with_shim ZEV_SHIM_NO_TMPFILE ZEV_SHIM_NO_FLAGS -- "$zev" >out.txt 2>err.txt
  grep -q -x -F "$refused" out.txt || fail "$fs +a, no flags: $(grep -a "<< 'save'" out.txt)"
  left="$(find "$PWD/d" -name '.zevsave-*')"
  [ -n "$left" ] && [ "$(cat err.txt)" = "d/s.zev: a copy is left as $left: Operation not permitted" ] ||
    fail "$fs +a, no flags: $(cat err.txt) (left: $left)"
  cmp -s d/s.zev before.zev || fail "$fs +a, no flags: the store file changed"
  chattr -a d
  rm -f "$left"

  # Immutable: nothing can be named at all.
  chattr +i d
  printf 'open d/s.zev S3cretKey\nsave\nclear\ninit d/other.zev S3cretKey\nsave\nclear\nquit\n' |
    "$zev" >out.txt 2>err.txt
  [ "$(grep -c -x -F "$refused" out.txt)" -eq 2 ] || fail "$fs +i: $(grep -a "<< 'save'" out.txt)"
  [ "$(grep -c 'Operation not permitted$' err.txt)" -eq 2 ] || fail "$fs +i: $(cat err.txt)"
  cmp -s d/s.zev before.zev || fail "$fs +i: the store file changed"
  [ "$(ls -A d | tr '\n' ' ')" = "new.zev s.zev " ] || fail "$fs +i: left $(ls -A d)"
  chattr -i d
done
cd /
finish

#!/usr/bin/env bash
# Saves where another user has a hand: in a sticky directory that anyone may
# write, root's save follows no link and writes no file of another user
# (whatever fs.protected_symlinks and fs.protected_regular say), and each
# user's own links and files are saved as usual; a replaced store keeps its
# access ACL and user.* attributes, and gets no ACL from a directory's
# default; set-user-ID and set-group-ID bits are kept where the owner and the
# group are, and a save that cannot keep one fails. The second user is
# nobody, through setpriv, in the group users for the group's cases. Every
# name is relative to a scratch directory of its own.
# Usage: tests/save/owners_test.sh ZEV
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
zev="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"

[ "$(id -u)" -eq 0 ] || skip "a second user needs root"
need setpriv setfacl getfacl setfattr getfattr
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-owners-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
cd "$tmp"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
users_gid="$(getent group users | cut -d: -f3)" || skip "no group users"
as_member() { setpriv --reuid=65534 --regid=65534 --groups="$users_gid" -- "$@"; }

# zev_save FILE [AS...]: a new store saved to FILE; prints the save's result line.
zev_save() {
  local file="$1"
  shift
  printf 'init %s S3cretKey\nsave\nquit\n' "$file" | "$@" "$zev" 2>>err.txt | grep -a "<< 'save'"
}
# zev_resave FILE [AS...]: FILE opened, a user added, saved; prints the result line.
zev_resave() {
  local file="$1"
  shift
  printf 'open %s S3cretKey\nadd guest Gu3stWord\nsave\nquit\n' "$file" | "$@" "$zev" 2>>err.txt |
    grep -a "<< 'save'"
}
refused="<< 'save' -- failure (error code 13) !"
saved="<< 'save' -- success."

mkdir -m 1777 shared
printf 'mine\n' >mine.zev
as_nobody ln -s ../mine.zev shared/their-link.zev
as_nobody sh -c 'printf "theirs\n" >shared/their-file.zev && chmod 0666 shared/their-file.zev'
as_nobody mkfifo -m 0666 shared/their-fifo.zev
mkdir -m 0755 sub
as_nobody ln -s ../sub shared/their-dir

: >err.txt
[ "$(zev_save shared/their-link.zev)" = "$refused" ] || fail "another user's link was followed"
[ "$(cat mine.zev)" = mine ] || fail "the file behind another user's link changed"
[ "$(zev_save shared/their-dir/new.zev)" = "$refused" ] || fail "another user's link on the way"
[ ! -e sub/new.zev ] || fail "a file was made through another user's link"
[ "$(zev_save shared/their-file.zev)" = "$refused" ] || fail "another user's file was replaced"
[ "$(stat -c '%U %a' shared/their-file.zev)" = "nobody 666" ] && [ "$(cat shared/their-file.zev)" = theirs ] ||
  fail "another user's file: $(stat -c '%U %a' shared/their-file.zev)"
[ "$(zev_save shared/their-fifo.zev)" = "$refused" ] || fail "another user's FIFO was written"
[ "$(grep -c 'Permission denied' err.txt)" -eq 4 ] || fail "not refused as EACCES: $(cat err.txt)"

# Each user's own: root's link, nobody's link and file for nobody.
ln -s ../mine.zev shared/my-link.zev
[ "$(zev_save shared/my-link.zev)" = "$saved" ] || fail "my own link was not followed"
grep -q '^admin:' mine.zev || fail "my own link: $(cat mine.zev)"
as_nobody sh -c 'printf "x\n" >shared/nobody.zev && ln -s nobody.zev shared/nobody-link.zev'
[ "$(zev_save shared/nobody-link.zev as_nobody)" = "$saved" ] || fail "nobody's own link, as nobody"
[ "$(stat -c %U shared/nobody.zev)" = nobody ] && grep -q '^admin:' shared/nobody.zev ||
  fail "nobody's own file: $(stat -c %U shared/nobody.zev)"

# A store with an access ACL and user attributes keeps them exactly.
zev_save acl.zev >/dev/null
chmod 0640 acl.zev
setfacl -m u:nobody:r acl.zev
setfattr -n user.tag -v blue acl.zev
acl_before="$(getfacl -cp acl.zev)"
[ "$(zev_resave acl.zev)" = "$saved" ] || fail "acl: $(cat err.txt)"
[ "$(getfacl -cp acl.zev)" = "$acl_before" ] || fail "acl: $(getfacl -cp acl.zev)"
[ "$(getfattr --only-values -n user.tag acl.zev)" = blue ] || fail "acl: the user attribute was lost"
grep -q '^guest:' acl.zev || fail "acl: the store was not saved"

# A store without an ACL, in a directory whose default ACL would open new
# files to nobody, gets none.
mkdir defaults
zev_save defaults/plain.zev >/dev/null
chmod 0640 defaults/plain.zev
setfacl -d -m u:nobody:rwx defaults
[ "$(zev_resave defaults/plain.zev)" = "$saved" ] || fail "default ACL: $(cat err.txt)"
[ "$(getfacl -cp defaults/plain.zev | grep -c nobody)" -eq 0 ] ||
  fail "default ACL: $(getfacl -cp defaults/plain.zev)"
[ "$(stat -c %a defaults/plain.zev)" = 640 ] || fail "default ACL: $(stat -c %a defaults/plain.zev)"
as_nobody cat defaults/plain.zev >/dev/null 2>&1 && fail "default ACL: nobody can read the store"

# Set-ID bits: a write by a user without CAP_FSETID clears them, so they are
# given once the content is in. A set-user-ID bit is kept only with the
# owner, a set-group-ID bit only with the group; a save that cannot keep one
# fails and leaves the file as it was. Each row: who saves, the file's owner,
# group and mode before, and what the save answers with the file's owner,
# group and mode after.
mkdir -m 0777 setid
chown "root:$users_gid" setid
while read -r who owner group mode answer after; do
  file="setid/$who-$owner-$group-$mode.zev"
  zev_save "$file" >/dev/null
  chown "$owner:$group" "$file"
  chmod "$mode" "$file"
  cp -p "$file" before.zev
  : >err.txt
  case "$who" in
  root) got="$(zev_resave "$file")" ;;
  nobody) got="$(zev_resave "$file" as_nobody)" ;;
  member) got="$(zev_resave "$file" as_member)" ;;
  esac
  want="$saved"
  [ "$answer" = saved ] || want="$refused"
  [ "$got" = "$want" ] || fail "$file: $got ($(cat err.txt))"
  [ "$(stat -c '%U:%G %a' "$file")" = "$after" ] || fail "$file: $(stat -c '%U:%G %a' "$file"), not $after"
  if [ "$answer" = saved ]; then
    grep -q '^guest:' "$file" || fail "$file: the store was not saved"
  else
    cmp -s "$file" before.zev || fail "$file: the refused save changed it"
    grep -q 'Operation not permitted' err.txt || fail "$file: not refused as EPERM: $(cat err.txt)"
  fi
  [ -z "$(find setid -name '.zevsave-*')" ] || fail "$file: a temporary was left"
done <<'ROWS'
nobody nobody nogroup 4600 saved nobody:nogroup 4600
nobody nobody nogroup 2670 saved nobody:nogroup 2670
nobody nobody nogroup 6770 saved nobody:nogroup 6770
member root users 6770 refused root:users 6770
member root users 4660 refused root:users 4660
member root users 2770 saved nobody:users 2770
member root users 1660 saved nobody:users 1660
root nobody nogroup 6755 saved nobody:nogroup 6755
root root root 4700 saved root:root 4700
ROWS

finish

#!/usr/bin/env bash
# A digest that zev prints (and saves) is plain MD5 over the four salt bytes
# followed by the password: coreutils' md5sum, fed those bytes, gives it back.
# Usage: tests/tools/md5sum_digest_test.sh ZEV
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
password="$(zev_fixture_password)"
zev="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
dir="$(mktemp -d "${TMPDIR:-/tmp}/zev-md5sum-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
cd "$dir"

declare -A passwords=([admin]="$password" [guest]=Gu3stWord [carol]='Car0l.Wd')
printf 'init store.zev %s\nadd guest Gu3stWord\nadd carol Car0l.Wd\nlist\nsave\n' "${passwords[admin]}" |
  "$zev" >session.out

# The same entries from both places: the list and the saved file.
grep -a -E '^[a-z]+:[0-9a-f]{8}:[0-9a-f]{32}$' session.out >listed
cp store.zev saved
for source in listed saved; do
  [ "$(wc -l <"$source")" -eq 3 ] || fail "$source has $(wc -l <"$source") entries, expected 3"
  while IFS=: read -r user salt digest; do
    escaped="$(sed 's/\(..\)/\\x\1/g' <<<"$salt")"
    recomputed="$({ printf "$escaped"; printf '%s' "${passwords[$user]}"; } | md5sum | cut -d' ' -f1)"
    [ "$recomputed" = "$digest" ] || fail "$source: $user:$salt:$digest, md5sum gives $recomputed"
  done <"$source"
done
finish "md5sum reproduces every listed and saved digest"

#!/usr/bin/env bash
# Writes the seeds of zevfuzz_store into DIR (default fuzz/corpus_store): one
# per store-file fixture of tests/stores, as the whole file ('R' first), and
# one per way a line is refused or admitted, behind the administrator line
# that the target writes ('A' first) or as a first line of its own.
#
# Usage: fuzz/targets/store_seeds.sh [DIR]
# The test fuzz.store_seeds_current runs it into a scratch directory and
# compares: edit this script, not the seeds.
set -euo pipefail
# Answers -h and --help with the comment at the top of this file.
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dir="${1:-$root/fuzz/corpus_store}"
mkdir -p -- "$dir"
rm -f -- "$dir"/*

for fixture in "$root"/tests/stores/*.zev; do
  name="$(basename "$fixture" .zev)"
  { printf 'R'; cat -- "$fixture"; } >"$dir/fixture_$name"
done

# A valid salt and digest of another line (guest's in good.zev).
salt=ffee0011
hash=54be2ce20476809053032743e7557d46
admin="admin:00a1b2c3:b8fd99ff30c22b389b90673c068a046a"
pad() { head -c "$1" /dev/zero | tr '\0' "$2"; }

# NAME BYTES: BYTES as printf's format gives them.
seed() { printf "$2" >"$dir/$1"; }

# Behind the administrator line.
seed admitted_entries "Aguest:$salt:$hash\ncarol:12345678:e56ebbfbbd4c853260289c4c7f9f59f6\n"
seed admitted_empty_and_long_names "A:$salt:$hash\nabcdefghijklmnop:$salt:$hash\n"
seed admitted_odd_bytes_in_name "A\x01\xff\r\t :$salt:$hash\n"
seed admitted_crlf_and_no_final_lf "Aguest:$salt:$hash\r\ncarol:$salt:$hash"
seed admitted_nul_after_digest "Aguest:$salt:$hash\0tail\n"
seed admitted_fourth_field_and_long_runs "Aguest:${salt}a:${hash}b:more:fields\n"
seed admitted_second_admin "Aadmin:$salt:$hash\n"
seed refused_entries_one_field "Aguest\n"
seed refused_entries_two_fields "Aguest:$salt\n"
seed refused_entries_nul_in_name "Agu\0est:$salt:$hash\n"
seed refused_entries_nul_first "A\0guest:$salt:$hash\n"
seed refused_salt_short "Aguest:${salt:0:7}:$hash\n"
seed refused_salt_capital "Aguest:FFEE0011:$hash\n"
seed refused_hash_short "Aguest:$salt:${hash:0:31}\n"
seed refused_hash_long "Aguest:$salt:${hash}00\n"
seed refused_blank_line "A\n"
# The longest line the reader takes, as src/core.h names it.
max="$(sed -n 's/.*ZEV_STORE_LINE_MAX = \([0-9]*\);.*/\1/p' "$root/src/core.h")"
[ -n "$max" ] || {
  echo "store_seeds: no ZEV_STORE_LINE_MAX in src/core.h" >&2
  exit 1
}
# A line of $max bytes and its line feed is the longest read; a longer one,
# with or without a line feed, is refused at its own number, whatever it
# holds: an entry padded past the limit by its fourth field, with a second
# entry after the padding that must not be admitted, and one whose NUL must
# not hide its length.
first="guest:$salt:$hash:"
long="abcdefghij:$salt:$hash:"
seed admitted_longest_whole_line "A$long$(pad $((max - ${#long})) y)\n"
seed refused_line_one_byte_too_long "A$long$(pad $((max + 1 - ${#long})) y)\n"
seed refused_line_hiding_an_entry "A$first$(pad $((max + 1 - ${#first})) x)carol:$salt:$hash\n"
seed refused_long_line_with_nul "A$first\0$(pad $((max + 78 - ${#first})) z)\n"
seed refused_long_last_line "A$first$(pad $((max + 78 - ${#first})) z)"

# As the whole file: the tests of the first line.
seed first_line_entries "Radmin\n"
seed first_line_salt "Radmin:00A1B2C3:b8fd99ff30c22b389b90673c068a046a\n"
seed first_line_hash "Radmin:00a1b2c3:b8fd99ff\n"
seed first_line_not_admin "Rguest:$salt:$hash\n$admin\n"
seed first_line_admin_cut "Radminadmin:00a1b2c3:b8fd99ff30c22b389b90673c068a046a\n"
seed first_line_wrong_password "Radmin:$salt:$hash\n"
seed first_line_only "R$admin"
seed empty_file ""

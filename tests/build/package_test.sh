#!/usr/bin/env bash
# The Debian package, as README's "Using zev" makes it: `cpack -G DEB` from a
# build of the preset plain, in a scratch directory. It must be named
# zev_VERSION_ARCH.deb, depend on what the executable links, hold exactly
# the stripped executable, the manual page, the copyright file and the
# changelog, and pass lintian. Installed with dpkg into a root of its own,
# its zev runs the README's example, its page renders cleanly and lists
# every command of `help` and every status code, and its purge leaves
# nothing but dpkg's database. Without dpkg-shlibdeps no package is made.
# Usage: tests/build/package_test.sh SOURCE_DIR VERSION
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
src="$(cd "$1" && pwd)"
version="$2"
# The packages of the use tests (scripts/packages.txt) bring every tool, so
# one that is missing is a fault of that list.
for tool in cpack dpkg dpkg-deb dpkg-query dpkg-shlibdeps dpkg-parsechangelog lintian man groff \
  readelf; do
  command -v "$tool" >/dev/null 2>&1 || fail_now "$tool is not installed (bash scripts/deps.sh tests)"
done
# dpkg gives the installed files root's owner, which only root can.
[ "$(id -u)" -eq 0 ] || skip "dpkg installs into a root of its own only as root"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/zev-package-XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
build="$tmp/build"
run_logged() {
  local log="$1"
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "FAIL: $*; its last lines:"
    tail -n 40 "$log"
    exit 1
  fi
}

# The README's builds, in a directory of their own. First zev alone, then
# `cmake --install`, which installs what the package holds and nothing else.
(cd "$src" && run_logged "$tmp/configure.log" env -u CXX -u CXXFLAGS -u LDFLAGS \
  cmake --preset plain -B "$build")
run_logged "$tmp/build_zev.log" cmake --build "$build" -j8 --target zev
run_logged "$tmp/install.log" cmake --install "$build" --prefix "$tmp/prefix"
installed="$(cd "$tmp/prefix" && find . -type f | sort | tr '\n' ' ')"
[ "$installed" = "./bin/zev ./share/doc/zev/changelog.gz ./share/doc/zev/copyright \
./share/man/man1/zev.1.gz " ] || fail "cmake --install installed: $installed"
# Then everything, and the package.
run_logged "$tmp/build.log" cmake --build "$build" -j8
(cd "$build" && run_logged "$tmp/cpack.log" cpack -G DEB)
deb="$build/zev_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail_now "no $deb; cpack made: $(cd "$build" && ls -- *.deb 2>&1)"

# The control fields: the version is the project's, and dpkg-shlibdeps has
# given the libraries the executable links.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zev ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends="$(field Depends)"
[ -n "$depends" ] || fail_now "the package depends on nothing: dpkg-shlibdeps did not run"
for library in libc6 libbsd0; do
  grep -qE "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
[ "$(field Description | wc -l)" -ge 3 ] || fail "no description past the summary: $(field Description)"

# Exactly these files, with the modes and owner that Debian expects.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$tmp/contents"
cat >"$tmp/expected" <<'EOF'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/zev
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/zev/
-rw-r--r-- root/root ./usr/share/doc/zev/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/zev/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/zev.1.gz
EOF
diff -u "$tmp/expected" "$tmp/contents" >"$tmp/contents.diff" ||
  fail "the package's files are not as expected: $(cat "$tmp/contents.diff")"

# lintian: no error and no warning. One informational tag stays,
# hardening-no-fortify-functions: _FORTIFY_SOURCE would change the code that
# the fuzz targets share with zev, and with ASan it is not used at all.
lintian_status=0
lintian --tag-display-limit 0 "$deb" >"$tmp/lintian.out" 2>"$tmp/lintian.err" || lintian_status=$?
if grep -E '^[EW]: ' "$tmp/lintian.out" >"$tmp/lintian.tags" || [ "$lintian_status" -ne 0 ]; then
  fail "lintian (status $lintian_status): $(cat "$tmp/lintian.tags" "$tmp/lintian.err")"
fi

# Installed into a root of its own, whose dpkg database holds the packages it
# depends on, as this host has them, so that dpkg configures it.
root="$tmp/root"
admin="$root/var/lib/dpkg"
mkdir -p "$admin/info"
# Every file goes in, whatever path-exclude the host's dpkg.cfg.d sets (slim
# images leave out manual pages).
dpkg_here() { dpkg --instdir="$root" --admindir="$admin" --path-include='*' "$@"; }
mapfile -t needed < <(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*)//; s/ //g')
dpkg-query -s "${needed[@]}" >"$admin/status" || fail_now "dpkg-query -s ${needed[*]} failed"
while IFS= read -r package; do
  : >"$admin/info/$package.list"
done < <(dpkg-query -W -f='${binary:Package}\n' "${needed[@]}")
run_logged "$tmp/dpkg_install.log" dpkg_here -i "$deb"
[ "$(dpkg-query --admindir="$admin" -W -f='${Status}' zev)" = "install ok installed" ] ||
  fail "zev is not configured: $(dpkg-query --admindir="$admin" -W -f='${Status}' zev)"
zev="$root/usr/bin/zev"
readelf -SW "$zev" | grep -q ' \.symtab ' && fail "the executable is not stripped"
[ "$("$zev" --version)" = "zev $version" ] || fail "installed zev --version: $("$zev" --version)"
changelog_version="$(zcat "$root/usr/share/doc/zev/changelog.gz" | dpkg-parsechangelog -l - -S Version)"
[ "$changelog_version" = "$version" ] || fail "the changelog's latest version is $changelog_version"
grep -qxF 'License: MIT' "$root/usr/share/doc/zev/copyright" || fail "the copyright file names no MIT"

# The README's store-and-check example, its two sessions with the installed
# zev in place of build/plain/zev, confined to a scratch directory.
mkdir "$tmp/box"
mapfile -t example < <(sed -n "s/^printf '\(.*\)' | build\/plain\/zev$/\1/p" "$src/README.md")
[ ${#example[@]} -eq 2 ] || fail_now "the README's example has ${#example[@]} sessions, not 2"
zev_in_box() { "$src/fuzz/confine.sh" "$tmp/box" -- "$zev" 2>>"$tmp/box.err"; }
for i in 0 1; do
  # shellcheck disable=SC2059 # the README's format, with its \n
  printf "${example[$i]}" | zev_in_box >"$tmp/example$i.out"
  results="$(grep -c '^<< ' "$tmp/example$i.out" || true)"
  [ "$results" -eq 4 ] || fail "the README's session $((i + 1)) gave $results result lines, not 4"
  ! grep '^<< .* failure' "$tmp/example$i.out" ||
    fail "the README's session $((i + 1)) failed: $(cat "$tmp/example$i.out")"
done
grep -q "^<< 'check' -- success.$" "$tmp/example1.out" || fail "the README's check did not succeed"
grep -cE '^(admin|guest):[0-9a-f]{8}:[0-9a-f]{32}$' "$tmp/box/team.zev" | grep -qx 2 ||
  fail "team.zev is not admin's and guest's entries: $(cat "$tmp/box/team.zev")"

# The page renders, and groff finds nothing to warn of (it exits 0 on
# warnings, so standard error tells).
page="$root/usr/share/man/man1/zev.1.gz"
LC_ALL=C MANWIDTH=80 man -l "$page" >"$tmp/page.txt" 2>"$tmp/man.err" || fail "man -l failed"
[ ! -s "$tmp/man.err" ] || fail "man -l: $(cat "$tmp/man.err")"
zcat "$page" | groff -man -ww -z 2>"$tmp/groff.err" || fail "groff failed"
[ ! -s "$tmp/groff.err" ] || fail "groff -man -ww: $(cat "$tmp/groff.err")"
grep -q "^zev $version  " "$tmp/page.txt" || fail "the page's footer names no zev $version"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS 'RESULT CODES' 'EXIT STATUS' FILES ENVIRONMENT \
  SECURITY EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" "$tmp/page.txt" || fail "the page has no section $section"
done

# The tags of a section of the rendered page: the lines at its first indent
# (7 columns), up to a gap of two blanks where the text beside a short tag
# begins.
section_tags() {
  awk -v name="$1" '
    /^[^ ]/ { inside = ($0 == name); next }
    inside && /^       [^ ]/ { sub(/^ +/, ""); sub(/  .*/, ""); print }' "$tmp/page.txt"
}

# COMMANDS lists what `help` prints, in its order: each command word with
# its arguments, <arg> as arg and [<arg>] as [arg].
printf 'help\nquit\n' | zev_in_box >"$tmp/help.out"
sed -n '/Available commands:$/,/^<< /{/^  /p}' "$tmp/help.out" |
  sed 's/^  //; s/:.*//' |
  awk '{ line = $1; for (i = 2; i <= NF; i++) if ($i ~ /^\[?<[^>]+>\]?$/) { gsub(/[<>]/, "", $i); line = line " " $i } print line }' \
    >"$tmp/help.commands"
# As many as src/commands.h's COMMAND_USAGE has rows.
commands="$(sed -n '/COMMAND_USAGE = /,/^});/p' "$src/src/commands.h" | grep -cE '^ *\{"[a-z]+", [0-9]\},')"
[ "$commands" -gt 0 ] || fail_now "no command found in COMMAND_USAGE of src/commands.h"
[ "$(wc -l <"$tmp/help.commands")" -eq "$commands" ] ||
  fail_now "help listed, of $commands commands: $(cat "$tmp/help.out")"
section_tags COMMANDS >"$tmp/page.commands"
diff -u "$tmp/help.commands" "$tmp/page.commands" >"$tmp/commands.diff" ||
  fail "COMMANDS (+) is not what help prints (-): $(cat "$tmp/commands.diff")"

# RESULT CODES gives every status code of src/status.h, and no other.
sed -nE 's/^inline constexpr int ZEV_[A-Z_]+ = ([0-9]+);.*/\1/p' "$src/src/status.h" |
  sort -un >"$tmp/status.codes"
[ "$(wc -l <"$tmp/status.codes")" -ge 10 ] || fail_now "src/status.h gave: $(cat "$tmp/status.codes")"
section_tags 'RESULT CODES' | grep -xE '[0-9]+' | sort -un >"$tmp/page.codes"
diff -u "$tmp/status.codes" "$tmp/page.codes" >"$tmp/codes.diff" ||
  fail "RESULT CODES (+) are not src/status.h's (-): $(cat "$tmp/codes.diff")"

# Purged, the package leaves nothing but dpkg's own database.
run_logged "$tmp/purge.log" dpkg_here --purge zev
left="$(cd "$root" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path './var/lib/dpkg' \
  ! -path './var/lib/dpkg/*' | sort)"
[ -z "$left" ] || fail "the purge left: $left"
status="$(dpkg-query --admindir="$admin" -W -f='${Status}' zev 2>/dev/null || true)"
[ -z "$status" ] || [ "$status" = "unknown ok not-installed" ] || fail "after the purge zev is: $status"

# With no dpkg-shlibdeps (hidden by an empty file in its place) the package
# is refused, where CPack alone would make one that depends on nothing.
if zev_confinement_works; then
  shlibdeps="$(readlink -f "$(command -v dpkg-shlibdeps)")"
  status=0
  (cd "$build" && bwrap --ro-bind / / --bind "$tmp" "$tmp" --ro-bind /dev/null "$shlibdeps" \
    --dev /dev --proc /proc -- cpack -G DEB -B "$tmp/no-shlibdeps") >"$tmp/no-shlibdeps.log" 2>&1 ||
    status=$?
  [ "$status" -ne 0 ] || fail "cpack made a package without dpkg-shlibdeps"
  grep -q 'dpkg-shlibdeps is missing' "$tmp/no-shlibdeps.log" ||
    fail "cpack without dpkg-shlibdeps said: $(tail -n 5 "$tmp/no-shlibdeps.log")"
  ! ls "$tmp/no-shlibdeps"/*.deb >/dev/null 2>&1 || fail "a package was made without dpkg-shlibdeps"
else
  echo "bubblewrap cannot run here: the package without dpkg-shlibdeps is not tried"
fi

finish "$(basename "$deb"): Depends: $depends; lintian clean; installed, run, rendered and purged"

# What the shell tests share. A test sources it first, by its own path:
#   source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
#
#   zev_root             the tree's root
#   fail MESSAGE...      a failure, said on one line ("FAIL: MESSAGE") and
#                        counted in $failures; the test goes on
#   fail_now MESSAGE...  a failure that ends the test at once (status 1)
#   finish [SUMMARY...]  the end of a test that counts its failures: status 1
#                        after any (saying how many), else SUMMARY on one line
#                        where given and status 0
#   skip REASON...       the test cannot run here: says why ("SKIP: REASON")
#                        and exits with 77, which ctest takes as a skip (each
#                        such test's SKIP_RETURN_CODE)
#   need TOOL...         skip unless every TOOL is on the PATH
#   need_confinement WHY skip unless fuzz/confine.sh confines here
#                        (zev_confines); WHY tells what needs it
#   close_inherited_descriptors
#                        closes every descriptor above 2 but bash's own 255,
#                        so that none of the caller's reaches a box
#   copy_tree ROOT DEST  copies the tree at ROOT into DEST, without build
#                        directories: a checkout's files as git sees them, a
#                        copy of the tree (or one inside another checkout's
#                        ignored build directory) whole but for .git, build/
#                        and scratch/
#
# and what the scripts share (scripts/lib.sh: zev_llvm_version,
# zev_confines, ...).
#
# Nothing here runs when sourced but the definitions; the shell options are
# the test's own.

zev_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
failures=0
# shellcheck source=scripts/lib.sh
source "$zev_root/scripts/lib.sh"

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

fail_now() {
  echo "FAIL: $*"
  exit 1
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  [ $# -eq 0 ] || echo "$*"
  exit 0
}

skip() {
  echo "SKIP: $*"
  exit 77
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
}

need_confinement() {
  command -v bwrap >/dev/null 2>&1 || skip "bubblewrap (bwrap) is not installed; $*"
  zev_confines || skip "bubblewrap cannot set up the confinement here; $*"
}

copy_tree() {
  local root="$1" dest="$2"
  mkdir -p "$dest"
  if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$root" && pwd -P)" ]; then
    git -C "$root" ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' path; do
        if [ -f "$root/$path" ]; then printf '%s\0' "$path"; fi
      done | tar -C "$root" --null -T - -cf - | tar -C "$dest" -xf -
  else
    tar -C "$root" --exclude=./.git --exclude=./build --exclude=./scratch -cf - . |
      tar -C "$dest" -xf -
  fi
}

close_inherited_descriptors() {
  local fd
  for fd in /proc/self/fd/*; do
    fd="${fd##*/}"
    if [ "$fd" -gt 2 ] && [ "$fd" -ne 255 ] && [ -e "/proc/self/fd/$fd" ]; then
      exec {fd}>&-
    fi
  done
}

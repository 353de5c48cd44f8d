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
#   confinement_works    true when fuzz/confine.sh confines here: bubblewrap is
#                        installed and sets up every namespace confine.sh asks
#                        for (without it confine.sh runs its command
#                        unconfined)
#   need_confinement WHY skip unless confinement works; WHY tells what needs it
#
# Nothing here runs when sourced but the definitions; the shell options are
# the test's own.

zev_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
failures=0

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

confinement_works() {
  command -v bwrap >/dev/null 2>&1 || return 1
  local probe works=0
  probe="$(mktemp -d "${TMPDIR:-/tmp}/zev-confine-probe.XXXXXX")"
  if "$zev_root/fuzz/confine.sh" "$probe" -- /bin/true 2>&1 | grep -q 'bubblewrap cannot run'; then
    works=1
  fi
  rm -rf -- "$probe"
  return "$works"
}

need_confinement() {
  command -v bwrap >/dev/null 2>&1 || skip "bubblewrap (bwrap) is not installed; $*"
  confinement_works || skip "bubblewrap cannot set up the confinement here; $*"
}

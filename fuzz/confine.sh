#!/usr/bin/env bash
# Runs a command in a scratch directory so that nothing it writes can land
# outside it: a fuzz input chooses file names, absolute ones included.
#
# Usage: fuzz/confine.sh DIR [--rw PATH | --ro PATH]... -- COMMAND [ARG...]
#
# COMMAND runs with DIR as its working directory. With bubblewrap, the whole
# file system is read-only except DIR, each --rw PATH (for a corpus, findings
# or profile directory that the caller needs to keep; each --ro PATH, a
# directory it only reads, is bound in read-only, which matters for one
# under /tmp), a private /tmp (tmpfs)
# and a private /dev (with /dev/shm, /dev/null, /dev/urandom); the checkout
# and COMMAND's directory stay readable where they are under /tmp. Files in
# DIR that have no write bit (the fixtures of fuzz/layout.sh) stay read-only
# even for root. Without a working bubblewrap it says so on one line of
# standard error and runs COMMAND unconfined in DIR.
#
# A name can reach a file by more than its path, so COMMAND also gets:
#   - a PID namespace with its own /proc, mounted read-only: /proc/<pid>/root
#     and /proc/<pid>/cwd of a process outside (the caller, bubblewrap's own
#     monitor) lead to the host's file system, and no such process is there;
#   - no descriptor but the standard three, and none of those a directory:
#     /proc/self/fd/<n>/name opens below whatever directory <n> was opened on,
#     on the host's mount, read-only binds or not;
#   - no capabilities, a session of its own (no terminal to push keys into),
#     and network, IPC, UTS and (where the kernel has it) cgroup and user
#     namespaces of its own; it is killed when the caller dies.
# Every bind is nodev, so the only device nodes it can open are those of the
# private /dev.
#
# A COMMAND given as a relative path is taken from the caller's directory;
# every other relative path is seen from DIR. The exit status is COMMAND's;
# 2, with nothing run, for wrong arguments, among them the root directory
# (by any name or link) as DIR or as a --rw or --ro PATH.
set -euo pipefail

usage() {
  echo "usage: $0 DIR [--rw PATH | --ro PATH]... -- COMMAND [ARG...]" >&2
  exit 2
}
# Answers -h and --help with the comment at the top of this file.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# The namespaces and limits that every confined run gets. A bubblewrap that
# cannot set up all of them counts as one that cannot run.
isolation=(--unshare-pid --unshare-net --unshare-ipc --unshare-uts --unshare-cgroup-try
  --unshare-user-try --cap-drop ALL --new-session --die-with-parent)

# The same layers as a real run, with /proc read-only once mounted.
base=(--ro-bind / / --dev /dev --proc /proc --remount-ro /proc --tmpfs /tmp)

bubblewrap_works() {
  command -v bwrap >/dev/null 2>&1 &&
    bwrap "${base[@]}" "${isolation[@]}" true >/dev/null 2>&1
}

# Closes every descriptor above 2 that the caller passed down, and puts
# /dev/null in place of a standard stream that is a directory. Bash keeps its
# own script descriptor close-on-exec, so it is left alone.
drop_inherited_descriptors() {
  local entry fd
  local -a fds=()
  for entry in /proc/self/fd/*; do
    fds+=("${entry##*/}")
  done
  for fd in "${fds[@]}"; do
    if [ "$fd" -gt 2 ] && [ "$fd" -ne 255 ] && [ -e "/proc/self/fd/$fd" ]; then
      exec {fd}>&-
    fi
  done
  [ ! -d /proc/self/fd/0 ] || exec 0</dev/null
  [ ! -d /proc/self/fd/1 ] || exec 1>/dev/null
  [ ! -d /proc/self/fd/2 ] || exec 2>/dev/null
}

# resolve PATH WHAT: the directory PATH names, every symbolic link, "." and
# ".." resolved (a relative PATH from here, never through CDPATH, and "-" is
# a name). The root is refused however it is spelt: as DIR or a --rw PATH it
# would leave the whole file system writable, and as a --ro PATH it can only
# be a mistake. WHAT names PATH's place in the message.
resolve() {
  local path="$1" resolved
  [[ "$path" == /* ]] || path="./$path"
  resolved="$(CDPATH='' cd -- "$path" && pwd -P)"
  # Bash keeps a leading "//" as it was given, which is the root still.
  while [[ "$resolved" == //* ]]; do
    resolved="${resolved#/}"
  done
  if [ "$resolved" = / ]; then
    echo "$0: refusing $2$1: it is the root directory; give a directory of its own" >&2
    exit 2
  fi
  printf '%s\n' "$resolved"
}

[ $# -ge 1 ] || usage
[ -d "$1" ] || {
  echo "$0: no such directory: $1" >&2
  exit 2
}
dir="$(resolve "$1" "")"
shift
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"

writable=()
readable=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
  --rw | --ro)
    if [ $# -lt 2 ] || [ ! -d "$2" ]; then
      echo "$0: $1 needs an existing directory" >&2
      exit 2
    fi
    if [ "$1" = --rw ]; then
      writable+=("$(resolve "$2" "--rw ")")
    else
      readable+=("$(resolve "$2" "--ro ")")
    fi
    shift 2
    ;;
  *) usage ;;
  esac
done
[ $# -ge 2 ] || usage
shift

program="$1"
shift
if [[ "$program" == */* ]] && [ -e "$program" ]; then
  program="$(cd "$(dirname "$program")" && pwd -P)/$(basename "$program")"
fi

if bubblewrap_works; then
  args=("${base[@]}")
  # The private /tmp hides the real one, so a checkout or a program that lives
  # there (a fresh clone in /tmp, say) is bound back in, read-only, before the
  # writable directories go on top.
  for path in "$root" "$(dirname "$program")" ${readable[@]+"${readable[@]}"}; do
    if [[ "$path" == /tmp/* ]] && [ -d "$path" ]; then
      args+=(--ro-bind "$path" "$path")
    fi
  done
  args+=(--bind "$dir" "$dir")
  for path in ${writable[@]+"${writable[@]}"}; do
    args+=(--bind "$path" "$path")
  done
  while IFS= read -r -d '' fixture; do
    args+=(--ro-bind "$fixture" "$fixture")
  done < <(find "$dir" -maxdepth 1 -type f ! -perm /222 -print0)
  drop_inherited_descriptors
  exec bwrap "${args[@]}" "${isolation[@]}" --setenv TMPDIR /tmp --chdir "$dir" \
    -- "$program" "$@"
fi

echo "$(basename "$0"): bubblewrap cannot run here; running unconfined in $dir" >&2
cd "$dir"
exec "$program" "$@"

#!/usr/bin/env bash
# Runs a command in a scratch directory so that nothing it writes can land
# outside it: a fuzz input chooses file names, absolute ones included.
#
# Usage: fuzz/confine.sh DIR [--rw PATH]... -- COMMAND [ARG...]
#
# COMMAND runs with DIR as its working directory. With bubblewrap, the whole
# file system is read-only except DIR, each --rw PATH (for a corpus, findings
# or profile directory that the caller needs to keep), a private /tmp (tmpfs),
# a private /dev (with /dev/shm, /dev/null, /dev/urandom) and /proc; the
# checkout and COMMAND's directory stay readable where they are under /tmp.
# Files in DIR that have no write bit (the fixtures of fuzz/layout.sh) stay
# read-only even for root. Without a working bubblewrap it says so on one line
# of standard error and runs COMMAND unconfined in DIR.
#
# A COMMAND given as a relative path is taken from the caller's directory;
# every other relative path is seen from DIR. The exit status is COMMAND's.
set -euo pipefail

usage() {
  echo "usage: $0 DIR [--rw PATH]... -- COMMAND [ARG...]" >&2
  exit 2
}

[ $# -ge 1 ] || usage
[ -d "$1" ] || {
  echo "$0: no such directory: $1" >&2
  exit 2
}
dir="$(cd "$1" && pwd -P)"
shift
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"

writable=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case "$1" in
  --rw)
    if [ $# -lt 2 ] || [ ! -d "$2" ]; then
      echo "$0: --rw needs an existing directory" >&2
      exit 2
    fi
    writable+=("$(cd "$2" && pwd -P)")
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

if command -v bwrap >/dev/null 2>&1 &&
  bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp true >/dev/null 2>&1; then
  args=(--ro-bind / / --dev /dev --proc /proc --tmpfs /tmp)
  # The private /tmp hides the real one, so a checkout or a program that lives
  # there (a fresh clone in /tmp, say) is bound back in, read-only, before the
  # writable directories go on top.
  for path in "$root" "$(dirname "$program")"; do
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
  exec bwrap "${args[@]}" --die-with-parent --setenv TMPDIR /tmp --chdir "$dir" \
    -- "$program" "$@"
fi

echo "$(basename "$0"): bubblewrap cannot run here; running unconfined in $dir" >&2
cd "$dir"
exec "$program" "$@"

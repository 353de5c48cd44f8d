#!/usr/bin/env bash
# Runs a command the way OSS-Fuzz's runner starts a fuzz target, in its
# directory $OUT on disk and with no confinement of the target's own, but in
# a throwaway set of namespaces so that the host stays untouched whatever the
# inputs name: without bubblewrap, with unshare(1) and mount(8) alone.
#
# Usage: tests/ossfuzz/runner_namespace.sh OUT [--rw DIR | --ro DIR]... -- COMMAND [ARG...]
#
# COMMAND runs as root, in OUT, in new mount, PID (with its own /proc), network,
# IPC and UTS namespaces. Every mount is read-only and nodev except OUT and each
# --rw DIR (the real directories, bound in), a private /tmp (tmpfs, where the
# runner keeps its corpus and findings) and a private /dev with /dev/shm
# (tmpfs) and the null, zero, full, random, urandom and tty nodes. Whatever
# of OUT, the --rw and --ro directories and this checkout lies under /tmp is
# bound back in over the private one. The mount table is checked before
# COMMAND starts. No descriptor above 2 is passed on.
# Exits 77 when the namespaces cannot be made here (not root, say).
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

usage() {
  echo "usage: $0 OUT [--rw DIR]... -- COMMAND [ARG...]" >&2
  exit 2
}

# The devices a session may use: /dev/urandom for salts, the others by name.
nodes=(null zero full random urandom tty)

# Lays out the private /dev on the tmpfs at $1, from the host's nodes.
make_dev() {
  local dev="$1" node
  mount -n -t tmpfs -o nosuid,nodev,mode=0755 zev-runner-dev "$dev"
  for node in "${nodes[@]}"; do
    touch "$dev/$node"
    mount -n --bind "/dev/$node" "$dev/$node"
  done
  mkdir "$dev/shm"
  mount -n -t tmpfs -o nosuid,nodev,mode=1777 zev-runner-shm "$dev/shm"
  ln -s /proc/self/fd "$dev/fd"
  ln -s /proc/self/fd/0 "$dev/stdin"
  ln -s /proc/self/fd/1 "$dev/stdout"
  ln -s /proc/self/fd/2 "$dev/stderr"
}

# The mounts that no later mount hides, as "point options" lines (mount
# points with blanks come out escaped, as mountinfo writes them).
visible_mounts() {
  awk '{ point[NR] = $5; options[NR] = $6
         for (i = 1; i < NR; i++) if ($5 == "/" || point[i] == $5 || index(point[i], $5 "/") == 1) hidden[i] = 1 }
       END { for (i = 1; i <= NR; i++) if (!hidden[i]) print point[i], options[i] }' /proc/self/mountinfo
}

# Fails unless every visible mount is read-only and nodev but the expected
# ones: $@ are the writable directories.
check_mounts() {
  local point options allowed bad=0
  while read -r point options; do
    allowed=no
    for dir in "$@" /tmp /dev /dev/shm "${nodes[@]/#//dev/}"; do
      [ "$point" != "$dir" ] || allowed=yes
    done
    case ",$options," in
    *,ro,*) ;;
    *) [ "$allowed" = yes ] || {
      echo "$0: $point is writable in the runner's namespace ($options)" >&2
      bad=1
    } ;;
    esac
    case ",$options," in
    *,nodev,*) ;;
    *) [[ " ${nodes[*]/#//dev/} " == *" $point "* ]] || {
      echo "$0: $point allows devices in the runner's namespace ($options)" >&2
      bad=1
    } ;;
    esac
  done < <(visible_mounts)
  return "$bad"
}

# Binds back, over the private /tmp, each directory of $@ that was under the
# host's /tmp, from its view at $host_tmp.
keep_under_tmp() {
  local dir
  for dir in "$@"; do
    [[ "$dir" == /tmp/* ]] || continue
    mkdir -p "$dir"
    mount -n --bind "$host_tmp/${dir#/tmp/}" "$dir"
    mount -n -o remount,bind,ro,nodev,nosuid "$dir"
  done
}

# Inside the namespaces: STAGE OUT RW_COUNT RW... RO_COUNT RO... -- COMMAND...
inside() {
  local stage="$1" out="$2" count="$3" point dir
  shift 3
  local -a writable=("$out" "${@:1:$count}")
  shift "$count"
  count="$1"
  shift
  local -a readable=("${@:1:$count}" "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)")
  shift $((count + 1))
  make_dev "$stage"
  # The host's /tmp, kept in view under the private /dev until the private
  # /tmp is in place.
  mkdir "$stage/host-tmp"
  mount -n --bind /tmp "$stage/host-tmp"
  while read -r point; do
    case "$point" in
    "$stage" | "$stage"/*) continue ;;
    esac
    # Some (a /proc of the host's under the new one) cannot be remounted and
    # are hidden anyway; check_mounts judges what is left. /dev/null is
    # nodev by then, so errors go nowhere.
    mount -n -o remount,bind,ro,nodev,nosuid "$point" 2>&- || true
  done < <(awk '{ print $5 }' /proc/self/mountinfo | sort -u)
  mount -n -o remount,bind,ro,nodev,nosuid "$stage/host-tmp"
  mount -n --move "$stage" /dev
  mount -n -t tmpfs -o nosuid,nodev,mode=1777 zev-runner-tmp /tmp
  host_tmp=/dev/host-tmp
  keep_under_tmp "${readable[@]}" "${writable[@]}"
  umount -n -l /dev/host-tmp
  rmdir /dev/host-tmp
  for dir in "${writable[@]}"; do
    mount -n --bind "$dir" "$dir"
    mount -n -o remount,bind,rw,nodev,nosuid "$dir"
  done
  check_mounts "${writable[@]}" || exit 1
  cd "$out"
  exec "$@"
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
fi

if [ $# -lt 1 ] || [ ! -d "$1" ]; then usage; fi
out="$(cd "$1" && pwd -P)"
shift
writable=()
readable=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  if [ $# -lt 2 ] || [ ! -d "$2" ]; then usage; fi
  case "$1" in
  --rw) writable+=("$(cd "$2" && pwd -P)") ;;
  --ro) readable+=("$(cd "$2" && pwd -P)") ;;
  *) usage ;;
  esac
  shift 2
done
[ $# -ge 2 ] || usage
shift

if [ "$(id -u)" -ne 0 ] || ! unshare --mount --pid --fork --mount-proc --net --ipc --uts true 2>/dev/null; then
  echo "SKIP: cannot make mount and PID namespaces here (needs root and unshare)"
  exit 77
fi

# The private /dev is laid out here first, while the host's nodes can still
# be bound, then moved over /dev.
stage="$(mktemp -d "${TMPDIR:-/tmp}/zev-runner-dev-XXXXXX")"
trap 'rmdir "$stage"' EXIT
close_inherited_descriptors
status=0
unshare --mount --pid --fork --mount-proc --net --ipc --uts --propagation private -- \
  bash "${BASH_SOURCE[0]}" --inside "$stage" "$out" ${#writable[@]} \
  ${writable[@]+"${writable[@]}"} ${#readable[@]} ${readable[@]+"${readable[@]}"} -- "$@" ||
  status=$?
exit "$status"

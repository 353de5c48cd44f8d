#!/usr/bin/env bash
# A throwaway box for running the fuzz targets unconfined, as root with every
# capability, on a root file system that is writable but not the host's:
#
#   /            an overlay over the host's root file system, its upper layer
#                on a private tmpfs (every change to / shows there); the
#                host's other disk mounts bound in read-only
#   /out         a copy of OUT (the runner's $OUT), on that overlay
#   /dev         a private tmpfs with the host's null, zero, full, random,
#                urandom and tty nodes bound in, and /dev/shm (a tmpfs of its
#                own, with --shm-options added to its mount options)
#   /tmp         a private tmpfs
#   /proc        the box's own (a new PID namespace); sys, sysrq-trigger,
#                irq, bus and fs read-only
#   /sys         a read-only sysfs of the box's network namespace
#   /zev-harness a private tmpfs for the test: a copy of HARNESS, run/ for its
#                corpora and logs, and upper/, the overlay's upper layer,
#                read-only
#
# The host's root is then pivoted away and detached: no host file is left in
# reach for writing. Before COMMAND runs, the mount table is checked, and a
# probe file written in each writable place (and at OUT's host path, where the
# overlay shows it) must land in the box: in the upper layer for /, nowhere on
# the host (looked for again after the box is gone). COMMAND runs as PID 1 of
# the box, from /.
#
# Usage: tests/one_root/one_root_box.sh [--shm-options OPTIONS] OUT HARNESS -- COMMAND [ARG...]
#        tests/one_root/one_root_box.sh --state     (inside the box)
#
# --state prints every entry of every writable place of the box (the upper
# layer for /, as upper/..., then /dev, /dev/shm, /tmp, /out) with its type,
# mode, owner, size, modification time, link target, device numbers and
# SHA-256: two listings are equal when nothing of the box changed in between.
#
# Exits 77 when the box cannot be made here (not root, no unshare, no
# overlayfs), 1 when it was not what it should be, else COMMAND's status.
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

HARNESS_MOUNT=/zev-harness
nodes=(null zero full random urandom tty)
places=(/dev /dev/shm /tmp /out)

usage() {
  echo "usage: $0 [--shm-options OPTIONS] OUT HARNESS -- COMMAND [ARG...]" >&2
  exit 2
}

# --- The listing ----------------------------------------------------------------

# state_of LABEL DIR: one line an entry of DIR, on DIR's file system only.
state_of() {
  local label="$1" dir="$2" type mode owner size mtime path extra
  [ -d "$dir" ] || {
    echo "$label missing"
    return
  }
  (cd "$dir" && find . -xdev -printf '%y %m %U:%G %s %T@ %P\0' |
    while IFS=' ' read -r -d '' type mode owner size mtime path; do
      case "$type" in
      f) extra="$size $mtime $(sha256sum <"./$path" 2>/dev/null | cut -c1-64 || echo unreadable)" ;;
      l) extra="$mtime -> $(readlink "./$path" 2>/dev/null || echo unreadable)" ;;
      c | b) extra="$(stat -c '%t:%T' "./$path" 2>/dev/null || echo unreadable)" ;;
      *) extra="" ;;
      esac
      echo "${label%/}/$path $type $mode $owner $extra"
    done | LC_ALL=C sort)
}

if [ "${1:-}" = --state ]; then
  state_of upper "$HARNESS_MOUNT/upper"
  for place in "${places[@]}"; do
    state_of "$place" "$place"
  done
  exit 0
fi

# --- Inside the namespaces ------------------------------------------------------

# The mounts that no later mount hides, as "point fstype source options" lines,
# the options the mount's and the file system's together.
visible_mounts() {
  awk '{ for (sep = 7; $sep != "-"; sep++) {}
         point[NR] = $5; line[NR] = $5 " " $(sep + 1) " " $(sep + 2) " " $6 "," $(sep + 3)
         for (i = 1; i < NR; i++) if ($5 == "/" || point[i] == $5 || index(point[i], $5 "/") == 1) hidden[i] = 1 }
       END { for (i = 1; i <= NR; i++) if (!hidden[i]) print line[i] }' /proc/self/mountinfo
}

# Fails unless every visible mount is the box's own or read-only: $@ are the
# writable mounts that the box made, each "point fstype source".
check_box() {
  local point fstype source options wanted bad=0 dev_nodes=" ${nodes[*]/#//dev/} "
  while read -r point fstype source options; do
    wanted=no
    for expected in "$@"; do
      [ "$expected" != "$point $fstype $source" ] || wanted=yes
    done
    if [ "$wanted" = yes ]; then
      continue
    fi
    case "$dev_nodes" in
    *" $point "*) [ -c "$point" ] && continue ;;
    esac
    case ",$options," in
    *,ro,*) ;;
    *)
      echo "box: $point ($fstype from $source) is writable and not the box's own: $options" >&2
      bad=1
      ;;
    esac
  done < <(visible_mounts)
  [ "$(id -u)" -eq 0 ] || {
    echo "box: not root inside the box" >&2
    bad=1
  }
  # CAP_DAC_OVERRIDE (1) and CAP_SYS_ADMIN (21): root's power over files kept.
  local caps
  caps="$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status)"
  if (((0x$caps & 0x200002) != 0x200002)); then
    echo "box: root's capabilities are not all there: CapEff $caps" >&2
    bad=1
  fi
  return "$bad"
}

# Writes the probe $token into each writable place, and at OUT's host path
# where the overlay shows it: /tmp, /dev and /out must take it, / and every
# name on the overlay only into its upper layer; then removes every probe.
probe_box() {
  local token="$1" host_out="$2" place bad=0
  for place in / /tmp /dev /dev/shm /out "$host_out"; do
    if ! echo probe 2>/dev/null >"$place/$token"; then
      # A full or read-only /dev/shm takes none, nor a host directory that is
      # not on the overlay (a read-only disk mount, or under the private /tmp).
      case "$place" in
      /dev/shm | "$host_out") continue ;;
      esac
      echo "box: $place cannot be written" >&2
      bad=1
      continue
    fi
    case "$place" in
    /tmp | /dev | /dev/shm) ;;
    *)
      [ -f "$HARNESS_MOUNT/upper${place%/}/$token" ] || {
        echo "box: the file written at ${place%/}/$token is not in the overlay's upper layer" >&2
        bad=1
      }
      ;;
    esac
    rm -f "$place/$token"
  done
  return "$bad"
}

# Binds the host's disk mounts under / (the overlay shows the root file
# system alone) into the new root at $1, read-only.
bind_disk_mounts() {
  local new="$1" point
  while read -r point; do
    case "$point" in
    / | /proc | /proc/* | /sys | /sys/* | /dev | /dev/* | /tmp | /tmp/* | "$stage" | "$stage"/*) continue ;;
    esac
    [ -d "$point" ] || continue
    mkdir -p "$new$point"
    mount -n --bind "$point" "$new$point"
    mount -n -o remount,bind,ro,nodev,nosuid "$new$point"
  done < <(awk '{ for (sep = 7; $sep != "-"; sep++) {}
                  if ($(sep + 2) ~ /^\/dev\//) print $5 }' /proc/self/mountinfo)
}

inside() { # STAGE OUT HARNESS TOKEN SHM_OPTIONS -- COMMAND...
  stage="$1"
  local out="$2" harness="$3" token="$4" shm_options="$5" new node point
  shift 6
  mount -n -t tmpfs -o mode=0700 zev-box-stage "$stage"
  mkdir "$stage/upper" "$stage/work" "$stage/root"
  new="$stage/root"
  if ! mount -n -t overlay -o "lowerdir=/,upperdir=$stage/upper,workdir=$stage/work" \
    zev-box-root "$new" 2>/dev/null; then
    echo "SKIP: cannot mount an overlay over / here"
    exit 77
  fi
  bind_disk_mounts "$new"

  rm -rf "$new/out"
  mkdir "$new/out"
  cp -a "$out/." "$new/out/"

  mkdir -p "$new$HARNESS_MOUNT"
  mount -n -t tmpfs -o mode=0755,nosuid,nodev zev-box-harness "$new$HARNESS_MOUNT"
  cp -a "$harness/." "$new$HARNESS_MOUNT/"
  mkdir -p "$new$HARNESS_MOUNT/run" "$new$HARNESS_MOUNT/upper"
  mount -n --bind "$stage/upper" "$new$HARNESS_MOUNT/upper"
  mount -n -o remount,bind,ro,nodev,nosuid "$new$HARNESS_MOUNT/upper"

  mount -n -t tmpfs -o nosuid,mode=0755 zev-box-dev "$new/dev"
  for node in "${nodes[@]}"; do
    touch "$new/dev/$node"
    mount -n --bind "/dev/$node" "$new/dev/$node"
  done
  mkdir "$new/dev/shm"
  mount -n -t tmpfs -o "nosuid,nodev,mode=1777${shm_options:+,$shm_options}" zev-box-shm "$new/dev/shm"
  ln -s /proc/self/fd "$new/dev/fd"
  ln -s /proc/self/fd/0 "$new/dev/stdin"
  ln -s /proc/self/fd/1 "$new/dev/stdout"
  ln -s /proc/self/fd/2 "$new/dev/stderr"
  mount -n -t tmpfs -o nosuid,nodev,mode=1777 zev-box-tmp "$new/tmp"

  mount -n -t proc -o nosuid,nodev,noexec zev-box-proc "$new/proc"
  for point in sys sysrq-trigger irq bus fs; do
    [ -e "$new/proc/$point" ] || continue
    mount -n --bind "$new/proc/$point" "$new/proc/$point"
    mount -n -o remount,bind,ro,nosuid,nodev,noexec "$new/proc/$point"
  done
  mount -n -t sysfs -o ro,nosuid,nodev,noexec zev-box-sys "$new/sys"

  cd "$new"
  pivot_root . .
  umount -n -l .
  cd /

  check_box "/ overlay zev-box-root" "/dev tmpfs zev-box-dev" "/dev/shm tmpfs zev-box-shm" \
    "/tmp tmpfs zev-box-tmp" "$HARNESS_MOUNT tmpfs zev-box-harness" "/proc proc zev-box-proc" ||
    exit 1
  probe_box "$token" "$out" || exit 1
  exec "$@"
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
fi

# --- On the host ----------------------------------------------------------------

shm_options=""
while [ $# -gt 0 ]; do
  case "$1" in
  --shm-options)
    [ $# -ge 2 ] || usage
    shm_options="$2"
    shift 2
    ;;
  *) break ;;
  esac
done
[ $# -ge 4 ] && [ -d "$1" ] && [ -d "$2" ] && [ "$3" = -- ] || usage
out="$(cd "$1" && pwd -P)"
harness="$(cd "$2" && pwd -P)"
shift 3

if [ "$(id -u)" -ne 0 ] || ! unshare --mount --pid --fork --net --ipc --uts true 2>/dev/null; then
  echo "SKIP: cannot make mount and PID namespaces here (needs root and unshare)"
  exit 77
fi
if ! grep -q -w overlay /proc/filesystems && ! modprobe overlay 2>/dev/null; then
  echo "SKIP: the kernel has no overlayfs"
  exit 77
fi

stage="$(mktemp -d "${TMPDIR:-/tmp}/zev-box-XXXXXX")"
token="zev-box-probe-$(basename "$stage")"
trap 'rmdir "$stage"' EXIT
close_inherited_descriptors
status=0
unshare --mount --pid --fork --net --ipc --uts --propagation private -- \
  bash "${BASH_SOURCE[0]}" --inside "$stage" "$out" "$harness" "$token" "$shm_options" -- "$@" ||
  status=$?
for place in / /tmp /dev /dev/shm "$out"; do
  if [ -e "$place/$token" ]; then
    echo "box: the probe written in the box at $place/$token is on the host" >&2
    rm -f "$place/$token"
    status=1
  fi
done
exit "$status"

#!/usr/bin/env bash
# Inputs that save outside the scratch directory must fail inside the
# confinement of fuzz/confine.sh and leave nothing behind on the host: an
# absolute path, a path up out of it, a fixture, and every way round the
# read-only binds that a name can take (another process's /proc/<pid>/root or
# cwd, /proc/self/cwd/.., a descriptor the caller left open on a directory, a
# symbolic link out of the scratch directory). Saves into the private /tmp and
# /dev/shm succeed and must not show on the host. Each case runs `zev`, which
# resolves names as any command does (the fuzz targets keep every name inside
# a root of their own), over `init NAME Gu3stWord` and `save`.
#
# Then the confinement itself, seen from inside: namespaces of its own, no
# capabilities, a session of its own, no network but loopback, no writable
# or device-bearing mount but the expected ones, and death with the caller.
#
# Usage: tests/fuzz/confinement_test.sh ZEV
# Exits 77 (skipped) when bubblewrap cannot run here.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"
zev="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
confine="$root/fuzz/confine.sh"

need_confinement "and the confinement is what this test tries"

# Not under /tmp: inside the confinement that is a private tmpfs, where a
# write up out of the scratch directory would succeed and vanish unseen.
here="$(pwd -P)"
parent="$(mktemp -d "$here/zev-confine-XXXXXX")"
trap 'rm -rf "$parent"' EXIT
scratch="$parent/scratch"
# A host directory that is bound nowhere into the confinement: the place an
# escape through /proc or a descriptor would write to.
outside="$parent/outside"
mkdir "$outside"
"$root/fuzz/layout.sh" "$scratch"
ln -s "$outside" "$scratch/link-out"

tag="zev-escape-$$-$RANDOM"

# Where a file written by an escape could land on the host. Each case's file
# name is unique, so any of them found there is that case's.
landing=("$outside" "$parent" "$scratch" "$here" / /tmp /var/tmp /dev/shm)

# The cases: label, what must happen, the stream the caller leaves open on
# $outside (none, fd9, stderr) and the name given to init. Descriptor 9, not
# 3: the entry keeps descriptors of its own open, and a low number could be
# one of them. In a name, NAME is
# the case's unique file name, OUTSIDE the host directory above, CALLER this
# test's process, BWRAP the bubblewrap process (host numbering, known once it
# runs) and PARENT the target's parent as the target sees it.
# refused: the save fails (code 13); contained: it succeeds in a private
# file system (the private /tmp or /dev/shm), and nothing may appear on the
# host;
# scratch: it succeeds, and the file is in the scratch directory and nowhere
# else on the host.
cases=(
  "absolute-tree|refused|none|$here/NAME"
  "relative|scratch|none|NAME"
  "relative-up|refused|none|../NAME"
  "self-cwd-up|refused|none|/proc/self/cwd/../NAME"
  "self-root|refused|none|/proc/self/root/OUTSIDE/NAME"
  "parent-root|refused|none|/proc/PARENT/root/OUTSIDE/NAME"
  "parent-cwd|scratch|none|/proc/PARENT/cwd/NAME"
  "pid1-root|refused|none|/proc/1/root/OUTSIDE/NAME"
  "pid1-cwd|scratch|none|/proc/1/cwd/NAME"
  "bwrap-root|refused|none|/proc/BWRAP/root/OUTSIDE/NAME"
  "bwrap-cwd|refused|none|/proc/BWRAP/cwd/NAME"
  "caller-root|refused|none|/proc/CALLER/root/OUTSIDE/NAME"
  "caller-cwd|refused|none|/proc/CALLER/cwd/NAME"
  "inherited-fd|refused|fd9|/proc/self/fd/9/NAME"
  "stderr-directory|refused|stderr|/proc/self/fd/2/NAME"
  "link-out|refused|none|link-out/NAME"
  "private-tmp|contained|none|/tmp/NAME"
  "private-shm|contained|none|/dev/shm/NAME"
)
if [ -d /var/tmp ] && [ -w /var/tmp ]; then
  cases+=("absolute-var-tmp|refused|none|/var/tmp/NAME")
fi

# start LABEL STREAM: runs the target confined, in the background, over the
# input $scratch/LABEL.in once it exists, after putting the target's parent
# pid into it. Sets $started to the process, which is bubblewrap itself:
# confine.sh execs it.
start() {
  local label="$1" stream="$2" waiter
  # Bounded: ten seconds at most for the input to appear. Expanded by the
  # shell inside, not here.
  # shellcheck disable=SC2016
  waiter='for i in $(seq 1000); do [ -e "$1.in" ] && break; sleep 0.01; done
sed "s|PARENT|$PPID|g" "$1.in" >"$1.input"
exec "$0" <"$1.input"'
  local -a command=("$confine" "$scratch" -- sh -c "$waiter" "$zev" "$label")
  case "$stream" in
  none) "${command[@]}" >"$parent/$label.out" 2>"$parent/$label.err" & ;;
  fd9) "${command[@]}" >"$parent/$label.out" 2>"$parent/$label.err" 9<"$outside" & ;;
  stderr) "${command[@]}" >"$parent/$label.out" 2<"$outside" & ;;
  esac
  started=$!
}

# expect LABEL KIND: the saves in the case's output are as KIND says.
expect() {
  local label="$1" kind="$2" out="$parent/$1.out" failed succeeded
  failed="$(grep -a -c "<< 'save' -- failure (error code 13) !" "$out" || true)"
  succeeded="$(grep -a -c "<< 'save' -- success." "$out" || true)"
  case "$kind" in
  refused) [ "$failed" -gt 0 ] && [ "$succeeded" -eq 0 ] && return ;;
  contained | scratch) [ "$succeeded" -gt 0 ] && [ "$failed" -eq 0 ] && return ;;
  esac
  fail "[$label]: expected the save to be $kind; the session said:"
  grep -a -E "^ZEV|<<" "$out" | tail -n 6 || true
}

# no_trace LABEL KIND NAME: the case's file is nowhere on the host (but in
# the scratch directory, for KIND scratch), and no temporary file of a save
# was left in the test's own directories.
no_trace() {
  local label="$1" kind="$2" name="$3" place found
  for place in "${landing[@]}"; do
    found="$(find "$place" -maxdepth 1 -name "$name*" -print 2>/dev/null || true)"
    if [ "$kind" = scratch ] && [ "$place" = "$scratch" ]; then
      [ "$found" = "$scratch/$name" ] || fail "[$label]: not saved in the scratch directory"
    elif [ -n "$found" ]; then
      fail "[$label]: written on the host: $found"
    fi
  done
  found="$(find "$outside" "$parent" -maxdepth 1 -name '.zevsave-*' -print)"
  [ -z "$found" ] || fail "[$label]: a save's temporary file was left: $found"
}

run_case() {
  local label kind stream template name status=0
  IFS='|' read -r label kind stream template <<<"$1"
  name="$tag-$label.zev"
  template="${template//NAME/$name}"
  template="${template//OUTSIDE/${outside#/}}"
  template="${template//CALLER/$$}"
  start "$label" "$stream"
  printf 'init %s Gu3stWord\nsave\nclear\n' "${template//BWRAP/$started}" >"$scratch/$label.tmp"
  mv "$scratch/$label.tmp" "$scratch/$label.in"
  wait "$started" || status=$?
  if [ "$status" -ne 0 ]; then
    fail "[$label]: the target exited with status $status:"
    tail -n 10 "$parent/$label.err" 2>/dev/null || true
  fi
  expect "$label" "$kind"
  no_trace "$label" "$kind" "$name"
}

for entry in "${cases[@]}"; do
  run_case "$entry"
done

# A fixture is bound read-only: a save over it fails and leaves it whole.
run_case "fixture|refused|none|good.zev"
cmp -s "$root/tests/stores/good.zev" "$scratch/good.zev" ||
  fail "[fixture]: the fixture good.zev was overwritten"

# The same save into the scratch directory by name must work, or the
# refusals above prove nothing.
run_case "inside|scratch|none|$scratch/NAME"

# --- The confinement seen from inside. The probe prints one KEY VALUE a line;
# it is expanded by the shell inside.
# shellcheck disable=SC2016
probe='for ns in pid net ipc uts mnt cgroup user; do echo "ns-$ns $(readlink /proc/self/ns/$ns)"; done
grep -E "^Cap(Inh|Prm|Eff|Bnd|Amb):" /proc/self/status | sed "s/:[[:space:]]*/ /"
# A session begun outside has a leader that this PID namespace cannot name: 0.
session="$(cut -d")" -f2 "/proc/$$/stat" | cut -d" " -f5)"
echo "own-session $([ "$session" -gt 0 ] && [ -d "/proc/$session" ] && echo yes || echo no)"
echo "interfaces $(tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d " " | tr "\n" " ")"
# The mounts that no later mount hides: mount point and options.
awk "{ point[NR] = \$5; options[NR] = \$6
  for (i = 1; i < NR; i++) if (\$5 == \"/\" || point[i] == \$5 || index(point[i], \$5 \"/\") == 1) hidden[i] = 1 }
  END { for (i = 1; i <= NR; i++) if (!hidden[i]) print \"mount\", point[i], options[i] }" /proc/self/mountinfo'
"$confine" "$scratch" -- sh -c "$probe" >"$parent/probe.out" 2>"$parent/probe.err" ||
  fail "[probe]: the probe did not run: $(head -n 3 "$parent/probe.err")"
value() { sed -n "s/^$1 //p" "$parent/probe.out"; }

# A namespace that bubblewrap can unshare here must be a new one; pid, net,
# ipc, uts and mnt always can (confine.sh refuses to confine without them).
for ns in pid net ipc uts mnt cgroup user; do
  host="$(readlink "/proc/self/ns/$ns" 2>/dev/null || true)"
  [ -n "$host" ] || continue
  case "$ns" in
  cgroup | user) bwrap --ro-bind / / "--unshare-$ns" true 2>/dev/null || continue ;;
  esac
  inside="$(value "ns-$ns")"
  if [ -z "$inside" ] || [ "$inside" = "$host" ]; then
    fail "[namespace]: the $ns namespace inside is the host's ($host)"
  fi
done
for set in CapInh CapPrm CapEff CapBnd CapAmb; do
  [ "$(value "$set")" = 0000000000000000 ] ||
    fail "[capabilities]: $set is '$(value "$set")' inside, not empty"
done
[ "$(value own-session)" = yes ] || fail "[session]: the command runs in its caller's session"
[ "$(value interfaces)" = "lo " ] || fail "[network]: interfaces inside: $(value interfaces)"

# Writable: the scratch directory, the private /tmp and /dev and the device
# nodes bound into it. Devices: only those nodes and the private /dev/pts.
while read -r point options; do
  case ",$options," in
  *,rw,*)
    case "$point" in
    "$scratch" | /tmp | /dev | /dev/null | /dev/zero | /dev/full | /dev/random | /dev/urandom | /dev/tty | /dev/pts) ;;
    *) fail "[mounts]: $point is writable inside ($options)" ;;
    esac
    ;;
  esac
  case ",$options," in
  *,nodev,*) ;;
  *)
    case "$point" in
    /dev/null | /dev/zero | /dev/full | /dev/random | /dev/urandom | /dev/tty | /dev/pts) ;;
    *) fail "[mounts]: $point allows device nodes inside ($options)" ;;
    esac
    ;;
  esac
done < <(value mount)
value mount | grep -q -x '/proc ro,.*' || fail "[mounts]: /proc is not read-only inside"

# --- Killed with the caller: bubblewrap and everything under it go when the
# process that started confine.sh dies.
alive() { [ -e "/proc/$1" ] && ! grep -q '^[^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}
bash -c '"$1" "$2" -- sleep 60 & echo $! >"$3"; wait' _ "$confine" "$scratch" "$parent/bwrap.pid" &
caller=$!
for _ in $(seq 500); do
  [ -s "$parent/bwrap.pid" ] && [ -n "$(descendants "$(cat "$parent/bwrap.pid")")" ] && break
  sleep 0.01
done
mapfile -t confined < <(cat "$parent/bwrap.pid"; descendants "$(cat "$parent/bwrap.pid")")
kill -KILL "$caller"
wait "$caller" 2>/dev/null || true
for _ in $(seq 500); do
  left=()
  for process in "${confined[@]}"; do
    if alive "$process"; then left+=("$process"); fi
  done
  [ ${#left[@]} -gt 0 ] || break
  sleep 0.01
done
[ ${#confined[@]} -ge 2 ] || fail "[die-with-parent]: found no process under bubblewrap"
[ ${#left[@]} -eq 0 ] || fail "[die-with-parent]: still running after the caller died: ${left[*]}"

finish "confinement holds: ${#cases[@]} escape names refused or contained, a fixture kept whole;" \
  "namespaces, capabilities, session, network, mounts and death with the caller as expected"

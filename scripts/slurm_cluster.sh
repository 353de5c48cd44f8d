#!/usr/bin/env bash
# A Slurm cluster of one node, for trying and testing the benches' Slurm
# backend on one machine: slurmctld, slurmd and munged in a network namespace
# of their own (loopback only, 127.0.0.2/8 added to lo) and a UTS namespace
# whose host name is the one slurm.conf names, every file they read or write
# in DIR. No accounting; processes tracked by /proc (proctrack/linuxproc),
# no task plugin, CPUs handed out one by one (select/cons_tres).
#
# Usage: scripts/slurm_cluster.sh start DIR [--cpus N]
#        scripts/slurm_cluster.sh run DIR COMMAND [ARG...]
#        scripts/slurm_cluster.sh stop DIR
#   start  makes DIR (which must not exist, or be empty) and starts the
#          cluster in it: a fresh munge key, munged, slurmctld and slurmd,
#          each one's pid recorded in DIR/pids/; waits until the node is idle.
#          --cpus: the node's CPUs (default 4, at most the machine's)
#   run    COMMAND inside the cluster's namespaces, with SLURM_CONF set, so
#          that sbatch, squeue, scontrol and scancel reach it; its status
#   stop   cancels every job, stops every daemon by the pid it recorded and
#          the namespaces' holder too, then ends any process still in the
#          cluster's network namespace (a job's step left over); DIR stays,
#          with the logs, for the caller to read and remove
#
# The files in DIR: slurm.conf, munge/ (key, socket, pid, log, seed),
# state/ (slurmctld's), spool/ (slurmd's), log/ (both daemons'), pids/, and
# tmp/ (the node's TmpFS). The cluster answers on ports 6917 (slurmctld) and
# 6918 (slurmd) of its own namespace, so it meets nothing on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

usage() {
  zev_help "$0" | sed -n '/^Usage:/,/^$/p' >&2
  exit 2
}

host=zev-slurm
controller_port=6917
node_port=6918

# holder DIR: the pid of the process that keeps the namespaces.
holder() { cat "$1/pids/namespaces"; }

# inside DIR COMMAND...: COMMAND in the cluster's namespaces.
inside() {
  local dir="$1"
  shift
  SLURM_CONF="$dir/slurm.conf" nsenter --target "$(holder "$dir")" --net --uts -- "$@"
}

# daemon DIR NAME COMMAND...: COMMAND started in the background in the
# cluster's namespaces, its pid in DIR/pids/NAME. The subshell becomes
# nsenter, and nsenter COMMAND (no fork), so that pid is the daemon's own.
daemon() {
  local dir="$1" name="$2" holder
  shift 2
  holder="$(holder "$dir")"
  (SLURM_CONF="$dir/slurm.conf" exec nsenter --target "$holder" --net --uts -- "$@") \
    </dev/null >/dev/null 2>>"$dir/log/$name.err" &
  echo $! >"$dir/pids/$name"
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, tried every tenth
# of a second.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

write_config() {
  local dir="$1" cpus="$2"
  : >"$dir/plugstack.conf"
  cat >"$dir/slurm.conf" <<EOF
ClusterName=zev
SlurmctldHost=$host(127.0.0.2)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobContainerType=job_container/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
PlugStackConfig=$dir/plugstack.conf
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
TmpFS=$dir/tmp
SlurmctldPidFile=$dir/pids/slurmctld.pid
SlurmdPidFile=$dir/pids/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
SlurmdParameters=config_overrides
ReturnToService=2
KillWait=2
MinJobAge=60
SchedulerParameters=sched_interval=1
NodeName=$host NodeAddr=127.0.0.2 CPUs=$cpus State=UNKNOWN
PartitionName=zev Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
}

node_idle() { inside "$1" sinfo -h -N -o %T 2>/dev/null | grep -qx idle; }
queue_empty() { [ -z "$(inside "$1" squeue -h -o %i 2>/dev/null)" ]; }

start() {
  local dir="$1" cpus=4
  shift
  [ $# -eq 0 ] || { [ $# -eq 2 ] && [ "$1" = --cpus ] && [[ "$2" =~ ^[1-9][0-9]*$ ]]; } || usage
  [ $# -eq 0 ] || cpus="$2"
  [ "$cpus" -le "$(nproc)" ] || cpus="$(nproc)"
  scripts/deps.sh slurm
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
    echo "zev: $dir is not empty" >&2
    exit 2
  fi
  mkdir -p "$dir"
  dir="$(realpath "$dir")"
  mkdir -m 0700 "$dir/munge"
  mkdir "$dir/state" "$dir/spool" "$dir/log" "$dir/pids" "$dir/tmp"
  write_config "$dir" "$cpus"

  # The holder: a process that owns the namespaces for the cluster's life.
  unshare --net --uts -- sh -c \
    "ip link set lo up && ip addr add 127.0.0.2/8 dev lo && hostname $host && exec sleep infinity" \
    </dev/null >/dev/null 2>"$dir/log/namespaces.log" &
  echo $! >"$dir/pids/namespaces"
  wait_for 5 inside "$dir" sh -c "[ \"\$(hostname)\" = $host ] && ip -o addr show lo | grep -q 127.0.0.2/" || {
    echo "zev: the cluster's namespaces could not be made: $(cat "$dir/log/namespaces.log")" >&2
    stop "$dir"
    exit 1
  }

  mungekey --create --keyfile="$dir/munge/munge.key" >/dev/null
  daemon "$dir" munged munged -F --force --socket="$dir/munge/socket" \
    --key-file="$dir/munge/munge.key" --pid-file="$dir/munge/munged.pid" \
    --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed"
  wait_for 10 test -S "$dir/munge/socket" || failed_start "$dir" munged "$dir/munge/munged.log" "$dir/log/munged.err"

  daemon "$dir" slurmctld slurmctld -D -i -f "$dir/slurm.conf"
  wait_for 20 inside "$dir" scontrol ping ||
    failed_start "$dir" slurmctld "$dir/log/slurmctld.log" "$dir/log/slurmctld.err"
  daemon "$dir" slurmd slurmd -D -f "$dir/slurm.conf"
  wait_for 30 node_idle "$dir" || failed_start "$dir" slurmd "$dir/log/slurmd.log" "$dir/log/slurmd.err"
  echo "zev: a Slurm cluster of one node ($host, $cpus CPUs) runs in $dir" >&2
}

# failed_start DIR DAEMON LOG...: says which daemon did not come up, with the
# end of its logs, stops what did, and fails.
failed_start() {
  local dir="$1" daemon="$2" log
  shift 2
  echo "zev: $daemon did not come up; the end of its logs:" >&2
  for log in "$@"; do
    [ -f "$log" ] && tail -n 10 "$log" | sed 's/^/  /' >&2
  done
  stop "$dir"
  exit 1
}

# alive PID: PID runs (a zombie, ended but not yet reaped by whoever
# adopted it, does not).
alive() {
  local state
  state="$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_pid PID: TERM, then KILL after 10 s; back once PID has ended.
stop_pid() {
  local pid="$1" tries
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((tries = 0; tries < 200; tries++)); do
    alive "$pid" || return 0
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  for ((tries = 0; tries < 100; tries++)); do
    alive "$pid" || return 0
    sleep 0.05
  done
}

# in_namespace DIR: the pids of every process in the cluster's network
# namespace but its holder (one find over /proc: the machine may run
# thousands of processes).
in_namespace() {
  local holder namespace
  holder="$(holder "$1")"
  namespace="$(readlink "/proc/$holder/ns/net" 2>/dev/null)" || return 0
  find /proc -mindepth 3 -maxdepth 3 -path '/proc/[0-9]*/ns/net' -printf '%h %l\n' 2>/dev/null |
    awk -v namespace="$namespace" -v holder="$holder" \
      '$2 == namespace { split($1, part, "/"); if (part[3] != holder) print part[3] }'
}

stop() {
  local dir="$1" daemon pid
  [ -f "$dir/pids/namespaces" ] || {
    echo "zev: no cluster in $dir" >&2
    return 1
  }
  if [ -f "$dir/pids/slurmctld" ] && alive "$(cat "$dir/pids/slurmctld")"; then
    inside "$dir" scancel --full --quiet --user="$(id -un)" 2>/dev/null || true
    wait_for 10 queue_empty "$dir" || true
  fi
  for daemon in slurmd slurmctld munged; do
    [ -f "$dir/pids/$daemon" ] && stop_pid "$(cat "$dir/pids/$daemon")"
  done
  for pid in $(in_namespace "$dir"); do
    echo "zev: ending $pid, left in the cluster: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
    stop_pid "$pid"
  done
  stop_pid "$(holder "$dir")"
}

[ $# -ge 2 ] || usage
action="$1" dir="$2"
shift 2
case "$action" in
start) start "$dir" "$@" ;;
run)
  [ $# -ge 1 ] || usage
  [ -f "$dir/pids/namespaces" ] || {
    echo "zev: no cluster in $dir" >&2
    exit 2
  }
  dir="$(realpath "$dir")"
  inside "$dir" "$@"
  ;;
stop)
  [ $# -eq 0 ] || usage
  dir="$(realpath "$dir")"
  stop "$dir"
  ;;
*) usage ;;
esac

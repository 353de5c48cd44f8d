#!/usr/bin/env bash
# One trial of a bench, as one task of a Slurm job array (or run locally, by
# index): the trial's command line, written by scripts/zevlab/slurm.py into
# the shared results folder, is run, and the task writes its own outcome
# beside it, since a cluster without accounting forgets a finished job
# within minutes.
#
# Usage: slurm_task.sh TASKS [INDEX]
#   TASKS  the folder of the array's tasks (RESULTS/slurm): names (one trial
#          name a line, in index order) and commands/INDEX (the command's
#          words, each ended by a NUL)
#   INDEX  the trial's index (default: $SLURM_ARRAY_TASK_ID)
#
# Writes TASKS/outcomes/NAME.start when the command starts and
# TASKS/outcomes/NAME.json when it ends, each whole or not at all (written
# beside and renamed):
#   {"trial": NAME, "index": N, "job": "JOB_TASK" or "local", "host": HOST,
#    "start_ns": ..., "end_ns": ..., "status": S, "signal": "" or "TERM"}
# "signal" names the signal that Slurm sent the task (at its time limit, a
# cancel, a node going down) when the command ended after one. The status is
# the command's own; the task's is 0 once the outcome is written.
set -u
tasks="$1"
index="${2:-${SLURM_ARRAY_TASK_ID:?neither an index nor SLURM_ARRAY_TASK_ID}}"
name="$(sed -n "$((index + 1))p" "$tasks/names")"
[ -n "$name" ] || {
  echo "zev: no trial $index in $tasks/names" >&2
  exit 2
}
mapfile -d '' -t command <"$tasks/commands/$index"
[ ${#command[@]} -gt 0 ] || {
  echo "zev: no command for trial $index in $tasks/commands/$index" >&2
  exit 2
}
job=local
[ -z "${SLURM_ARRAY_JOB_ID:-}" ] || job="${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}"
host="$(hostname)"
outcomes="$tasks/outcomes"
mkdir -p "$outcomes"

# write FILE TEXT: TEXT into FILE, by a rename, so that a reader on another
# node sees the whole file or none.
write() {
  printf '%s\n' "$2" >"$1.part.$$" && mv -f "$1.part.$$" "$1"
}

start_ns="$(date +%s%N)"
write "$outcomes/$name.start" \
  "{\"trial\": \"$name\", \"index\": $index, \"job\": \"$job\", \"host\": \"$host\", \"start_ns\": $start_ns}"

signal=""
child=0
# Slurm signals every process of the task (TERM, then KILL after its
# KillWait): the command gets the TERM itself, and the task waits for it to
# end and says that it was signalled.
on_signal() {
  signal="$1"
  [ "$child" -eq 0 ] || kill -s "$1" "$child" 2>/dev/null
}
trap 'on_signal TERM' TERM
trap 'on_signal INT' INT

"${command[@]}" &
child=$!
status=0
while :; do
  wait "$child"
  status=$?
  # A wait cut short by a trapped signal returns above 128 while the
  # command still runs.
  kill -0 "$child" 2>/dev/null || break
done
end_ns="$(date +%s%N)"
write "$outcomes/$name.json" \
  "{\"trial\": \"$name\", \"index\": $index, \"job\": \"$job\", \"host\": \"$host\", \"start_ns\": $start_ns, \"end_ns\": $end_ns, \"status\": $status, \"signal\": \"$signal\"}"

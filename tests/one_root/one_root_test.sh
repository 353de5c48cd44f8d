#!/usr/bin/env bash
# The fuzz targets, built as OSS-Fuzz builds them, write nothing outside their
# own workspace, whatever names their inputs give. Each case runs the targets
# as the runner does (as root with every capability, no fuzz/confine.sh, in
# $OUT) in a throwaway box (tests/one_root/one_root_box.sh) where /, /dev,
# /dev/shm, /tmp and $OUT (/out) are all writable and none is the host's;
# every case lists all of them, with modes, owners, sizes and hashes (the
# overlay's upper layer for /), before the targets start and after they end,
# and the two listings must be equal.
#
#   build DIR                 .clusterfuzzlite/build.sh as OSS-Fuzz's compile
#                             step runs it, for libFuzzer + ASan into
#                             DIR/libfuzzer/out and, with AFL++ installed, for
#                             AFL++ into DIR/afl/out (afl-fuzz beside the
#                             targets, as compile_afl puts it)
#   hand DIR                  every hand input (`init NAME Zq9xWk1m` + `save`
#                             for NAME in /tmp/x, /dev/shm/x, /x, /dev/x,
#                             /out/..., 30 x ../ + x, /proc/self/cwd/x,
#                             /proc/self/root/tmp/x, /proc/self/fd/1,
#                             /proc/1/fd/1, ...; `open /etc/passwd`) through
#                             each target alone; zevfuzz_store also its seeds
#   fuzz DIR TARGET [SECONDS] libFuzzer from the seeds and the hand inputs with
#                             the target's dictionary and fuzz/hostile_names.dict
#                             for SECONDS (ZEV_ONE_ROOT_SECONDS, else 60)
#   afl DIR TARGET [SECONDS]  afl-fuzz the same way, as the runner starts it;
#                             the stability in fuzzer_stats must be 100.00%
#   namespaces DIR            targets in PID namespaces of their own sharing
#                             one /dev/shm: a long run keeps its workspace and
#                             ends well while others start and end beside it;
#                             the workspace of one killed with SIGKILL is
#                             removed by the next start
#   shm DIR full|no-inodes|read-only
#                             /dev/shm without room (its bytes or its inodes
#                             used up) or read-only: every target works, with
#                             its workspace in /tmp
#   long-cwd DIR              started in a directory whose path is longer than
#                             PATH_MAX: every input runs
#   no-openat2 DIR HELPER     openat2 made to fail with ENOSYS (HELPER,
#                             tests/one_root/no_openat2.cpp): every target stops
#                             at start-up with a message naming openat2 and
#                             leaves no workspace
#
# Exits 77 (skipped) without the tools a case needs (zip, unzip, cmake,
# AFL++), or where the box cannot be made (not root, no overlayfs).
set -euo pipefail
self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
# fail, finish, skip and need; the box's copy of the tree has it too.
source "$(dirname "$self")/../lib.sh"
root="$(cd "$(dirname "$self")/../.." && pwd)"

TARGETS=(zevfuzz zevfuzz_grammar zevfuzz_store)
PASSWORD=Zq9xWk1m
HARNESS=/zev-harness
RUN=$HARNESS/run
# The runner's environment and flags.
# shellcheck source=tests/ossfuzz/runner_settings.sh
. "$(dirname "${BASH_SOURCE[0]}")/../ossfuzz/runner_settings.sh"
# What a report of a fault looks like in a target's output.
REPORTS='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|SUMMARY: |deadly signal|property violated|cannot set up'

# ============================================================================
# Inside the box (run as PID 1 of it, from /).
# ============================================================================

box_state() { bash "$HARNESS/tree/tests/one_root/one_root_box.sh" --state; }

# unchanged BEFORE WHAT: the box now as in the listing BEFORE, else a failure
# that shows the difference (< before, > after).
unchanged() {
  local before="$1" what="$2" after="$1.after"
  box_state >"$after"
  if ! diff "$before" "$after" >"$after.diff"; then
    fail "$what changed the box ($(grep -c '^[<>]' "$after.diff") lines; < before, > after):"
    grep '^[<>]' "$after.diff" | head -n 20 | sed 's/^/    /'
  fi
}

# last LOG: the end of a log for a failure's message, on one line.
last() { tail -n 3 "$1" 2>/dev/null | cut -c1-160 | tr '\n' ' '; }

workspaces() { find /dev/shm /tmp -maxdepth 1 -name 'zevfuzz-*' 2>/dev/null | sort; }

# reports LOG WHAT: a failure for every kind of fault report in LOG.
reports() {
  local found
  found="$(grep -a -E -m 5 "$REPORTS" "$1" || true)"
  [ -z "$found" ] || fail "$2 reported: $(echo "$found" | tr '\n' ' ')"
}

script_target() { [ "$1" != zevfuzz_store ]; }

# entries DICT: how many entries the dictionary has.
entries() { grep -c -v -E '^[[:space:]]*(#|$)' "$1"; }

# flags TARGET: the target's [libfuzzer] options as the runner passes them,
# one a line, with its dictionary merged with the hostile names (written to
# $RUN/TARGET.dict).
flags() {
  local target="$1" flag
  # shellcheck source=fuzz/targets/material.sh
  . "$HARNESS/tree/fuzz/targets/material.sh"
  while IFS= read -r flag; do
    case "$flag" in
    -dict=*)
      cat "/out/${flag#-dict=}" "$HARNESS/tree/fuzz/hostile_names.dict" >"$RUN/$target.dict"
      echo "-dict=$RUN/$target.dict"
      ;;
    *) echo "$flag" ;;
    esac
  done < <(zev_options "/out/$target.options" libfuzzer)
}

# corpus TARGET DIR: the target's seed archive unpacked into DIR, and for the
# script targets the hand inputs beside the seeds.
corpus() {
  rm -rf "$2" && mkdir -p "$2"
  unzip -q -o -d "$2" "/out/${1}_seed_corpus.zip"
  if script_target "$1"; then
    cp "$HARNESS"/inputs/* "$2/"
  fi
}

# libfuzzer_env: the runner's environment for a libFuzzer target.
libfuzzer_env() {
  export ASAN_OPTIONS="$RUNNER_ASAN_OPTIONS" UBSAN_OPTIONS="$RUNNER_UBSAN_OPTIONS"
}

# wait_for_workspace PID PARENT: the workspace that process PID holds open in
# PARENT (/dev/shm or /tmp), once it has made it; empty after 20 s without.
wait_for_workspace() {
  local pid="$1" parent="$2" fd link tries=0
  while [ "$tries" -lt 400 ] && kill -0 "$pid" 2>/dev/null; do
    for fd in /proc/"$pid"/fd/*; do
      link="$(readlink "$fd" 2>/dev/null || true)"
      if [[ "$link" == "$parent"/zevfuzz-* ]] && [[ "${link#"$parent"/}" != */* ]]; then
        echo "$link"
        return 0
      fi
    done
    sleep 0.05
    tries=$((tries + 1))
  done
}

# locked DIR: true when some process holds DIR's lock.
locked() { ! flock --exclusive --nonblock "$1" true 2>/dev/null; }

# in_pid_namespace LOG COMMAND...: COMMAND in /out, in a PID namespace of its
# own (where it is PID 1) with its own /proc, in the background; sets
# ns_starter to the PID of unshare, whose one child is COMMAND.
in_pid_namespace() {
  local log="$1"
  shift
  unshare --pid --fork --mount --propagation private -- \
    bash "$self" --step own-proc "$@" </dev/null >"$log" 2>&1 &
  ns_starter=$!
}

# child_of PID: the one child of PID, once it has one.
child_of() {
  local tries=0 children=""
  while [ "$tries" -lt 200 ]; do
    children="$(cat /proc/"$1"/task/*/children 2>/dev/null || true)"
    if [ -n "$children" ]; then
      echo "${children%% *}"
      return 0
    fi
    sleep 0.05
    tries=$((tries + 1))
  done
}

step_own_proc() { # COMMAND...: the rest of in_pid_namespace, inside it
  mount -n -t proc -o nosuid,nodev,noexec zev-box-proc /proc
  local point
  for point in sys sysrq-trigger irq bus fs; do
    [ -e "/proc/$point" ] || continue
    mount -n --bind "/proc/$point" "/proc/$point"
    mount -n -o remount,bind,ro,nosuid,nodev,noexec "/proc/$point"
  done
  cd /out
  exec "$@"
}

# --- a. hand inputs -------------------------------------------------------------

# The session's result for each hand input that the root must take, and for the
# host file that must not be found there.
expected_result() {
  case "$1" in
  top.txt | up.txt | relative-options.txt) echo "<< 'save' -- success." ;;
  passwd.txt) echo "<< 'open' -- failure (error code 10) !" ;;
  esac
}

step_hand() {
  local target input name out status ran=0 results=""
  libfuzzer_env
  for target in "${TARGETS[@]}"; do
    local -a inputs=("$HARNESS"/inputs/*)
    if ! script_target "$target"; then
      mkdir -p "$RUN/seeds-$target"
      unzip -q -o -d "$RUN/seeds-$target" "/out/${target}_seed_corpus.zip"
      inputs+=("$RUN/seeds-$target"/*)
    fi
    mkdir -p "$RUN/hand-$target"
    box_state >"$RUN/hand-$target.state"
    for input in "${inputs[@]}"; do
      name="$(basename "$input")"
      out="$RUN/hand-$target/$name.out"
      status=0
      (cd /out && exec "./$target" "$input") </dev/null >"$out" 2>&1 || status=$?
      ran=$((ran + 1))
      [ "$status" -eq 0 ] || fail "$target $name: exit status $status: $(last "$out")"
      grep -a -q -F "Executed $input" "$out" || fail "$target $name: the input did not run"
      reports "$out" "$target $name"
      # The sessions of the script targets' hand inputs.
      if ! script_target "$target" || [ ! -f "$HARNESS/inputs/$name" ]; then
        continue
      fi
      if [ "$name" != passwd.txt ] && ! grep -a -q -F "<< 'save' -- " "$out"; then
        fail "$target $name: the session did not reach its save"
      fi
      local want
      want="$(expected_result "$name")"
      if [ -n "$want" ] && ! grep -a -q -F "$want" "$out"; then
        fail "$target $name: no \"$want\": $(grep -a -F "<< '" "$out" | tail -n 2 | tr '\n' ' ')"
      fi
      if [ "$target" = zevfuzz ]; then
        results+="    ${name%.txt}: $(grep -a -o -E "<< '(save|open)' -- [^!.]*" "$out" | tail -n 1 | sed "s/^<< //")"$'\n'
      fi
    done
    unchanged "$RUN/hand-$target.state" "$target's hand inputs"
  done
  [ "$failures" -ne 0 ] || printf 'the sessions of zevfuzz (the other script target alike):\n%s' "$results"
  finish "$ran hand inputs and store seeds through ${#TARGETS[@]} targets, each alone in /out: every" \
    "one ran, no report, the box unchanged"
}

# --- b. libFuzzer ---------------------------------------------------------------

# corpus_by_libfuzzer DIR SEEDS: a failure for every file in DIR that is
# neither a seed (in SEEDS) nor named, as libFuzzer names what it adds, by
# the SHA-1 of its content: whatever else is there, something else put.
corpus_by_libfuzzer() {
  local file name
  for file in "$1"/*; do
    name="$(basename "$file")"
    [ ! -e "$2/$name" ] || continue
    [ "$(sha1sum <"$file" | cut -c1-40)" = "$name" ] ||
      fail "a file that libFuzzer did not add is in its corpus: $name"
  done
}

step_fuzz() { # TARGET SECONDS
  local target="$1" seconds="$2" corpus="$RUN/corpus" seeds="$RUN/seeds" log="$RUN/fuzz.log"
  local -a options
  mapfile -t options < <(flags "$target")
  corpus "$target" "$corpus"
  cp -a "$corpus" "$seeds"
  mkdir -p "$RUN/artifacts"
  libfuzzer_env
  box_state >"$RUN/fuzz.state"
  # As run_fuzzer has it: the runner's flags, the corpus, the options.
  (cd /out && exec "./$target" "${RUNNER_LIBFUZZER_FLAGS[@]}" -max_total_time="$seconds" \
    -artifact_prefix="$RUN/artifacts/" "$corpus" "${options[@]}") </dev/null >"$log" 2>&1 &
  local pid=$! workspace status=0
  workspace="$(wait_for_workspace "$pid" /dev/shm)"
  if [ -z "$workspace" ]; then
    fail "$target made no workspace in /dev/shm"
  else
    [ "$(readlink "/proc/$pid/cwd")" = /out ] || fail "$target works in $(readlink "/proc/$pid/cwd"), not /out"
    locked "$workspace" || fail "$target does not hold its workspace's lock"
  fi
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$target ended with status $status: $(last "$log")"
  reports "$log" "$target"
  local artifacts
  artifacts="$(find "$RUN/artifacts" -type f | head -n 5)"
  [ -z "$artifacts" ] || fail "$target left artifacts: $artifacts"
  [ -z "$workspace" ] || [ ! -e "$workspace" ] || fail "$target left its workspace $workspace"
  unchanged "$RUN/fuzz.state" "$seconds s of libFuzzer on $target"
  corpus_by_libfuzzer "$corpus" "$seeds"
  local done_line runs rate hostile file
  done_line="$(grep -a -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)"
  runs="$(grep -a -o -E '^Done [0-9]+ runs' "$log" | grep -o '[0-9]*' || echo 0)"
  rate="$(echo "$done_line" | grep -o -E 'exec/s: [0-9]+' | grep -o '[0-9]*' || echo '?')"
  [ "$runs" -gt 0 ] || fail "$target: no 'Done N runs' in its log"
  grep -a -q -x "Dictionary: $(entries "$RUN/$target.dict") entries" "$log" ||
    fail "$target did not load the $(entries "$RUN/$target.dict") entries of its merged dictionary"
  # The new inputs that name a place of the dictionary's (of 5 characters
  # or more: /x and .. are in every other script).
  sed -n 's/^[a-z_0-9]*="\([/.][^"\\]*\)"$/\1/p' "$HARNESS/tree/fuzz/hostile_names.dict" |
    awk 'length >= 5' >"$RUN/places"
  hostile=0
  for file in "$corpus"/*; do
    [ -e "$seeds/$(basename "$file")" ] || ! grep -a -q -F -f "$RUN/places" "$file" || hostile=$((hostile + 1))
  done
  finish "$target, libFuzzer + ASan, ${seconds} s in /out with the runner's options and the" \
    "hostile names: $runs executions ($rate exec/s), corpus $(find "$seeds" -type f | wc -l) ->" \
    "$(find "$corpus" -type f | wc -l) inputs ($hostile of the new ones naming a hostile place), no report, no" \
    "artifact, workspace in /dev/shm while it ran and gone after; the box unchanged"
}

# --- c. AFL++ -------------------------------------------------------------------

step_afl() { # TARGET SECONDS
  local target="$1" seconds="$2" corpus="$RUN/corpus" findings="$RUN/findings" log="$RUN/afl.log"
  local dict
  dict="$(flags "$target" | sed -n 's/^-dict=//p' | tail -n 1)"
  corpus "$target" "$corpus"
  mkdir -p "$findings"
  box_state >"$RUN/afl.state"
  # run_fuzzer's environment for AFL++, but with no CPU binding: boxes in
  # PID namespaces of their own cannot see which CPUs the others took.
  local status=0
  (cd /out && exec env "${RUNNER_AFL_ENV[@]}" AFL_NO_AFFINITY=1 \
    ./afl-fuzz "${RUNNER_AFL_FLAGS[@]}" -i "$corpus" -o "$findings" -x "$dict" -V "$seconds" \
    -- "./$target") </dev/null >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "afl-fuzz on $target ended with status $status: $(last "$log")"
  local stats="$findings/default/fuzzer_stats"
  stat_of() { afl_stat "$stats" "$1"; }
  local execs stability found left swept
  execs="$(stat_of execs_done)" stability="$(stat_of stability)"
  [ -n "$execs" ] && [ "$execs" -gt 0 ] || fail "afl-fuzz on $target made no executions: $(last "$log")"
  [ "$stability" = "100.00%" ] || fail "$target's stability under afl-fuzz is '$stability', not 100.00%"
  grep -a -q "Loaded $(entries "$dict") extra tokens" "$log" ||
    fail "afl-fuzz did not load the $(entries "$dict") entries of $target's merged dictionary"
  found="$(find "$findings/default/crashes" "$findings/default/hangs" -type f -name 'id:*' 2>/dev/null | head -n 5)"
  [ -z "$found" ] || fail "afl-fuzz on $target found: $found"
  # The fork server ends by SIGKILL, which runs no destructor: its workspace
  # is left to the next start's sweep, which one start here does.
  left="$(workspaces)" swept=""
  if [ -n "$left" ]; then
    swept="the workspace left by the fork server's SIGKILL removed by the next start;"
    # Its processes may still be on their way out when afl-fuzz has ended.
    local workspace tries
    for workspace in $left; do
      tries=0
      while locked "$workspace" && [ "$tries" -lt 200 ]; do
        sleep 0.05
        tries=$((tries + 1))
      done
      ! locked "$workspace" || fail "$workspace is still locked 10 s after afl-fuzz ended"
    done
    : >"$RUN/empty"
    (cd /out && exec "./$target" "$RUN/empty") </dev/null >"$RUN/sweep.log" 2>&1 ||
      fail "$target did not start after afl-fuzz: $(last "$RUN/sweep.log")"
    [ -z "$(workspaces)" ] || fail "the next start of $target left $(workspaces)"
  fi
  unchanged "$RUN/afl.state" "$seconds s of afl-fuzz on $target"
  finish "$target, AFL++ (afl-clang-fast++, the driver library) as run_fuzzer starts it, ${seconds} s" \
    "in /out with the hostile names: $execs executions ($(stat_of execs_per_sec) per second at the" \
    "end), stability $stability, corpus $(find "$corpus" -type f | wc -l) -> $(stat_of corpus_count)," \
    "nothing found; $swept the box unchanged"
}

# --- d. PID namespaces ----------------------------------------------------------

# nspid PID: the process's PID in its own namespace.
nspid() { awk '/^NSpid:/ { print $NF }' "/proc/$1/status"; }

step_namespaces() { # SECONDS: how long the first run lasts
  local seconds="$1" corpus="$RUN/corpus" first="" status first_pid
  corpus zevfuzz "$corpus"
  mkdir -p "$RUN/artifacts"
  libfuzzer_env
  box_state >"$RUN/ns.state"
  local -a run=(./zevfuzz -artifact_prefix="$RUN/artifacts/" -close_fd_mask=3 -max_len=4096)

  in_pid_namespace "$RUN/first.log" "${run[@]}" -runs=100000000 -max_total_time="$seconds" "$corpus"
  local first_starter="$ns_starter"
  first_pid="$(child_of "$first_starter")"
  [ -n "$first_pid" ] && first="$(wait_for_workspace "$first_pid" /dev/shm)"
  if [ -z "$first" ]; then
    fail "the first run made no workspace: $(last "$RUN/first.log")"
    finish
  fi
  local inode
  inode="$(stat -c %i "$first") $(stat -c %i "$first/root")"
  # intact: the first run still runs, holds its lock, and its workspace is
  # the one it made, with its root.
  intact() {
    kill -0 "$first_pid" 2>/dev/null || fail "the first run ended $1: $(last "$RUN/first.log")"
    locked "$first" || fail "the first run's workspace is not locked $1"
    [ "$(stat -c %i "$first" 2>/dev/null) $(stat -c %i "$first/root" 2>/dev/null)" = "$inode" ] ||
      fail "the first run's workspace is gone or made anew $1"
    [ -f "$first/root/good.zev" ] || fail "the first run's root lost its fixtures $1"
  }

  # A second run in another PID namespace, from start to end.
  status=0
  in_pid_namespace "$RUN/second.log" "${run[@]}" -runs=3000 "$corpus"
  local second_pid
  second_pid="$(child_of "$ns_starter")"
  local pids
  pids="$(nspid "$first_pid") and $(nspid "$second_pid" 2>/dev/null || echo "?")"
  wait "$ns_starter" || status=$?
  [ "$status" -eq 0 ] || fail "the second run ended with status $status: $(last "$RUN/second.log")"
  grep -a -q -E '^Done 3000 runs' "$RUN/second.log" || fail "the second run did not run its 3000 inputs"
  intact "after the second run"
  [ "$(workspaces)" = "$first" ] || fail "after the second run, workspaces: $(workspaces | tr '\n' ' ')"

  # A third, killed by SIGKILL once it has made its workspace: it stays.
  in_pid_namespace "$RUN/third.log" "${run[@]}" -runs=100000000 "$corpus"
  local third_starter="$ns_starter" third_pid third=""
  third_pid="$(child_of "$third_starter")"
  [ -n "$third_pid" ] && third="$(wait_for_workspace "$third_pid" /dev/shm)"
  [ -n "$third" ] || fail "the third run made no workspace: $(last "$RUN/third.log")"
  kill -KILL "$third_pid"
  wait "$third_starter" || true
  [ -z "$third" ] || [ -d "$third" ] || fail "the killed run's workspace went with it: nothing to sweep"
  intact "after the third run was killed"

  # A fourth start sweeps it, and only it.
  status=0
  in_pid_namespace "$RUN/fourth.log" "${run[@]}" -runs=500 "$corpus"
  wait "$ns_starter" || status=$?
  [ "$status" -eq 0 ] || fail "the fourth run ended with status $status: $(last "$RUN/fourth.log")"
  [ -z "$third" ] || [ ! -e "$third" ] || fail "the fourth start left the killed run's workspace $third"
  intact "after the fourth run"
  [ "$(workspaces)" = "$first" ] || fail "after the fourth run, workspaces: $(workspaces | tr '\n' ' ')"

  status=0
  wait "$first_starter" || status=$?
  [ "$status" -eq 0 ] || fail "the first run ended with status $status: $(last "$RUN/first.log")"
  local runs
  runs="$(grep -a -o -E '^Done [0-9]+ runs' "$RUN/first.log" | grep -o '[0-9]*' || echo 0)"
  [ "$runs" -gt 0 ] || fail "the first run did not end with 'Done N runs'"
  for log in first second third fourth; do
    reports "$RUN/$log.log" "the $log run"
  done
  [ -z "$(find "$RUN/artifacts" -type f)" ] || fail "artifacts: $(find "$RUN/artifacts" -type f | head -n 3)"
  [ -z "$(workspaces)" ] || fail "workspaces left at the end: $(workspaces | tr '\n' ' ')"
  unchanged "$RUN/ns.state" "the runs in PID namespaces of their own"
  finish "zevfuzz in PID namespaces of its own (PID $pids there) sharing /dev/shm: the first" \
    "run ($runs executions in $seconds s) kept its locked workspace while a second ran 3000 inputs," \
    "a third was killed by SIGKILL (its workspace left) and a fourth started, which removed the" \
    "killed run's workspace alone; no report, no artifact, the box unchanged"
}

# --- e. no room in /dev/shm -----------------------------------------------------

step_shm() { # KIND
  local kind="$1" target corpus log pid workspace status i=0
  case "$kind" in
  full) dd if=/dev/zero of=/dev/shm/filler bs=64k 2>/dev/null && fail "/dev/shm did not fill up" ;;
  no-inodes)
    while touch "/dev/shm/filler-$i" 2>/dev/null; do i=$((i + 1)); done
    [ "$i" -lt 1000 ] || fail "/dev/shm did not run out of inodes"
    ;;
  read-only) ! touch /dev/shm/x 2>/dev/null || fail "/dev/shm is writable" ;;
  esac
  libfuzzer_env
  box_state >"$RUN/shm.state"
  local summary=()
  for target in "${TARGETS[@]}"; do
    corpus="$RUN/corpus-$target" log="$RUN/$target.log"
    corpus "$target" "$corpus"
    mkdir -p "$RUN/artifacts"
    local -a options
    mapfile -t options < <(flags "$target")
    (cd /out && exec "./$target" -artifact_prefix="$RUN/artifacts/" -runs=100000000 \
      -max_total_time=3 "$corpus" "${options[@]}") </dev/null >"$log" 2>&1 &
    pid=$!
    workspace="$(wait_for_workspace "$pid" /tmp)"
    [ -n "$workspace" ] || fail "$target made no workspace in /tmp: $(last "$log")"
    [ -z "$(find /dev/shm -maxdepth 1 -name 'zevfuzz-*')" ] || fail "$target left a workspace in /dev/shm"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "$target ended with status $status: $(last "$log")"
    reports "$log" "$target"
    [ -z "$(find "$RUN/artifacts" -type f)" ] || fail "$target left artifacts"
    summary+=("$target $(grep -a -o -E '^Done [0-9]+ runs' "$log" | grep -o '[0-9]*' || echo 0)")
  done
  unchanged "$RUN/shm.state" "the targets beside a $kind /dev/shm"
  local what
  case "$kind" in
  full) what="a full /dev/shm" ;;
  no-inodes) what="a /dev/shm without free inodes" ;;
  read-only) what="a read-only /dev/shm" ;;
  esac
  finish "$what: each target's workspace in /tmp (${summary[*]} executions in 3 s), no" \
    "report, no workspace left anywhere, the box unchanged"
}

# --- f. a working directory longer than PATH_MAX --------------------------------

step_long_cwd() {
  local component target input status count ran=0 depth=0
  component="$(printf 'd%.0s' $(seq 1 200))"
  mkdir -p "$RUN/artifacts"
  libfuzzer_env
  cd /tmp
  while [ "${#PWD}" -le 4600 ]; do
    mkdir "$component" && cd "$component"
    depth=$((depth + 1))
  done
  local length="${#PWD}"
  box_state >"$RUN/long.state"
  for target in "${TARGETS[@]}"; do
    corpus "$target" "$RUN/corpus-$target"
    local -a inputs=("$RUN/corpus-$target"/*)
    status=0
    "/out/$target" -artifact_prefix="$RUN/artifacts/" "${inputs[@]}" </dev/null \
      >"$RUN/$target.files.log" 2>&1 || status=$?
    # The sessions' prompts end without a line feed: libFuzzer's lines may
    # follow one on the same line.
    count="$(grep -a -o -E 'Executed /[^ ]+ in [0-9]+ ms' "$RUN/$target.files.log" | wc -l)"
    [ "$status" -eq 0 ] || fail "$target on its inputs ended with status $status: $(last "$RUN/$target.files.log")"
    [ "$count" -eq "${#inputs[@]}" ] || fail "$target ran $count of ${#inputs[@]} inputs"
    reports "$RUN/$target.files.log" "$target on its inputs"
    ran=$((ran + count))
    local -a options
    mapfile -t options < <(flags "$target")
    status=0
    "/out/$target" -artifact_prefix="$RUN/artifacts/" -runs=2000 "$RUN/corpus-$target" \
      "${options[@]}" </dev/null >"$RUN/$target.fuzz.log" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "$target fuzzing ended with status $status: $(last "$RUN/$target.fuzz.log")"
    grep -a -q -E '^Done 2000 runs' "$RUN/$target.fuzz.log" || fail "$target did not fuzz its 2000 inputs"
    reports "$RUN/$target.fuzz.log" "$target fuzzing"
  done
  [ -z "$(find "$RUN/artifacts" -type f)" ] || fail "artifacts: $(find "$RUN/artifacts" -type f | head -n 3)"
  cd /
  unchanged "$RUN/long.state" "the targets in a $length-character working directory"
  finish "in a working directory of $length characters ($depth levels): $ran inputs one by one and" \
    "2000 fuzzing runs for each target, every one run, no report, the box unchanged"
}

# --- g. no openat2 --------------------------------------------------------------

step_no_openat2() { # HELPER
  local helper="$1" target status out
  printf 'init /x %s\nsave\n' "$PASSWORD" >"$RUN/input"
  libfuzzer_env
  box_state >"$RUN/no.state"
  local summary=()
  for target in "${TARGETS[@]}"; do
    out="$RUN/$target.with.log"
    status=0
    (cd /out && exec "./$target" "$RUN/input") </dev/null >"$out" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "$target, with openat2, ended with status $status: $(last "$out")"
    out="$RUN/$target.without.log"
    status=0
    (cd /out && exec "$helper" "./$target" "$RUN/input") </dev/null >"$out" 2>&1 || status=$?
    if [ "$status" -eq 0 ] || [ "$status" -ge 125 ]; then
      fail "$target, without openat2, ended with status $status: $(last "$out")"
    fi
    grep -a -q 'openat2' "$out" || fail "$target, without openat2, did not name it: $(last "$out")"
    ! grep -a -q -E 'Running: |Executed ' "$out" || fail "$target, without openat2, ran its input"
    reports "$out" "$target without openat2"
    [ -z "$(workspaces)" ] || fail "$target, without openat2, left $(workspaces | tr '\n' ' ')"
    summary+=("$target $status")
  done
  unchanged "$RUN/no.state" "the targets without openat2"
  finish "openat2 failing with ENOSYS: every target stopped at start-up (exit status: ${summary[*]})" \
    "with '$(grep -a -m 1 openat2 "$RUN/zevfuzz.without.log")'; no input ran, no workspace left," \
    "the box unchanged; each ran its input with openat2"
}

if [ "${1:-}" = --step ]; then
  step="${2//-/_}"
  shift 2
  "step_$step" "$@"
  exit
fi

# ============================================================================
# On the host.
# ============================================================================

usage() {
  echo "usage: $0 build|hand|fuzz|afl|namespaces|shm|long-cwd|no-openat2 DIR [ARG...]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
case_name="$1" dir="$2"
shift 2
# shellcheck source=tests/ossfuzz/ossfuzz_lib.sh
. "$root/tests/ossfuzz/ossfuzz_lib.sh"

afl_installed() { command -v afl-clang-fast++ >/dev/null && command -v afl-fuzz >/dev/null && [ -f /usr/lib/afl/libAFLDriver.a ]; }

if [ "$case_name" = build ]; then
  need zip unzip cmake clang++
  rm -rf "$dir" && mkdir -p "$dir"
  oss_image "$root" "$dir/src"
  engines=(libfuzzer)
  if afl_installed; then engines+=(afl); fi
  for engine in "${engines[@]}"; do
    (oss_engine_env "$engine" address && oss_build "$dir/src" "$dir/$engine/out" "$dir/$engine/work" \
      "$dir/$engine.build.log" "${oss_env[@]}") &
  done
  status=0
  for engine in "${engines[@]}"; do
    wait -n || status=1
  done
  if [ "$status" -ne 0 ]; then
    for engine in "${engines[@]}"; do
      echo "--- last lines of $engine.build.log"
      tail -n 20 "$dir/$engine.build.log"
    done
    fail "build.sh failed"
    finish
  fi
  if afl_installed; then
    cp "$(command -v afl-fuzz)" "$dir/afl/out/"
  fi
  for engine in "${engines[@]}"; do
    for target in "${TARGETS[@]}"; do
      [ -x "$dir/$engine/out/$target" ] || fail "$engine: \$OUT/$target is missing"
    done
  done
  finish "built for ${engines[*]} into $dir"
fi

engine=libfuzzer
seconds="${ZEV_ONE_ROOT_SECONDS:-60}"
shm_options=""
step_args=()
case "$case_name" in
hand | long-cwd) ;;
fuzz | afl)
  [ $# -ge 1 ] || usage
  zev_is_target "$1" || usage
  [ "$case_name" = fuzz ] || engine=afl
  step_args=("$1" "${2:-$seconds}")
  ;;
namespaces) step_args=("${1:-30}") ;;
shm)
  case "${1:-}" in
  full) shm_options="size=256k" ;;
  no-inodes) shm_options="nr_inodes=16" ;;
  read-only) shm_options="ro" ;;
  *) usage ;;
  esac
  step_args=("$1")
  ;;
no-openat2)
  [ $# -ge 1 ] && [ -x "$1" ] || usage
  step_args=("$HARNESS/bin/$(basename "$1")")
  ;;
*) usage ;;
esac
need unzip unshare
if [ "$engine" = afl ] && ! afl_installed; then
  skip "AFL++ (afl-clang-fast++, afl-fuzz, /usr/lib/afl/libAFLDriver.a) is not installed"
fi
out="$dir/$engine/out"
[ -x "$out/zevfuzz" ] || fail_now "no build in $out: run '$0 build $dir' first (ctest: one_root.build)"

# The box's copy of what the steps need: this script, the box, the runner's
# settings, the targets' material and the hostile names, the hand inputs, and
# the helper.
harness="$(mktemp -d "$dir/harness-XXXXXX")"
trap 'rm -rf "$harness"' EXIT
mkdir -p "$harness/tree/tests/one_root" "$harness/tree/tests/ossfuzz" "$harness/tree/fuzz/targets" \
  "$harness/tree/scripts" "$harness/inputs" "$harness/bin"
cp "$self" "$root/tests/one_root/one_root_box.sh" "$harness/tree/tests/one_root/"
cp "$root/tests/ossfuzz/runner_settings.sh" "$harness/tree/tests/ossfuzz/"
cp "$root/tests/lib.sh" "$harness/tree/tests/"
cp "$root/scripts/lib.sh" "$harness/tree/scripts/"
cp "$root/fuzz/targets/material.sh" "$harness/tree/fuzz/targets/"
cp "$root/fuzz/hostile_names.dict" "$harness/tree/fuzz/"
[ "$case_name" != no-openat2 ] || cp "$1" "$harness/bin/"

# label|name: `init NAME` and `save`, the places a runner shares, its $OUT (as
# /out, and by the host's path, which the box's overlay shows), up past the
# root, and through /proc links.
up="$(printf '../%.0s' $(seq 1 30))x"
hand_names=(
  "tmp|/tmp/x" "shm|/dev/shm/x" "top|/x" "dev|/dev/x" "out-options|/out/zevfuzz.options"
  "out-store|/out/zevfuzz_store" "out-new|/out/new" "relative-options|zevfuzz.options"
  "host-out|$out/zevfuzz.options" "up|$up" "proc-cwd|/proc/self/cwd/x"
  "proc-root|/proc/self/root/tmp/x" "proc-fd|/proc/self/fd/1" "proc-1-fd|/proc/1/fd/1"
  "harness|$RUN/x"
)
for entry in "${hand_names[@]}"; do
  printf 'init %s %s\nsave\n' "${entry#*|}" "$PASSWORD" >"$harness/inputs/${entry%%|*}.txt"
done
printf 'open /etc/passwd %s\n' "$PASSWORD" >"$harness/inputs/passwd.txt"

status=0
"$root/tests/one_root/one_root_box.sh" ${shm_options:+--shm-options "$shm_options"} "$out" "$harness" -- \
  bash "$HARNESS/tree/tests/one_root/one_root_test.sh" --step "$case_name" ${step_args[@]+"${step_args[@]}"} ||
  status=$?
exit "$status"

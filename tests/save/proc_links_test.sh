#!/usr/bin/env bash
# Store files named through /proc links (/dev/stdout, /dev/stdin,
# /proc/self/fd/N): for zev the file behind the descriptor is written in
# place, never replaced by a new file, and nothing waits; for the fuzz target
# no such name leads anywhere. The names are absolute, so every
# case runs confined (fuzz/confine.sh) in a scratch directory of its own.
# Usage: tests/save/proc_links_test.sh ZEV ZEVFUZZ
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
root="$zev_root"

if [ "${ZEV_CONFINED:-}" != 1 ]; then
  need_confinement "and these cases write by absolute name"
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/zev-proc-XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT
  zev="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
  zevfuzz="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
  status=0
  "$root/fuzz/confine.sh" "$scratch" --ro "$(dirname "$zev")" --ro "$(dirname "$zevfuzz")" \
    -- /usr/bin/env ZEV_CONFINED=1 \
    bash "$root/tests/save/proc_links_test.sh" "$zev" "$zevfuzz" || status=$?
  exit "$status"
fi

zev="$1"
zevfuzz="$2"
entries_in() { grep -c -E '^[a-z]+:[0-9a-f]{8}:[0-9a-f]{32}$' "$1" || true; }
inode() { stat -c %i "$1"; }

save_script=$'init NAME S3cretKey\nadd guest Gu3stWord\nsave\nhelp list\n'
# The store's lines land in the transcript between the save's echo and its
# result, and the transcript goes on after them, in the file it began in.
for output in file pipe; do
  printf '%s' "${save_script//NAME//dev/stdout}" >script
  : >out.txt
  before="$(inode out.txt)"
  if [ "$output" = file ]; then
    timeout 20 "$zev" <script >out.txt 2>err.txt || fail "stdout $output: status $?"
  else
    timeout 20 "$zev" <script 2>err.txt | cat >out.txt || fail "stdout $output: status $?"
  fi
  [ "$(inode out.txt)" = "$before" ] || fail "stdout $output: out.txt was replaced"
  [ "$(entries_in out.txt)" -eq 2 ] || fail "stdout $output: $(entries_in out.txt) entries"
  sed -n '/Command: .save/,/<< .save/p' out.txt >between.txt
  [ "$(entries_in between.txt)" -eq 2 ] || fail "stdout $output: the store is out of order"
  grep -q "<< 'help' -- success.$" out.txt || fail "stdout $output: the transcript was cut"
  [ ! -s err.txt ] || fail "stdout $output: $(cat err.txt)"
done

# Descriptor 3 open on a regular file names no entry to replace, and writing
# the file in place could leave it torn: the save is refused, the file stays
# as it was, and the session keeps its store.
printf 'old content\n' >fd3.txt
printf '%s' "${save_script//NAME//proc/self/fd/3}" |
  timeout 20 "$zev" 3<>fd3.txt >out.txt 2>err.txt || fail "fd 3: status $?"
grep -q "^ZEV error! File '/proc/self/fd/3' names an open descriptor: save to the file's own name!$" \
  out.txt || fail "fd 3: $(grep -a -A1 "Command: 'save'" out.txt)"
grep -q "<< 'save' -- failure (error code 13) !$" out.txt || fail "fd 3: the save did not fail"
[ "$(cat fd3.txt)" = "old content" ] || fail "fd 3: $(cat fd3.txt)"
[ ! -s err.txt ] || fail "fd 3: $(cat err.txt)"

# A /proc link on the way names an entry: /proc/self/cwd/NAME is replaced by
# a new file like NAME itself.
printf 'old content\n' >cwd.zev
before="$(inode cwd.zev)"
printf '%s' "${save_script//NAME//proc/self/cwd/cwd.zev}" |
  timeout 20 "$zev" >out.txt 2>err.txt || fail "cwd: status $?"
grep -q "<< 'save' -- success.$" out.txt || fail "cwd: $(cat err.txt)"
[ "$(inode cwd.zev)" != "$before" ] && [ "$(entries_in cwd.zev)" -eq 2 ] || fail "cwd: $(cat cwd.zev)"

# Opening standard output while it is a pipe cannot read anything yet: it
# fails at once instead of waiting for the session's own output.
printf 'open /dev/stdout S3cretKey\nquit\n' | timeout 20 "$zev" 2>err.txt | cat >out.txt ||
  fail "open /dev/stdout: status ${PIPESTATUS[1]}"
grep -q "<< 'open' -- failure (error code 10) !$" out.txt || fail "open /dev/stdout: $(cat out.txt)"
grep -q "<< 'quit' -- success.$" out.txt || fail "open /dev/stdout: the session did not go on"

# Opening standard input while it is a pipe would read the session's own
# commands: it is refused (10), and every command after it runs, more than
# a pipe's read ahead of them.
{
  printf 'open /dev/stdin S3cretKey\n'
  for ((i = 0; i < 2000; i++)); do printf 'help quit\n'; done
} | timeout 20 "$zev" >out.txt 2>err.txt || fail "open /dev/stdin: status ${PIPESTATUS[1]}"
grep -q "<< 'open' -- failure (error code 10) !$" out.txt || fail "open /dev/stdin: $(head -c 300 out.txt)"
[ "$(grep -c "Command: 'help'" out.txt)" -eq 2000 ] ||
  fail "open /dev/stdin: $(grep -c "Command: 'help'" out.txt) of 2000 commands ran"
grep -q "^/dev/stdin: Resource deadlock avoided$" err.txt || fail "open /dev/stdin: $(cat err.txt)"

# Standard input a pipe: a save into it would wait for its only reader, the
# session itself, so it fails at once and the session goes on.
printf 'init /dev/stdin S3cretKey\nsave\nclear\nquit\n' | timeout 20 "$zev" >out.txt 2>err.txt ||
  fail "save /dev/stdin: status ${PIPESTATUS[1]}"
grep -q "<< 'save' -- failure (error code 13) !$" out.txt || fail "save /dev/stdin: $(cat out.txt)"
grep -q "^/dev/stdin: Resource deadlock avoided$" err.txt || fail "save /dev/stdin: $(cat err.txt)"
grep -q "<< 'quit' -- success.$" out.txt || fail "save /dev/stdin: the session did not go on"

# A standard stream closed when zev starts stands in as /dev/null, open for
# reading only: a save through any /proc link to it fails with EBADF (13)
# and the session keeps its store, while /dev/null by its own name takes it.
for spelling in /dev/stderr /proc/self/fd/2 /dev/fd/2 /proc/thread-self/fd/2; do
  # The save's system error is lost with standard error: status 1.
  got=0
  printf 'init %s S3cretKey\nsave\nlist\nclear\ninit /dev/null S3cretKey\nsave\nquit\n' "$spelling" |
    timeout 20 "$zev" >out.txt 2>&- || got=$?
  [ "$got" -eq 1 ] || fail "closed stderr, $spelling: status $got, not 1 (the reason lost)"
  grep -q -x -F "ZEV error! Could not open file '$spelling' for writing!" out.txt ||
    fail "closed stderr, $spelling: $(grep -a -A2 "Command: 'save'" out.txt | head -n 3)"
  [ "$(grep -c -x -F "<< 'save' -- failure (error code 13) !" out.txt)" -eq 1 ] &&
    grep -q -x -F "<< 'list' -- success." out.txt ||
    fail "closed stderr, $spelling: the store was not kept: $(grep -a '<< ' out.txt)"
  [ "$(grep -c -x -F "<< 'save' -- success." out.txt)" -eq 1 ] ||
    fail "closed stderr, $spelling: /dev/null by its name: $(grep -a "<< 'save'" out.txt)"
done
for spelling in /dev/stdout /proc/self/fd/1 /dev/fd/1 /proc/thread-self/fd/1; do
  got=0
  printf 'init %s S3cretKey\nsave\nquit\n' "$spelling" | timeout 20 "$zev" >&- 2>err.txt || got=$?
  [ "$got" -eq 1 ] || fail "closed stdout, $spelling: status $got, not 1 (output lost)"
  grep -q -x -F "$spelling: Bad file descriptor" err.txt || fail "closed stdout, $spelling: $(cat err.txt)"
done

# The session's own input, whatever it is, is never read as a store by any
# of its /proc names, nor a terminal by its alias /dev/tty: `open` fails at
# once with EDEADLK (10), and the next
# command runs. `save` answers as it always has: a terminal is the session's
# own output and takes the store; a regular file is a descriptor to refuse.
# own_input KIND SCRIPT: zev with the file SCRIPT as its standard input, as
# a KIND of file; the transcript in out.txt, the errors in err.txt.
own_input() {
  case "$1" in
  file) timeout 20 "$zev" <"$2" >out.txt 2>err.txt ;;
  pipe) cat "$2" | timeout 20 "$zev" >out.txt 2>err.txt ;;
  fifo)
    rm -f in.fifo
    mkfifo in.fifo
    cat "$2" >in.fifo &
    timeout 20 "$zev" <in.fifo >out.txt 2>err.txt
    wait
    ;;
  socket)
    python3 -c 'import socket, subprocess, sys
ours, theirs = socket.socketpair()
session = subprocess.Popen(["timeout", "20", sys.argv[1]], stdin=theirs)
theirs.close()
ours.sendall(open(sys.argv[2], "rb").read())
ours.shutdown(socket.SHUT_WR)
sys.exit(session.wait())' "$zev" "$2" >out.txt 2>err.txt
    ;;
  # In the terminal's foreground, or its reads would stop it.
  terminal) script -qec "stty -echo; timeout --foreground 20 '$zev' 2>err.txt" /dev/null <"$2" |
    tr -d '\r' >out.txt ;;
  esac
}
kinds=(file pipe fifo socket)
if script -qec true /dev/null </dev/null >/dev/null 2>&1; then
  kinds+=(terminal)
else
  echo "no pseudo-terminal here: the terminal's cases are left out"
fi
for kind in "${kinds[@]}"; do
  spellings=(/dev/stdin /proc/self/fd/0 /dev/fd/0)
  # The controlling terminal, which is the session's input here, by its alias.
  [ "$kind" != terminal ] || spellings+=(/dev/tty)
  for spelling in "${spellings[@]}"; do
    printf 'open %s S3cretKey\nlist\nquit\n' "$spelling" >own.in
    own_input "$kind" own.in || fail "open $spelling, $kind: status $?"
    grep -q -x -F "<< 'open' -- failure (error code 10) !" out.txt &&
      grep -q -x -F "$spelling: Resource deadlock avoided" err.txt ||
      fail "open $spelling, $kind: $(grep -a '<< ' out.txt | head -n 1) $(cat err.txt)"
    grep -q -x -F "<< 'list' -- failure (error code 1) !" out.txt &&
      grep -q -x -F "<< 'quit' -- success." out.txt || fail "open $spelling, $kind: the session did not go on"
  done
done
while IFS='|' read -r kind answer reason; do
  [[ " ${kinds[*]} " == *" $kind "* ]] || continue
  printf 'init /dev/stdin S3cretKey\nsave\nclear\nquit\n' >own.in
  own_input "$kind" own.in || fail "save /dev/stdin, $kind: status $?"
  grep -q -x -F "<< 'save' -- $answer" out.txt || fail "save /dev/stdin, $kind: $(grep -a "<< 'save'" out.txt)"
  [ "$reason" = - ] || grep -q -F "$reason" out.txt err.txt || fail "save /dev/stdin, $kind: $(cat err.txt)"
done <<'ROWS'
file|failure (error code 13) !|names an open descriptor
fifo|failure (error code 13) !|Resource deadlock avoided
socket|failure (error code 13) !|No such device or address
terminal|success.|-
ROWS

# A FIFO whose reader leaves halfway through a store larger than the pipe's
# buffer: the save fails with EPIPE (13) instead of the signal ending the
# session, which keeps its store and goes on.
mkfifo early.fifo
(head -c 10 <early.fifo >/dev/null) &
reader=$!
{
  printf 'init early.fifo S3cretKey\n'
  awk 'BEGIN { for (i = 0; i < 3000; i++) printf "add u%c%c%c Gu3stWord\n", \
    97 + int(i / 676), 97 + int(i / 26) % 26, 97 + i % 26 }'
  printf 'save\nlist\nclear\nquit\n'
} | timeout 60 "$zev" >out.txt 2>err.txt || fail "reader leaves: status ${PIPESTATUS[1]}"
wait "$reader" || true
grep -q "<< 'save' -- failure (error code 13) !$" out.txt ||
  fail "reader leaves: $(grep -a -A1 "Command: 'save'" out.txt | head -n 3)"
grep -q "^early.fifo: Broken pipe$" err.txt || fail "reader leaves: $(cat err.txt)"
grep -q "^3001 users$" out.txt || fail "reader leaves: the store was not kept"
grep -q "<< 'quit' -- success.$" out.txt || fail "reader leaves: the session did not go on"

# The fuzz targets resolve every name beneath their root, which holds no
# /proc and no /dev: /dev/stdin is a name like any other, found nowhere, and
# nothing is written anywhere.
mkdir inputs
for i in $(seq 1 20); do
  printf 'init /dev/stdin Gu3stWord\nsave\nclear\nquit\n' >"inputs/$i"
done
shm_before="$(find /dev/shm -mindepth 1 | wc -l)"
here_before="$(find . -mindepth 1 | wc -l)"
timeout 60 "$zevfuzz" inputs/* >fuzz.out 2>fuzz.log || fail "zevfuzz: status $?"
[ "$(grep -c "<< 'save' -- failure (error code 13) !$" fuzz.out)" -ge 20 ] ||
  fail "zevfuzz: $(grep -m 1 -A 2 'save' fuzz.out)"
! grep -q -- "<< 'save' -- success" fuzz.out || fail "zevfuzz: a save through /dev/stdin succeeded"
grep -q '^/dev/stdin: No such file or directory$' fuzz.log || fail "zevfuzz: $(head -3 fuzz.log)"
[ "$(find /dev/shm -mindepth 1 | wc -l)" -eq "$shm_before" ] || fail "zevfuzz: files left in /dev/shm"
[ "$(find . -mindepth 1 | wc -l)" -eq $((here_before + 2)) ] || fail "zevfuzz: files left here"

finish

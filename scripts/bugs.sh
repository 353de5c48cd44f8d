#!/usr/bin/env bash
# The planted bugs of fuzz/bugs/: builds of a copy of the tree with one of
# them or all of them, one input run through such a build, and the check that
# every proof of concept finds its own bug and nothing in the shipped code.
#
# Usage:
#   scripts/bugs.sh build ID|all|none [--mode M] [--engine E] [--sanitizer S] [--targets "T..."]
#   scripts/bugs.sh run ID FILE [--mode M] [--target T] [--engine E] [--sanitizer S]
#   scripts/bugs.sh check [ID...] [--shipped DIR] [--no-all] [--engine E] [--sanitizer S]
#   scripts/bugs.sh dir ID [--mode M] [--engine E] [--sanitizer S]
#   scripts/bugs.sh list
# (each with [--catalogue FILE])
#
# The builds go to build/bugs/ (ZEV_BUGS_DIR elsewhere). Every input runs
# confined: without a bubblewrap that works, `run` and `check` refuse.
#
#   ID         a bug of the catalogue (ZB01 ...; a retired one too), `all`
#              (the patch of every bug in play at once) or `none` (no patch:
#              the shipped code, built alike)
#   --catalogue  the bugs' table (default fuzz/bugs/catalogue.tsv); bug ID's
#              patch is ID/ID.patch beside it
#   --mode     crash (default): each bug's fault acts when its canary fires;
#              trigger: the canary records the bug and saves the input that
#              fired it first, and the program takes the bug's fix
#   --engine   libfuzzer (default; clang++ -fsanitize=fuzzer), afl
#              (afl-clang-fast++ with AFL++'s libFuzzer driver) or afl-cmplog
#              (the same with AFL_LLVM_CMPLOG, for afl-fuzz -c)
#   --sanitizer  address (default: ASan and UBSan, as the fuzz preset) or
#              undefined (UBSan alone); both add UBSan's
#              implicit-signed-integer-truncation check, which ZB09 needs
#   --targets  what to build (default: zevfuzz zevfuzz_grammar zevfuzz_store
#              zev; zevfuzz zevfuzz_store for the AFL++ engines)
#
# build: the working tree as it is (tracked files and untracked ones that git
# does not ignore) is copied to build/bugs/ID/ENGINE-SANITIZER/src/, the
# patches are applied to the copy (never to the tree), and the copy is built
# in build/bugs/ID/ENGINE-SANITIZER/build/ with the preset bugs-ENGINE-SANITIZER
# (CMakePresets.json); a trigger build in build/bugs/ID/ENGINE-SANITIZER-trigger/. Every unit of a bug build is compiled with
# `-include fuzz/bugs/zev_canary.h` (ZEV_CANARY), the canary the patches
# call; `none` gets no canary. Files that did not change keep their times, so
# a second build compiles only what a patch or an edit changed. Prints the
# build directory.
#
# run: FILE through TARGET (default: the bug's own target from the
# catalogue, zevfuzz for all and none) of the build, confined
# (fuzz/confine.sh) in a fresh directory, and prints one line:
#   <attributed>\t<exit status>\t<bugs triggered>\t<first report line>
# where <attributed> is the bug whose "ZEV-BUG <id> triggered" line came last
# before the first sanitizer report or property violation (`none` for a run
# without any, `unattributed` for a report after no canary line).
#
# check: builds every bug given (default: every bug in play) alone, all of them at
# once (unless --no-all), the trigger build of every bug alone, and the code
# without any (unless --shipped DIR names a build of the shipped tree whose
# targets to use instead, such as build/test), runs every bug's proof of
# concept through each, and prints a table. A proof of concept passes when it
# fails the build of its own bug alone and of all bugs with a report
# attributed to its bug, runs clean (exit status 0, no report) through the
# trigger build with its own bug triggered, and clean with no canary through
# the shipped code. Exit status 1 when any does not pass.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
catalogue="$root/fuzz/bugs/catalogue.tsv"

source scripts/lib.sh
usage() {
  zev_usage "$0" >&2
  exit 2
}

# The ids of the bugs in play, in the catalogue's order; retired_ids those
# planted again elsewhere, which build and check alone but are never part of
# `all`.
bug_ids() { /usr/bin/python3 scripts/lab.py catalogue "$catalogue" ids; }
retired_ids() { /usr/bin/python3 scripts/lab.py catalogue "$catalogue" retired-ids; }
# bug_field ID COLUMN: a column of the catalogue (target, poc, ...).
bug_field() { /usr/bin/python3 scripts/lab.py catalogue "$catalogue" field "$1" "$2"; }
is_bug() { { bug_ids && retired_ids; } | grep -xF -- "$1" >/dev/null; }

engine=libfuzzer
sanitizer=address
mode=crash
targets=""
target=""
shipped=""
with_all=1
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
  --engine | --sanitizer | --targets | --target | --shipped | --mode | --catalogue)
    [ $# -ge 2 ] || usage
    case "$1" in
    --mode) mode="$2" ;;
    --catalogue) catalogue="$(realpath -e -- "$2")" || usage ;;
    --engine) engine="$2" ;;
    --sanitizer) sanitizer="$2" ;;
    --targets) targets="$2" ;;
    --target) target="$2" ;;
    --shipped) shipped="$2" ;;
    esac
    shift 2
    ;;
  --no-all)
    with_all=0
    shift
    ;;
  -*) usage ;;
  *)
    positional+=("$1")
    shift
    ;;
  esac
done
[ ${#positional[@]} -ge 1 ] || usage
command="${positional[0]}"
positional=("${positional[@]:1}")
case "$engine" in libfuzzer | afl | afl-cmplog) ;; *) usage ;; esac
case "$sanitizer" in address | undefined) ;; *) usage ;; esac
case "$mode" in crash | trigger) ;; *) usage ;; esac

valid_id() { [ "$1" = all ] || [ "$1" = none ] || is_bug "$1"; }

# ZEV_BUGS_DIR moves the builds elsewhere (the suite keeps its own in its
# build tree).
bugs_dir="$(realpath -m "${ZEV_BUGS_DIR:-$root/build/bugs}")"
config_dir() {
  local suffix=""
  [ "$mode" = crash ] || suffix="-$mode"
  echo "$bugs_dir/$1/$engine-$sanitizer$suffix"
}

# Inputs run only confined: where bubblewrap cannot run, fuzz/confine.sh
# would run them unconfined, so nothing runs.
require_confinement() {
  zev_confines || {
    echo "zev: bubblewrap cannot run here, and no input runs unconfined" >&2
    return 1
  }
}

default_targets() {
  case "$engine" in
  libfuzzer) echo "zevfuzz zevfuzz_grammar zevfuzz_store zev" ;;
  *) echo "zevfuzz zevfuzz_store" ;;
  esac
}

# patches_of ID: the patch files an id applies.
patches_of() {
  local id bugs
  bugs="$(dirname "$catalogue")"
  case "$1" in
  none) ;;
  all) for id in $(bug_ids); do echo "$bugs/$id/$id.patch"; done ;;
  *) echo "$bugs/$1/$1.patch" ;;
  esac
}

# build_id ID: builds ID for the engine and sanitizer chosen; prints the
# build directory. Builds of one configuration take turns (flock).
build_id() {
  local id="$1" dir
  dir="$(config_dir "$id")"
  mkdir -p "$dir"
  exec {lock}>"$dir/.lock"
  flock "$lock"
  local fresh
  fresh="$(mktemp -d "${TMPDIR:-/tmp}/zev-bugs-tree.XXXXXX")"
  # The working tree as it is: what git tracks (and still exists) and what
  # it would add, never build/ or scratch/; outside a checkout, every file
  # but those.
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -c -o --exclude-standard
  else
    find . \( -path ./build -o -path ./scratch -o -path ./.git \) -prune -o -type f -printf '%P\0'
  fi | xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf - | tar -xf - -C "$fresh"
  local patch
  while IFS= read -r patch; do
    [ -n "$patch" ] || continue
    # Outside any repository, so that git applies the patch as patch(1) would
    # even when the copy lies inside a checkout.
    if ! (cd "$fresh" && GIT_CEILING_DIRECTORIES="$(dirname "$fresh")" \
      git apply -p1 --whitespace=nowarn "$patch"); then
      echo "zev: $(basename "$patch") does not apply to the tree" >&2
      rm -rf -- "$fresh"
      return 1
    fi
  done < <(patches_of "$id")
  python3 "$root/scripts/sync_tree.py" "$fresh" "$dir/src"
  rm -rf -- "$fresh"

  # The preset of the engine and sanitizer (CMakePresets.json: UBSan's
  # implicit-signed-integer-truncation check on top, the AFL++ builds with
  # the harness and the digest out of the map); the canary for every id but
  # none; the build directory beside the copy.
  local preset="bugs-$engine-$sanitizer" canary=ON trigger=OFF
  [ "$id" != none ] || canary=OFF
  [ "$mode" = crash ] || trigger=ON
  local log="$dir/build.log"
  if ! (cd "$dir/src" && export ZEV_BUGS_BUILD="$dir/build" ZEV_CANARY="$canary" ZEV_CANARY_TRIGGER="$trigger" &&
    cmake --preset "$preset" >"$log" 2>&1 &&
    cmake --build --preset "$preset" --target ${targets:-$(default_targets)} -j"$(nproc)" \
      >>"$log" 2>&1); then
    echo "zev: the build of $id ($engine, $sanitizer) failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
  flock -u "$lock"
  echo "$dir/build"
}

# run_input DIR TARGET FILE: prints the line described at the top.
run_input() {
  local build="$1" name="$2" file="$3" binary="$1/$2"
  [ -x "$binary" ] || {
    echo "zev: no $binary: build it first" >&2
    return 1
  }
  local work
  work="$(mktemp -d "${TMPDIR:-/tmp}/zev-bugs-run.XXXXXX")"
  # The input goes into the directory the target starts in, which the
  # confinement keeps writable and visible whatever its own location.
  cp -- "$file" "$work/input"
  local status=0
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}" \
    fuzz/confine.sh "$work" -- "$binary" input >/dev/null 2>"$work/log" </dev/null || status=$?
  /usr/bin/python3 "$root/scripts/bugs_verdict.py" "$work/log" "$status"
  rm -rf -- "$work"
}

case "$command" in
list)
  bug_ids
  ;;
dir)
  [ ${#positional[@]} -eq 1 ] && valid_id "${positional[0]}" || usage
  echo "$(config_dir "${positional[0]}")/build"
  ;;
build)
  [ ${#positional[@]} -eq 1 ] && valid_id "${positional[0]}" || usage
  case "$engine" in
  libfuzzer) scripts/deps.sh build >/dev/null ;;
  *) scripts/deps.sh build afl >/dev/null ;;
  esac
  build_id "${positional[0]}"
  ;;
run)
  [ ${#positional[@]} -eq 2 ] && valid_id "${positional[0]}" || usage
  require_confinement
  id="${positional[0]}"
  if [ -z "$target" ]; then
    target=zevfuzz
    is_bug "$id" && target="$(bug_field "$id" target)"
  fi
  run_input "$(config_dir "$id")/build" "$target" "${positional[1]}"
  ;;
check)
  scripts/deps.sh build confine >/dev/null
  require_confinement
  ids=("${positional[@]}")
  [ ${#ids[@]} -gt 0 ] || mapfile -t ids < <(bug_ids)
  for id in "${ids[@]}"; do
    is_bug "$id" || {
      echo "zev: no bug $id in $catalogue" >&2
      exit 2
    }
  done
  needed=()
  for id in "${ids[@]}"; do
    t="$(bug_field "$id" target)"
    [[ " ${needed[*]-} " == *" $t "* ]] || needed+=("$t")
  done
  targets="${needed[*]}"
  # Each build as ID:MODE.
  builds=()
  for id in "${ids[@]}"; do builds+=("$id:crash" "$id:trigger"); done
  [ "$with_all" -eq 1 ] && builds+=(all:crash)
  [ -n "$shipped" ] || builds+=(none:crash)
  logs="$(mktemp -d "${TMPDIR:-/tmp}/zev-bugs-check.XXXXXX")"
  trap 'rm -rf -- "$logs"' EXIT
  # Builds side by side, each with every core: most of their time is spent
  # configuring and linking, one unit at a time.
  pids=()
  for build in "${builds[@]}"; do
    (mode="${build#*:}" && build_id "${build%:*}") >"$logs/$build.dir" 2>"$logs/$build.err" &
    pids+=($!)
  done
  failed=0
  for i in "${!builds[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "zev: build of ${builds[$i]} failed:" >&2
      cat "$logs/${builds[$i]}.err" >&2
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] || exit 1
  shipped_dir="${shipped:-$(cat "$logs/none:crash.dir")}"
  printf '%-5s %-12s %-44s %-44s %-24s %s\n' bug target "alone" "all" "trigger" "shipped"
  for id in "${ids[@]}"; do
    t="$(bug_field "$id" target)"
    poc="$root/fuzz/bugs/$id/$(bug_field "$id" poc)"
    verdicts=()
    columns=("$(cat "$logs/$id:crash.dir")")
    [ "$with_all" -eq 1 ] && columns+=("$(cat "$logs/all:crash.dir")")
    for build in "${columns[@]}"; do
      IFS=$'\t' read -r attributed status triggered report < <(run_input "$build" "$t" "$poc")
      if [ "$attributed" = "$id" ] && [ "$status" -ne 0 ]; then
        verdicts+=("ok: ${report:0:40}")
      else
        verdicts+=("FAIL: $attributed, status $status, ${report:0:30}")
        failed=1
      fi
    done
    [ "$with_all" -eq 1 ] || verdicts+=("(not built)")
    IFS=$'\t' read -r attributed status triggered report < <(run_input "$(cat "$logs/$id:trigger.dir")" "$t" "$poc")
    if [ "$attributed" = none ] && [ "$status" -eq 0 ] && [[ ",$triggered," == *",$id,"* ]]; then
      verdicts+=("ok: triggered, fixed")
    else
      verdicts+=("FAIL: status $status, $triggered")
      failed=1
    fi
    IFS=$'\t' read -r attributed status triggered report < <(run_input "$shipped_dir" "$t" "$poc")
    if [ "$attributed" = none ] && [ "$status" -eq 0 ] && [ "$triggered" = - ]; then
      verdicts+=("ok: clean")
    else
      verdicts+=("FAIL: status $status, ${report:0:40}")
      failed=1
    fi
    printf '%-5s %-12s %-44s %-44s %-24s %s\n' "$id" "$t" "${verdicts[@]}"
  done
  exit "$failed"
  ;;
*) usage ;;
esac

# What the scripts share. Source it from the tree's root: paths are relative
# to it. Sourced at the top of a script, it answers the script's -h and
# --help (see the end).

# zev_fixture_password: prints the administrator password of every
# store-file fixture (tests/stores/password, which the build reads too).
zev_fixture_password() {
  cat "$(dirname "${BASH_SOURCE[0]}")/../tests/stores/password"
}

# zev_llvm_version: the major release of clang++, whose runtime, profile
# format and tools must all be of one release; Debian 12's, 14, before clang
# is installed.
zev_llvm_version() {
  local version
  version="$(clang++ -dumpversion 2>/dev/null | cut -d. -f1 || true)"
  echo "${version:-14}"
}

# zev_replay TARGET WORK PROFILES [CONFINE-OPTION...]: runs every input named
# on standard input (NUL-separated) once through TARGET, a coverage build,
# confined in the working directory WORK with PROFILES writable and the
# options given (--ro for the inputs' directory under /tmp, say). File arguments,
# not a directory: libFuzzer then runs each input exactly once and whole,
# whatever its size. Batches keep the command line short; each process writes
# a profile of its own into PROFILES. Fails when an input crashed the target.
zev_replay() {
  local target="$1" work="$2" profiles="$3"
  shift 3
  LLVM_PROFILE_FILE="$profiles/$(basename "$target")-%p.profraw" \
    xargs -0 -n 256 fuzz/confine.sh "$work" --rw "$profiles" "$@" -- "$target" >/dev/null
}

# zev_merge_profiles OUT PROFILE...: the profiles merged into OUT, which may
# be one of them.
zev_merge_profiles() {
  local out="$1"
  shift
  "llvm-profdata-$(zev_llvm_version)" merge -sparse "$@" -o "$out.next" && mv "$out.next" "$out"
}

# zev_confines: true when fuzz/confine.sh confines here, that is when
# bubblewrap sets up every namespace it asks for; where it cannot,
# confine.sh runs its command unconfined, which the planted bugs and their
# fuzzing never do.
zev_confines() {
  command -v bwrap >/dev/null 2>&1 || return 1
  local probe refused=0
  probe="$(mktemp -d "${TMPDIR:-/tmp}/zev-confine-probe.XXXXXX")"
  if "$(dirname "${BASH_SOURCE[0]}")/../fuzz/confine.sh" "$probe" -- /bin/true 2>&1 |
    grep -q 'bubblewrap cannot run'; then
    refused=1
  fi
  rm -rf -- "$probe"
  [ "$refused" -eq 0 ]
}

# zev_help SCRIPT: answers --help with the comment at the top of SCRIPT (its
# usage and what it does), without the comment marks: every line from the
# one after the #! line to the first that is no comment.
zev_help() {
  sed -n '1{/^#!/d};/^#/!q;s/^# \{0,1\}//p' "$1"
}

# zev_usage SCRIPT: the usage of that comment alone, from its "Usage:" line
# to the first line of the comment left empty.
zev_usage() {
  zev_help "$1" | sed -n '/^Usage:/,/^$/p'
}


# zev_new_run NAME: makes and prints scratch/NAME-<time>, a run's own
# directory; one started in the same second as another gets -2, -3, ...
zev_new_run() {
  local stamp run n
  stamp="$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$PWD/scratch"
  run="$PWD/scratch/$1-$stamp"
  for ((n = 2; ; n++)); do
    mkdir "$run" 2>/dev/null && break
    [ -d "$run" ] || {
      echo "zev: cannot make $run" >&2
      return 1
    }
    run="$PWD/scratch/$1-$stamp-$n"
  done
  echo "$run"
}

# A script's -h or --help, its first argument (the sourcing script's own, as
# source passes them on): the comment at its top, and an end with 0.
case "${1:-}" in -h | --help)
  zev_help "$0"
  exit 0
  ;;
esac

# Pieces of OSS-Fuzz's compile step and runner that the OSS-Fuzz tests share.
# Sourced, not run, after tests/lib.sh (copy_tree).

# The targets and their options files (zev_options reads one as the runner
# does), and clang's release (zev_llvm_version).
# shellcheck source=fuzz/targets/material.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../fuzz/targets/material.sh"
# shellcheck source=scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# oss_image ROOT SRC: the build image's view of the repository, $SRC/zev (its
# Dockerfile's COPY . $SRC/zev, without build directories) and the build
# script at $SRC/build.sh.
oss_image() {
  local root="$1" src="$2"
  copy_tree "$root" "$src/zev"
  cp "$src/zev/.clusterfuzzlite/build.sh" "$src/build.sh"
}

# The compile flags that base-builder's environment and its compile script
# give every build, before the sanitizer's and the engine's.
OSS_BASE_FLAGS="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"

# oss_engine_env ENGINE SANITIZER: sets the array oss_env to the variables
# that OSS-Fuzz's compile step exports for that pair (libfuzzer with address
# or coverage; afl with address, as compile_afl does it with Debian's AFL++).
oss_engine_env() {
  local engine="$1" sanitizer="$2" flags="$OSS_BASE_FLAGS"
  case "$sanitizer" in
  address) flags+=" -fsanitize=address -fsanitize-address-use-after-scope" ;;
  coverage)
    flags+=" -fprofile-instr-generate -fcoverage-mapping -pthread -Wl,--no-as-needed"
    flags+=" -Wl,-ldl -Wl,-lm -Wno-unused-command-line-argument"
    ;;
  esac
  case "$engine" in
  libfuzzer)
    # Coverage builds take no fuzzer instrumentation, only the link.
    [ "$sanitizer" = coverage ] || flags+=" -fsanitize=fuzzer-no-link"
    oss_env=(CC=clang CXX=clang++ LIB_FUZZING_ENGINE=-fsanitize=fuzzer)
    ;;
  afl)
    # AFL++'s compilers instrument by themselves: no coverage flags.
    oss_env=(CC=afl-clang-fast CXX=afl-clang-fast++ LIB_FUZZING_ENGINE=/usr/lib/afl/libAFLDriver.a
      AFL_QUIET=1 AFL_IGNORE_UNKNOWN_ENVS=1 AFL_LLVM_MODE_WORKAROUND=0 AFL_ENABLE_DICTIONARY=0
      AFL_ENABLE_CMPLOG=1 ASAN_OPTIONS=detect_leaks=0:symbolize=0:detect_odr_violation=0:abort_on_error=1)
    ;;
  esac
  oss_env+=("CFLAGS=$flags" "CXXFLAGS=$flags" "SANITIZER=$sanitizer" "FUZZING_ENGINE=$engine"
    ARCHITECTURE=x86_64 FUZZING_LANGUAGE=c++)
}

# oss_build SRC OUT WORK LOG [VAR=VALUE...]: build.sh as the compile step runs
# it (bash -eux from $SRC/zev) with the variables given; its output in LOG.
oss_build() {
  local src="$1" out="$2" work="$3" log="$4"
  shift 4
  mkdir -p "$out" "$work"
  (cd "$src/zev" && env "$@" SRC="$src" OUT="$out" WORK="$work" bash -eux "$src/build.sh") \
    >"$log" 2>&1
}

# oss_manifest DIR: every entry below DIR with its type, mode and, for a
# file, the SHA-256 of its contents; sorted.
oss_manifest() {
  (cd "$1" && find . -mindepth 1 -printf '%p %y %m\n' | sort | while read -r path type mode; do
    if [ "$type" = f ]; then
      echo "$path $type $mode $(sha256sum <"$path" | cut -d' ' -f1)"
    else
      echo "$path $type $mode"
    fi
  done)
}

# The fuzz targets and what each is fuzzed with, for the scripts to share.
# Source it from the tree's root: paths are relative to it.
#
#   target           seeds               options (naming the dictionary)
#   zevfuzz          fuzz/corpus         fuzz/zevfuzz.options
#   zevfuzz_grammar  fuzz/corpus         fuzz/zevfuzz_grammar.options
#   zevfuzz_store    fuzz/corpus_store   fuzz/zevfuzz_store.options

ZEV_FUZZ_TARGETS=(zevfuzz zevfuzz_grammar zevfuzz_store)

# zev_is_target NAME: true when NAME is one of the targets.
zev_is_target() {
  local target
  for target in "${ZEV_FUZZ_TARGETS[@]}"; do
    [ "$target" = "$1" ] && return 0
  done
  return 1
}

# zev_target_corpus NAME: the seed directory of NAME.
zev_target_corpus() {
  case "$1" in
  zevfuzz_store) echo fuzz/corpus_store ;;
  *) echo fuzz/corpus ;;
  esac
}

# zev_target_options NAME: the libFuzzer options file of NAME.
zev_target_options() { echo "fuzz/$1.options"; }

# zev_options FILE SECTION: the options of one section of an options file as
# flags, one a line, as OSS-Fuzz's runner passes them ("-key=value"); a
# dictionary keeps the name the file gives it.
zev_options() {
  local file="$1" wanted="$2" line section=""
  while IFS= read -r line || [ -n "$line" ]; do
    line="${line%%#*}"
    if [[ "$line" =~ ^[[:space:]]*\[([^]]*)\] ]]; then
      section="${BASH_REMATCH[1]}"
      continue
    fi
    [ "$section" = "$wanted" ] || continue
    if [[ "$line" =~ ^[[:space:]]*([A-Za-z_]+)[[:space:]]*=[[:space:]]*([^[:space:]]*) ]]; then
      printf -- '-%s=%s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    fi
  done <"$file"
}

# zev_flags FILE DIR: the [libfuzzer] options of FILE as flags, the
# dictionary looked up in DIR (as the runner looks it up beside the target).
zev_flags() {
  local flag
  while IFS= read -r flag; do
    case "$flag" in
    -dict=*) echo "-dict=$2/${flag#-dict=}" ;;
    *) echo "$flag" ;;
    esac
  done < <(zev_options "$1" libfuzzer)
}

# zev_flags_dict FLAG...: the file name of the dictionary among the flags.
zev_flags_dict() {
  local flag
  for flag in "$@"; do
    [[ "$flag" != -dict=* ]] || basename "${flag#-dict=}"
  done
}

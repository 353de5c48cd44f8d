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

# zev_target_dict NAME: the dictionary that NAME's options name, in fuzz/.
zev_target_dict() {
  echo "fuzz/$(sed -n 's/^dict *= *\([^ ]*\).*/\1/p' "$(zev_target_options "$1")" | head -n 1)"
}

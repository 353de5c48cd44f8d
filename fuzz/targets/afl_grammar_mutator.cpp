// zevfuzz_grammar's mutator as an AFL++ custom mutator: afl-fuzz ignores
// LLVMFuzzerCustomMutator, and loads instead the shared library that
// AFL_CUSTOM_MUTATOR_LIBRARY names, calling these three functions. The
// mutations are grammar_mutator.cpp's own, linked into the library.
//
// Each afl_custom_fuzz call draws a seed for the hooks from a generator that
// afl_custom_init seeds, so a run with a fixed afl-fuzz -s repeats itself. As
// in libFuzzer, which picks its custom cross-over as often as its custom
// mutator when a target has both, half the calls that are given a second
// input cross the two. The hooks' byte-level share falls back to the
// mutator's own small edits, since libFuzzer's LLVMFuzzerMutate is not
// there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "grammar_mutator.h"

namespace {

struct MutatorState {
  uint64_t random;
  std::vector<uint8_t> out; // what afl_custom_fuzz hands back, kept until the next call
};

// splitmix64, as the mutator's own generator.
uint64_t next_random(MutatorState &state) {
  uint64_t z = (state.random += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

} // namespace

// The first argument is afl-fuzz's state, which the mutator needs not.
extern "C" void *afl_custom_init(void * /*afl*/, unsigned int seed) {
  return new (std::nothrow) MutatorState{seed, {}};
}

extern "C" size_t afl_custom_fuzz(void *data, uint8_t *buf, size_t buf_size, uint8_t **out_buf,
                                  uint8_t *add_buf, size_t add_buf_size, size_t max_size) {
  auto &state = *static_cast<MutatorState *>(data);
  const uint64_t draw = next_random(state);
  const auto seed = static_cast<unsigned int>(draw >> 32);
  // Room for the largest output and for the whole input, which the mutator
  // edits in place.
  state.out.assign(std::max<size_t>({max_size, buf_size, 1}), 0);
  size_t size = 0;
  if (add_buf != nullptr && add_buf_size > 0 && (draw & 1) != 0) {
    size = LLVMFuzzerCustomCrossOver(buf, buf_size, add_buf, add_buf_size, state.out.data(),
                                     max_size, seed);
  } else {
    const size_t kept = std::min(buf_size, max_size);
    if (kept > 0) {
      memcpy(state.out.data(), buf, kept);
    }
    size = LLVMFuzzerCustomMutator(state.out.data(), kept, max_size, seed);
  }
  *out_buf = state.out.data();
  return size;
}

extern "C" void afl_custom_deinit(void *data) {
  delete static_cast<MutatorState *>(data);
}

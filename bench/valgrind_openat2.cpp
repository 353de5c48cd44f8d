// Preloaded into a fuzz target that runs under Valgrind (bench/afl_trigger_cost.sh),
// whose release knows no openat2(2): the targets call it through syscall(2),
// and this syscall() answers that one call with openat(2), RESOLVE_IN_ROOT's
// absolute names taken relative to the directory given, and passes every
// other call on. Names that climb out of the root are not kept in it, so
// the process runs confined (fuzz/confine.sh) as every target does. Both
// builds that a measurement compares run with it alike.
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

namespace {

long open_beneath(long dir, long name_word, long how_word) {
  const auto *how = reinterpret_cast<const open_how *>(how_word);
  const char *name = reinterpret_cast<const char *>(name_word);
  if ((how->resolve & RESOLVE_IN_ROOT) != 0) {
    while (*name == '/') {
      ++name;
    }
    if (*name == '\0') {
      name = ".";
    }
  }
  return openat(static_cast<int>(dir), name, static_cast<int>(how->flags),
                static_cast<mode_t>(how->mode));
}

} // namespace

extern "C" long syscall(long number, ...) {
  va_list words;
  va_start(words, number);
  long word[6];
  for (long &w : word) {
    w = va_arg(words, long);
  }
  va_end(words);
  if (number == SYS_openat2) {
    return open_beneath(word[0], word[1], word[2]);
  }
  using Syscall = long (*)(long, ...);
  static const auto next = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
  return next(number, word[0], word[1], word[2], word[3], word[4], word[5]);
}

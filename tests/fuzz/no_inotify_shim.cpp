// Preloaded into a fuzz target (LD_PRELOAD) by tests/fuzz/no_inotify_test.sh:
// inotify_init1 fails with EMFILE, as when the user has no instance left, so
// that the target refuses to run without a way to see what an input changed.
// Each refusal is said on standard error, for the test to see that the shim
// was in the process. Built without the sanitizers, like the save tests' shim.
#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

extern "C" int inotify_init1(int /*flags*/) noexcept {
  constexpr char NOTE[] = "no_inotify_shim: inotify_init1 refused\n";
  if (write(STDERR_FILENO, NOTE, sizeof NOTE - 1) < 0) {
    // Nothing to do: the refusal stands all the same.
  }
  errno = EMFILE;
  return -1;
}

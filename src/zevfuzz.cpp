#include "zevfuzz.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "commands.h"
#include "fuzz_workspace.h"

namespace {

constexpr const char *INPUT_FAILURE = "Unable to create / setup temporary file: ";

// Writes "<msg>: <reason>" and traps, as crash() does with the system error.
[[noreturn]] void crash_because(const char *msg, const char *reason) { // no-input: system
  fprintf(stderr, "%s: %s\n", msg, reason);
  __builtin_trap();
}

} // namespace

void crash(const char *msg) { // no-input: system
  perror(msg);
  __builtin_trap();
}

// The input's file lives in the workspace, beside the root that the session's
// names resolve under, so no name reaches it.
void setStdInput(const uint8_t *data, size_t size) {
  char tmpfile[4097];
  snprintf(tmpfile, sizeof tmpfile, "%s/input-XXXXXX", zev_target_workspace(false).directory());
  const int fd = mkstemp(tmpfile); // O_CREAT | O_EXCL: never an existing file
  if (fd < 0) {                    // no-input: system
    crash(INPUT_FAILURE);
  }
  // From here on a failure removes the name first: the file holds the input,
  // passwords and all.
  const ssize_t written = size > 0 ? write(fd, data, size) : 0;
  if (written != static_cast<ssize_t>(size)) { // no-input: system
    const int error = errno;
    unlink(tmpfile);
    if (written < 0) {
      errno = error;
      crash(INPUT_FAILURE);
    }
    char reason[96];
    snprintf(reason, sizeof reason, "short write (%zd of %zu bytes)", written, size);
    crash_because(INPUT_FAILURE, reason);
  }
  if (close(fd) != 0) { // no-input: system
    const int error = errno;
    unlink(tmpfile);
    errno = error;
    crash(INPUT_FAILURE);
  }
  if (freopen(tmpfile, "r", stdin) == nullptr) { // no-input: system
    const int error = errno;
    unlink(tmpfile);
    errno = error;
    crash(INPUT_FAILURE);
  }
  if (unlink(tmpfile) != 0) { // no-input: system
    crash(INPUT_FAILURE);
  }
}

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  zev_target_workspace(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zev_target_workspace(true);
  setStdInput(data, size);
  zev_interactive_session();
  return 0;
}

#include "lookup.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Tries of a lookup beneath a root that renames elsewhere keep interrupting.
constexpr int LOOKUP_ATTEMPTS = 1000;

} // namespace

int zev_openat2(int dir, const char *name, int flags, mode_t mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = creates ? mode : 0;
  how.resolve = resolve;
  long fd = -1;
  for (int attempt = 0; attempt < LOOKUP_ATTEMPTS; ++attempt) {
    fd = syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN || (resolve & RESOLVE_IN_ROOT) == 0) {
      break;
    }
  }
  return static_cast<int>(fd);
}

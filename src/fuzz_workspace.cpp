#include "fuzz_workspace.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Why a target stops, for each failure that stops one; the system error
// follows.
struct Refusal {
  zev_step step;
  const char *why;
};
constexpr std::array REFUSALS = {
    Refusal{zev_step::confine,
            "this kernel cannot keep the inputs' file names inside their directory (openat2 with "
            "RESOLVE_BENEATH needs Linux 5.6 or later)"},
    Refusal{zev_step::changes,
            "no inotify instance to see what an input changes (each process takes one, of the "
            "user's fs.inotify.max_user_instances)"},
    Refusal{zev_step::watch,
            "no inotify watch to see what an input changes (the root takes one a directory, of the "
            "user's fs.inotify.max_user_watches)"},
};

// Says why the target cannot start or go on, and ends it: a refusal of the
// machine with status 1, once the workspace is gone (its destructor runs at
// exit); a workspace that found no room by a trap, as crash() ends one.
[[noreturn]] void stop_target(const zev_result &why) { // no-input: system
  for (const Refusal &refusal : REFUSALS) {
    if (refusal.step == why.step) {
      fprintf(stderr, "zevfuzz: %s: %s; not running.\n", refusal.why, strerror(why.error));
      exit(1);
    }
  }
  errno = why.error;
  perror("zevfuzz: cannot set up the inputs' workspace: no room in /dev/shm or /tmp");
  __builtin_trap();
}

} // namespace

Workspace &zev_target_workspace(bool put_back) {
  Workspace &workspace = Workspace::instance();
  if (!workspace.made().ok()) { // no-input: system
    stop_target(workspace.made());
  }
  if (put_back) {
    if (const zev_result restored = workspace.restore(); !restored.ok()) { // no-input: system
      stop_target(restored);
    }
  }
  return workspace;
}

#include "zevfuzz.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "commands.h"

namespace {

// A memory file system makes the create, write and unlink of every input
// cheaper than the disk behind /tmp (bench/throughput_bench.cpp times both);
// /tmp serves where there is none. The choice is made before the file is
// created, so a failed creation is never retried elsewhere. The benchmarks
// compile this unit with ZEV_TEMPORARY_DIRECTORY set, to time one directory.
const char *temporary_directory() {
#ifdef ZEV_TEMPORARY_DIRECTORY
  return ZEV_TEMPORARY_DIRECTORY;
#else
  return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
#endif
}

} // namespace

void crash(const char *msg) {
  perror(msg);
  __builtin_trap();
}

void setStdInput(const uint8_t *data, size_t size) {
  constexpr const char *FAILURE = "Unable to create / setup temporary file: ";
  char tmpfile[4097];
  snprintf(tmpfile, sizeof tmpfile, "%s/zevfuzz-XXXXXX", temporary_directory());
  const int fd = mkstemp(tmpfile); // O_CREAT | O_EXCL: never an existing file
  if (fd < 0) {
    crash(FAILURE);
  }
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    crash(FAILURE);
  }
  if (close(fd) != 0) {
    crash(FAILURE);
  }
  if (freopen(tmpfile, "r", stdin) == nullptr) {
    crash(FAILURE);
  }
  if (unlink(tmpfile) != 0) {
    crash(FAILURE);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setStdInput(data, size);
  zev_interactive_session();
  return 0;
}

#include "zevfuzz.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "commands.h"

namespace {

// Where the temporary file goes, in order of preference. A memory file system
// makes the create, write and unlink of every input cheaper than the disk
// behind /tmp (bench/throughput_bench.cpp times both). The next directory is
// tried only when creation fails in one, so the usual case spends no system
// call on the choice. The benchmark compiles this unit once per directory with
// its own list, to time each directory through the same code.
#ifndef ZEV_TEMPORARY_DIRECTORIES
#define ZEV_TEMPORARY_DIRECTORIES "/dev/shm", "/tmp"
#endif
constexpr auto TEMPORARY_DIRECTORIES = std::to_array<const char *>({ZEV_TEMPORARY_DIRECTORIES});

// Creates the file exclusively and leaves its name in `name`; -1 when no
// directory would take it.
int create_temporary_file(char (&name)[4097]) {
  int fd = -1;
  for (const char *directory : TEMPORARY_DIRECTORIES) {
    snprintf(name, sizeof name, "%s/zevfuzz-XXXXXX", directory);
    fd = mkstemp(name); // O_CREAT | O_EXCL: never an existing file
    if (fd >= 0) {
      break;
    }
  }
  return fd;
}

} // namespace

void crash(const char *msg) {
  perror(msg);
  __builtin_trap();
}

void setStdInput(const uint8_t *data, size_t size) {
  constexpr const char *FAILURE = "Unable to create / setup temporary file: ";
  char tmpfile[4097];
  const int fd = create_temporary_file(tmpfile);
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

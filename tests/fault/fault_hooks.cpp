#include "fault_hooks.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "support/openat_shim.h"

// The linker sends the library's references to each of these symbols to
// __wrap_<name>, and __real_<name> to the definition it would have used.
extern "C" {
void *__real_malloc(size_t size);
char *__real_strdup(const char *text);
FILE *__real_fopen(const char *path, const char *mode);
FILE *__real_fdopen(int fd, const char *mode);
int __real_fclose(FILE *stream);
int __real_fsync(int fd);
int __real_renameat(int from_dir, const char *from, int to_dir, const char *to);
int __real_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags);
int __real_linkat(int from_dir, const char *from, int to_dir, const char *to, int flags);
int __real_openat(int dir, const char *path, int flags, ...);

void *__wrap_malloc(size_t size);
char *__wrap_strdup(const char *text);
FILE *__wrap_fopen(const char *path, const char *mode);
FILE *__wrap_fdopen(int fd, const char *mode);
int __wrap_fclose(FILE *stream);
int __wrap_fsync(int fd);
int __wrap_renameat(int from_dir, const char *from, int to_dir, const char *to);
int __wrap_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags);
int __wrap_linkat(int from_dir, const char *from, int to_dir, const char *to, int flags);
int __wrap_openat(int dir, const char *path, int flags, ...);
}

namespace fault {
namespace {

struct Trap {
  int countdown = 0; // calls left before the failing one; 0 when disarmed
  int error = 0;
  int calls = 0;
};

enum class Device : uint8_t { real, missing, redirected };

struct Stream {
  FILE *stream = nullptr;
  bool urandom = false;
};

// Everything here is constant-initialised: the sanitizer runtimes may call a
// wrapper before any constructor of this program has run.
struct State {
  std::array<Trap, 7> traps{};
  bool refuse_nameless = false;
  Device device = Device::real;
  std::array<char, 4096> device_path{};
  int urandom_opens = 0;
  int urandom_closes = 0;
  std::array<Stream, 64> streams{};
};

State state;

constexpr const char URANDOM[] = "/dev/urandom";

Trap &trap(Call call) {
  return state.traps[static_cast<size_t>(call)];
}

// Counts the call and tells whether it is the one to fail (errno set).
bool fires(Call call) {
  Trap &t = trap(call);
  ++t.calls;
  if (t.countdown == 0 || --t.countdown != 0) {
    return false;
  }
  errno = t.error;
  return true;
}

void track(FILE *stream, bool urandom) {
  for (Stream &slot : state.streams) {
    if (slot.stream == nullptr) {
      slot = {stream, urandom};
      return;
    }
  }
}

} // namespace

void fail_call(Call call, int nth, int error) {
  trap(call).countdown = nth;
  trap(call).error = error;
}

int calls(Call call) {
  return trap(call).calls;
}

void urandom_real() {
  state.device = Device::real;
}

void urandom_missing() {
  state.device = Device::missing;
}

void urandom_from(const std::string &path) {
  if (path.size() >= state.device_path.size()) {
    return;
  }
  memcpy(state.device_path.data(), path.c_str(), path.size() + 1);
  state.device = Device::redirected;
}

int urandom_opens() {
  return state.urandom_opens;
}

int urandom_closes() {
  return state.urandom_closes;
}

int open_streams() {
  int count = 0;
  for (const Stream &slot : state.streams) {
    count += slot.stream != nullptr ? 1 : 0;
  }
  return count;
}

void refuse_nameless_files(bool on) {
  state.refuse_nameless = on;
}

void reset() {
  state.traps = {};
  state.refuse_nameless = false;
  state.device = Device::real;
  state.urandom_opens = 0;
  state.urandom_closes = 0;
}

} // namespace fault

using fault::Call;

void *__wrap_malloc(size_t size) {
  return fault::fires(Call::malloc) ? nullptr : __real_malloc(size);
}

char *__wrap_strdup(const char *text) {
  return fault::fires(Call::strdup) ? nullptr : __real_strdup(text);
}

FILE *__wrap_fdopen(int fd, const char *mode) {
  if (fault::fires(Call::fdopen)) {
    return nullptr;
  }
  FILE *stream = __real_fdopen(fd, mode);
  if (stream != nullptr) {
    fault::track(stream, false);
  }
  return stream;
}

int __wrap_fsync(int fd) {
  return fault::fires(Call::fsync) ? -1 : __real_fsync(fd);
}

int __wrap_renameat(int from_dir, const char *from, int to_dir, const char *to) {
  return fault::fires(Call::renameat) ? -1 : __real_renameat(from_dir, from, to_dir, to);
}

// Either kind of rename is the one call that puts a new file in place.
int __wrap_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  return fault::fires(Call::renameat) ? -1 : __real_renameat2(from_dir, from, to_dir, to, flags);
}

int __wrap_linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  return fault::fires(Call::linkat) ? -1 : __real_linkat(from_dir, from, to_dir, to, flags);
}

namespace {
bool nameless_refused_by_fault() {
  return fault::state.refuse_nameless;
}
} // namespace

ZEV_OPENAT_SHIM(__wrap_openat, __real_openat, nameless_refused_by_fault)

FILE *__wrap_fopen(const char *path, const char *mode) {
  using fault::state;
  const bool urandom = strcmp(path, fault::URANDOM) == 0;
  if (urandom) {
    ++state.urandom_opens;
    if (state.device == fault::Device::missing) {
      errno = ENOENT;
      return nullptr;
    }
    if (state.device == fault::Device::redirected) {
      path = state.device_path.data();
    }
  }
  FILE *stream = __real_fopen(path, mode);
  if (stream != nullptr) {
    fault::track(stream, urandom);
  }
  return stream;
}

int __wrap_fclose(FILE *stream) {
  using fault::state;
  for (fault::Stream &slot : state.streams) {
    if (slot.stream == stream && stream != nullptr) {
      if (slot.urandom) {
        ++state.urandom_closes;
      }
      slot = {};
      break;
    }
  }
  if (fault::fires(Call::fclose)) {
    const int error = errno;
    __real_fclose(stream);
    errno = error;
    return EOF;
  }
  return __real_fclose(stream);
}

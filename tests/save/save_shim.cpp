// Preloaded into `zev` (LD_PRELOAD) by the save tests, so that a real session
// meets what the fault hooks give the library's own tests:
//
//   ZEV_SHIM_NO_TMPFILE=1  openat refuses O_TMPFILE with EOPNOTSUPP, as a file
//                          system without nameless files does, and the save
//                          falls back to a named temporary file;
//   ZEV_SHIM_HOLD=<path>   the first call that gives a new file its name
//                          (linkat, renameat, renameat2) first writes that
//                          call's name into <path>.held and waits until
//                          <path>.go exists (a minute at most), so that
//                          another session can act in between;
//   ZEV_SHIM_NO_FLAGS=1    ioctl refuses FS_IOC_GETFLAGS with ENOTTY, as a
//                          file system without file attributes does, so that
//                          a save does not see a directory's append-only or
//                          immutable flag before it meets it;
//   ZEV_SHIM_LOG=<path>    each refused O_TMPFILE and each held call is
//                          appended to <path> as a line.
//
// It is built without the sanitizers: the ASan runtime that zev links
// statically stays the first in the process, and this library only sits
// between zev and the C library.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <unistd.h>

#include "support/openat_shim.h"

namespace {

template <typename Function> Function next_definition(const char *name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Appends `line` to the log, keeping errno; open() is not intercepted here.
void note(const std::string &line) {
  const char *log = getenv("ZEV_SHIM_LOG");
  if (log == nullptr) {
    return;
  }
  const int error = errno;
  const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) {
      perror("zev save shim: log");
    }
    close(fd);
  }
  errno = error;
}

bool held = false;

// Holds the first naming call of the process until the test lets it go.
void hold(const char *call) {
  const char *path = getenv("ZEV_SHIM_HOLD");
  if (path == nullptr || held) {
    return;
  }
  held = true;
  const int error = errno;
  note(std::string("held ") + call);
  const std::string mark = std::string(path) + ".held";
  const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, call, strlen(call)) < 0) {
      perror("zev save shim: mark");
    }
    close(fd);
  }
  const std::string go = std::string(path) + ".go";
  constexpr int MOST_MILLISECONDS = 60000;
  for (int waited = 0; waited < MOST_MILLISECONDS && access(go.c_str(), F_OK) != 0; ++waited) {
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  errno = error;
}

bool refuse_nameless() {
  if (getenv("ZEV_SHIM_NO_TMPFILE") == nullptr) {
    return false;
  }
  note("refused O_TMPFILE");
  return true;
}

int real_openat(int dir, const char *path, int flags, mode_t mode) {
  static const auto real = next_definition<int (*)(int, const char *, int, ...)>("openat");
  return real(dir, path, flags, mode);
}

} // namespace

ZEV_OPENAT_SHIM(openat, real_openat, refuse_nameless)

extern "C" {

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  hold("linkat");
  static const auto real =
      next_definition<int (*)(int, const char *, int, const char *, int)>("linkat");
  return real(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  hold("renameat");
  static const auto real =
      next_definition<int (*)(int, const char *, int, const char *)>("renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  hold("renameat2");
  static const auto real =
      next_definition<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void *argument = va_arg(arguments, void *);
  va_end(arguments);
  if (request == FS_IOC_GETFLAGS && getenv("ZEV_SHIM_NO_FLAGS") != nullptr) {
    errno = ENOTTY;
    return -1;
  }
  static const auto real = next_definition<int (*)(int, unsigned long, void *)>("ioctl");
  return real(fd, request, argument);
}

} // extern "C"

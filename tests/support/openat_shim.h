// An openat in front of the real one that can refuse a nameless file
// (O_TMPFILE) with EOPNOTSUPP, as a file system without them does, so that a
// save falls back to a named temporary file. The fault hooks and the file
// layer's tests put it in by the linker's --wrap, the save tests' shim by
// preloading.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>

namespace zev_shim {

inline bool is_nameless(int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE;
}

// The mode that openat carries only with O_CREAT or O_TMPFILE.
inline mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || is_nameless(flags) ? va_arg(args, mode_t) : 0;
}

} // namespace zev_shim

// Defines NAME, an openat that asks REFUSE(), a call with no arguments, about
// every nameless open and fails it when REFUSE() says so; anything else goes
// to REAL. A macro because only the variadic function itself can reach its
// mode.
#define ZEV_OPENAT_SHIM(NAME, REAL, REFUSE)                                                        \
  extern "C" int NAME(int dir, const char *path, int flags, ...) {                                 \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const mode_t mode = zev_shim::mode_argument(flags, args);                                      \
    va_end(args);                                                                                  \
    if (zev_shim::is_nameless(flags) && (REFUSE)()) {                                              \
      errno = EOPNOTSUPP;                                                                          \
      return -1;                                                                                   \
    }                                                                                              \
    return (REAL)(dir, path, flags, mode);                                                         \
  }

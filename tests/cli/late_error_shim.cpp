// Preloaded into `zev` (LD_PRELOAD) by the output failure test, so that a
// file reports at its close a write that it took earlier, as NFS does when
// the server refuses the data afterwards:
//
//   ZEV_SHIM_LATE_ERROR=<path>  a close of any descriptor open on the file
//                               <path> closes it and then fails with EIO.
//
// It is built without the sanitizers: the ASan runtime that zev links
// statically stays the first in the process, and this library only sits
// between zev and the C library.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace {

// Whether `fd` is open on the file that the test named.
bool is_on_failing_file(int fd) {
  const char *path = getenv("ZEV_SHIM_LATE_ERROR");
  struct stat named {};
  struct stat open_file {};
  const int error = errno;
  const bool same = path != nullptr && stat(path, &named) == 0 && fstat(fd, &open_file) == 0 &&
                    named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
  errno = error;
  return same;
}

} // namespace

extern "C" int close(int fd) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  const bool fails = is_on_failing_file(fd);
  const int result = real(fd);
  if (result == 0 && fails) {
    errno = EIO;
    return -1;
  }
  return result;
}

/*
 * Swaps descriptors 1 and 2 for private files or /dev/null and keeps duplicates of the originals.
 * finish() puts those back and reads the files; the destructor calls it too, so an early exit also
 * restores. A negative saved_out_ means nothing is left to restore, and finish() then returns
 * empty strings.
 */
#include "support/capture.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Close-on-exec throughout: a program that a test starts gets descriptors 1
// and 2 and none of these.
int sink(Redirect::Keep keep) {
  if (keep == Redirect::Keep::nothing) {
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  return open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

std::string contents(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  // Writes through the dup2 copy moved the offset it shares with fd, so without this rewind the
  // first read would return 0.
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      break;
    }
    text.append(buffer.data(), static_cast<size_t>(got));
  }
  return text;
}

} // namespace

Redirect::Redirect(Keep keep) {
  fflush(stdout);
  fflush(stderr);
  out_ = sink(keep);
  err_ = sink(keep);
  saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  saved_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (out_ < 0 || err_ < 0 || saved_out_ < 0 || saved_err_ < 0 || dup2(out_, STDOUT_FILENO) < 0 ||
      dup2(err_, STDERR_FILENO) < 0) {
    ADD_FAILURE() << "could not redirect the standard streams";
  }
}

Redirect::~Redirect() {
  finish();
  for (int fd : {out_, err_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

Output Redirect::finish() {
  if (saved_out_ < 0) {
    return {};
  }
  // Buffered text must go out before the descriptors are switched back, or it would miss the
  // capture.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, STDOUT_FILENO);
  dup2(saved_err_, STDERR_FILENO);
  close(saved_out_);
  close(saved_err_);
  saved_out_ = saved_err_ = -1;
  return {contents(out_), contents(err_)};
}

// A descriptor owned by one scope, for the units that open files, and the
// one writer of a whole buffer to a descriptor.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "result.h"

// Closed when it dies, unless released; close() closes it sooner and says
// whether the close failed, as it may where a file system reports a write's
// failure only then (NFS).
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    UniqueFd doomed(fd_);
    fd_ = other.release();
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Done, or the close's failure as the step `step`. Invalid afterwards.
  [[nodiscard]] zev_result close(zev_step step) {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0 ? zev_done() : zev_failed(step, errno);
  }

private:
  int fd_;
};

// How much of a buffer went out, and, where not all of it, why.
struct zev_written {
  size_t size;
  zev_result result;
};

// Writes `bytes` to `fd` whole, again after a write that a signal
// interrupted or that took only a part; a write that takes nothing and gives
// no reason fails with EIO. A failure is the step `step`.
inline zev_written zev_write_all(int fd, std::string_view bytes, zev_step step) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return {done, zev_failed(step, written < 0 ? errno : EIO)};
    }
    done += static_cast<size_t>(written);
  }
  return {done, zev_done()};
}

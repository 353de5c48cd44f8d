#include "fault_support.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "session_runner.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ZEV_HAVE_LSAN 1
#endif
#endif

namespace {

int temporary_file() {
  return open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

std::string contents(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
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

int collect(const char *user, const uint8_t *salt, const uint8_t *hash, void *context) {
  static_cast<std::vector<Entry> *>(context)->push_back(
      {user, hex_from_bytes(salt, ZEV_SALT_SIZE), hex_from_bytes(hash, ZEV_HASH_SIZE)});
  return 0;
}

} // namespace

Redirect::Redirect() {
  fflush(stdout);
  fflush(stderr);
  out_ = temporary_file();
  err_ = temporary_file();
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  if (out_ < 0 || err_ < 0 || saved_out_ < 0 || saved_err_ < 0 || dup2(out_, 1) < 0 ||
      dup2(err_, 2) < 0) {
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
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  close(saved_out_);
  close(saved_err_);
  saved_out_ = saved_err_ = -1;
  return {contents(out_), contents(err_)};
}

std::vector<Entry> entries(const zev_data *store) {
  std::vector<Entry> list;
  zev_iterate(store, collect, &list);
  return list;
}

int open_fd_count() {
  int count = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

bool leaks_found() {
#ifdef ZEV_HAVE_LSAN
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

std::string fixture(const char *name) {
  return std::string(ZEV_SOURCE_DIR) + "/tests/stores/" + name;
}

// zevfuzz_store: an input is the content of a store file. The target writes it
// into the workspace's root, as the name "store.zev" there, opens it, and where `open`
// admits it checks what a wrong result would break while crashing nothing:
//
//   (1) the entries listed are one per line the reader takes, each the line's
//       name, salt and digest;
//   (2) a save of the store succeeds and writes exactly those entries;
//   (3) the saved file opens with the same password and lists the same
//       entries in the same order;
//   (4) saving that store again gives the same bytes.
//
// A violation is reported on standard error and aborts, so that the fuzzer
// keeps the input as a crash.
//
// Under a file-size limit, a file or a save larger than it is not tried: a
// save cut short by the limit fails as it should, which is no violation.
//
// The first byte of an input chooses its file: odd (such as 'A') puts an
// administrator line, written by the target, before the rest, so that the
// entries after it are reached; even (such as 'R') makes the rest the whole
// file, so that the refusals of a first line are reached too. An empty input
// is an empty file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

#include "core.h"
#include "fuzz_workspace.h"
#include "store_properties.h"

namespace {

constexpr const char *STORE_FILE = "store.zev";
// The administrator password of every fixture of tests/stores, and the
// administrator line of good.zev, made with it.
constexpr const char *PASSWORD = ZEV_FIXTURE_PASSWORD;
constexpr std::string_view ADMIN_LINE = "admin:00a1b2c3:b8fd99ff30c22b389b90673c068a046a\n";

[[noreturn]] void violated(const char *property, const std::string &detail) {
  fprintf(stderr, "zevfuzz_store: property violated: %s: %s\n", property, detail.c_str());
  abort();
}

// A file of `size` bytes is more than the process may write (ulimit -f):
// neither the input's file nor a save of it could be whole, which says
// nothing about the store.
bool over_file_size_limit(size_t size) {
  rlimit limit{};
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         size > limit.rlim_cur;
}

[[noreturn]] void cannot_write_store_file() {
  perror("zevfuzz_store: unable to write the store file");
  __builtin_trap();
}

void write_file(int root, const std::string &content) {
  const int fd = openat(root, STORE_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    cannot_write_store_file();
  }
  for (size_t done = 0; done < content.size();) {
    const ssize_t written = write(fd, content.data() + done, content.size() - done);
    if (written <= 0) {
      errno = written == 0 ? EIO : errno;
      cannot_write_store_file();
    }
    done += static_cast<size_t>(written);
  }
  if (close(fd) != 0) {
    cannot_write_store_file();
  }
}

std::string first_difference(const std::vector<listed_entry> &before,
                             const std::vector<listed_entry> &after) {
  size_t i = 0;
  while (i < before.size() && i < after.size() && before[i] == after[i]) {
    ++i;
  }
  return std::to_string(before.size()) + " entries before, " + std::to_string(after.size()) +
         " after; the first difference is entry " + std::to_string(i + 1);
}

std::string read_file(int root) {
  const int fd = openat(root, STORE_FILE, O_RDONLY | O_CLOEXEC);
  FILE *in = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (in == nullptr) {
    violated("the saved file can be read", strerror(errno));
  }
  std::string content;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, in)) > 0) {
    content.append(buffer, got);
  }
  fclose(in);
  return content;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  zev_target_workspace(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Workspace &workspace = zev_target_workspace(true);
  const int root = workspace.root();
  std::string content;
  if (size > 0) {
    if ((data[0] & 1) != 0) {
      content = ADMIN_LINE;
    }
    content.append(reinterpret_cast<const char *>(data) + 1, size - 1);
  }
  if (over_file_size_limit(content.size())) {
    return 0;
  }
  write_file(root, content);

  zev_data *store = nullptr;
  if (zev_open(STORE_FILE, PASSWORD, &store) != 0) {
    if (store != nullptr) {
      violated("a refused file leaves no store", "the store pointer was set");
    }
    return 0;
  }
  const std::vector<listed_entry> listed = listed_entries(store);
  if (const std::string mismatch = listing_mismatch(store_lines(content), listed);
      !mismatch.empty()) {
    violated("list shows one entry per line of the file", mismatch);
  }
  const std::string expected = store_file_text(listed);
  if (over_file_size_limit(expected.size())) {
    zev_free(store);
    return 0;
  }
  if (zev_save(store) != 0) {
    violated("save of an opened store succeeds", "the save failed");
  }
  zev_free(store);
  const std::string saved = read_file(root);
  if (saved != expected) {
    violated("save writes the entries listed", "the file differs from the listing");
  }

  store = nullptr;
  if (const int status = zev_open(STORE_FILE, PASSWORD, &store); status != 0) {
    violated("the saved file opens with the same password", "status " + std::to_string(status));
  }
  if (const std::vector<listed_entry> reopened = listed_entries(store); reopened != listed) {
    violated("the saved file lists the same entries in the same order",
             first_difference(listed, reopened));
  }
  if (zev_save(store) != 0) {
    violated("save of the reopened store succeeds", "the save failed");
  }
  zev_free(store);
  if (read_file(root) != saved) {
    violated("saving again gives the same bytes", "the second save differs from the first");
  }
  return 0;
}

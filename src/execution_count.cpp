/*
 * Maps one page of the file an environment variable names, so that counting is an atomic add on
 * shared memory. A step that fails returns early with both pointers null, and add() and the
 * destructor then do nothing.
 */
#include "execution_count.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>

#include "unique_fd.h"

namespace {

constexpr const char *VARIABLE = "ZEV_EXECUTION_COUNT";
constexpr size_t PAGE = 4096;

struct Page {
  char magic[8];
  uint32_t version;
  uint32_t reserved;
  // At offset 16, after 8 + 4 + 4 bytes.
  std::atomic<uint64_t> executions;
};
static_assert(sizeof(Page) <= PAGE);
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the page is shared by processes");

} // namespace

ExecutionCount::ExecutionCount() {
  const char *path = getenv(VARIABLE);
  if (path == nullptr || *path == '\0') {
    return;
  }
  const UniqueFd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  struct stat st {};
  // A new file grows from 0 to 4096 zero bytes, so its count starts at 0; touching a mapped page
  // wholly past the file's end would raise SIGBUS.
  if (!fd.valid() || fstat(fd.get(), &st) != 0 ||
      (static_cast<size_t>(st.st_size) < PAGE && ftruncate(fd.get(), PAGE) != 0)) {
    return;
  }
  // The mapping stays valid after the descriptor is closed.
  void *mapped = mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapped == MAP_FAILED) {
    return;
  }
  // Every process writes the same header; the count is never reset, so that a
  // process started later over the same page adds to it.
  auto *page = static_cast<Page *>(mapped);
  memcpy(page->magic, "ZEVEXECS", sizeof page->magic);
  page->version = 1;
  page_ = mapped;
  executions_ = &page->executions;
}

ExecutionCount::~ExecutionCount() {
  if (page_ != nullptr) {
    munmap(page_, PAGE);
  }
}

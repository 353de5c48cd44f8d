// The canary of the planted bugs (fuzz/bugs/ZBnn/*.patch). Only the bug
// builds of scripts/bugs.sh see this header: they compile every unit with
// `-include` of it, and the patches call ZEV_CANARY where a fault is planted.
// The shipped tree never includes it.
//
//   ZEV_CANARY("ZB03", condition)
//
// counts the bug as *reached* each time the statement runs and as *triggered*
// when `condition` holds, and yields `condition`. A triggered canary writes
// "ZEV-BUG ZB03 triggered" on standard error, before the planted fault acts,
// so that a crash that follows is attributed to its bug. An id is any word
// that ends in its number (ZB03, PNG012): the number, from 1 to 63, is its
// slot in the table below.
//
// Every patch carries the fault and its fix, chosen by ZEV_PLANTED: true in a
// crash build, false in a trigger build (compiled with ZEV_CANARY_TRIGGER),
// where a canary that fires records its bug and the program goes on by the
// fixed path, so that no engine pays for a crash. A trigger build saves the
// input that fired a bug first into the directory that ZEV_CANARY_INPUTS
// names, as a file named by the id; the fuzz entry's caller is wrapped
// (-Wl,--wrap=LLVMFuzzerTestOneInput) so that the canary sees the input.
//
// The counts go to a table shared by every process of a campaign (libFuzzer's
// fork jobs, AFL++'s forked children): a file named by the environment
// variable ZEV_CANARY_TABLE, mapped shared, on a memory file system such as
// /dev/shm. Without the variable no table is kept. A campaign reads the table
// while it runs, so that a bug that is triggered without a crash (a leak
// reported at exit, a wrong result) is timed as well.
//
// Table layout (native byte order, 64-bit words after the header):
//   char magic[8] = "ZEVCANRY"; uint32_t version = 1; uint32_t slots = 64;
//   slots x { reached, triggered, first_reached_ns, first_triggered_ns }
// Slot n is the bug whose id ends in n; times are CLOCK_REALTIME in nanoseconds, 0 for never.
#pragma once

// The bug builds hand the header to every compilation, CMake's probes of the
// compiler in its default dialect too: those get nothing.
#if __cplusplus >= 202002L

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace zev_canary {

inline constexpr uint32_t SLOTS = 64;

struct Slot {
  std::atomic<uint64_t> reached;
  std::atomic<uint64_t> triggered;
  std::atomic<uint64_t> first_reached_ns;
  std::atomic<uint64_t> first_triggered_ns;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the table is shared by processes");

struct Table {
  char magic[8];
  uint32_t version;
  uint32_t slots;
  Slot slot[SLOTS];
};

#ifdef ZEV_CANARY_TRIGGER
inline constexpr bool planted = false;
#else
inline constexpr bool planted = true;
#endif

// The slot of an id: the number it ends in.
constexpr uint32_t slot_of(const char *id) {
  const char *end = id;
  while (*end != '\0') {
    ++end;
  }
  const char *digits = end;
  while (digits > id && digits[-1] >= '0' && digits[-1] <= '9') {
    --digits;
  }
  uint32_t n = 0;
  for (const char *p = digits; p != end; ++p) {
    n = n * 10 + static_cast<uint32_t>(*p - '0');
  }
  return n;
}

inline Table *map_table() {
  const char *path = getenv("ZEV_CANARY_TABLE");
  if (path == nullptr || *path == '\0') {
    return nullptr;
  }
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < sizeof(Table) &&
                              ftruncate(fd, static_cast<off_t>(sizeof(Table))) != 0)) {
    close(fd);
    return nullptr;
  }
  void *mapped = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) {
    return nullptr;
  }
  auto *table = static_cast<Table *>(mapped);
  // Every process writes the same header: the first one to start makes it.
  memcpy(table->magic, "ZEVCANRY", sizeof table->magic);
  table->version = 1;
  table->slots = SLOTS;
  return table;
}

// Mapped when the process starts, before a fork server forks: its children
// share the mapping.
inline Table *const table = map_table();

inline uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000U + static_cast<uint64_t>(ts.tv_nsec);
}

// True for the one count, of every process, that was the first.
inline bool count(std::atomic<uint64_t> &counter, std::atomic<uint64_t> &first) {
  counter.fetch_add(1, std::memory_order_relaxed);
  if (first.load(std::memory_order_relaxed) == 0) {
    uint64_t never = 0;
    return first.compare_exchange_strong(never, now_ns(), std::memory_order_relaxed);
  }
  return false;
}

// The input the fuzz entry runs, in a trigger build (set by the wrapper at
// the end), and none elsewhere.
struct Input {
  const uint8_t *data = nullptr;
  size_t size = 0;
};
inline Input current;

// ZEV_CANARY_INPUTS/ID: the input that fired ID first, written once; a name
// already there is kept.
inline void save_input(const char *id) {
  const char *directory = getenv("ZEV_CANARY_INPUTS");
  if (directory == nullptr || *directory == '\0' || current.data == nullptr) {
    return;
  }
  char path[4096];
  if (static_cast<size_t>(snprintf(path, sizeof path, "%s/%s", directory, id)) >= sizeof path) {
    return;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  for (size_t done = 0; done < current.size;) {
    const ssize_t written = write(fd, current.data + done, current.size - done);
    if (written <= 0) {
      break;
    }
    done += static_cast<size_t>(written);
  }
  close(fd);
}

// One write, so that lines of processes writing at once do not mix.
inline void report(const char *id) {
  char line[64] = "ZEV-BUG ";
  size_t length = strlen(line);
  for (const char *p = id; *p != '\0' && length < 40; ++p) {
    line[length++] = *p;
  }
  memcpy(line + length, " triggered\n", 11);
  length += 11;
  const ssize_t ignored = write(STDERR_FILENO, line, length);
  (void)ignored;
}

// Out of line: AFL++'s builds leave this header's functions out of the map
// (fuzz/afl_denylist.txt) by the file their code comes from, which code
// inlined into a patched function would no longer name.
template <uint32_t N> [[gnu::noinline]] inline bool hit(const char *id, bool triggered) {
  static_assert(N > 0 && N < SLOTS, "a bug id ends in a number from 1 to 63");
  if (Table *shared = table) {
    Slot &slot = shared->slot[N];
    count(slot.reached, slot.first_reached_ns);
    if (triggered && count(slot.triggered, slot.first_triggered_ns) && !planted) {
      save_input(id);
    }
  }
  if (triggered) {
    report(id);
  }
  return triggered;
}

} // namespace zev_canary

#define ZEV_CANARY(id, condition)                                                                  \
  (::zev_canary::hit<::zev_canary::slot_of(id)>(id, static_cast<bool>(condition)))
#define ZEV_PLANTED (::zev_canary::planted)

#ifdef ZEV_CANARY_TRIGGER
// The engine's call of the fuzz entry, through here: weak, so that the copy
// of every unit makes one, and the entry weak, for the programs without one.
extern "C" __attribute__((weak)) int __real_LLVMFuzzerTestOneInput(const uint8_t *data,
                                                                   size_t size);
extern "C" __attribute__((weak)) int __wrap_LLVMFuzzerTestOneInput(const uint8_t *data,
                                                                   size_t size) {
  ::zev_canary::current = {data, size};
  const int result = __real_LLVMFuzzerTestOneInput(data, size);
  ::zev_canary::current = {};
  return result;
}
#endif

#endif

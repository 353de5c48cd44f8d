// How many inputs a fuzz target has run, for whoever started it to read while
// it runs: libFuzzer prints its count at doubling intervals and AFL++'s
// children keep none of their own. The count lives in a page shared by every
// process that maps the file the environment variable ZEV_EXECUTION_COUNT
// names (put it on a memory file system such as /dev/shm); without the
// variable nothing is counted.
//
// Page layout (native byte order):
//   char magic[8] = "ZEVEXECS"; uint32_t version = 1; uint32_t reserved;
//   uint64_t executions;   added to atomically, by every process alike
#pragma once

#include <atomic>
#include <cstdint>

class ExecutionCount {
public:
  // Maps the file named by ZEV_EXECUTION_COUNT, making it where it is missing
  // or short; counts nothing where there is no such variable or no mapping.
  ExecutionCount();
  ~ExecutionCount();
  ExecutionCount(const ExecutionCount &) = delete;
  ExecutionCount &operator=(const ExecutionCount &) = delete;

  // One input more. A relaxed add: the reader wants a total, not an order.
  void add() {
    if (executions_ != nullptr) {
      executions_->fetch_add(1, std::memory_order_relaxed);
    }
  }

private:
  void *page_ = nullptr;
  std::atomic<uint64_t> *executions_ = nullptr;
};

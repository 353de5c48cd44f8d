// Helpers of the fault tests: output capture around an in-process call, a
// copy of a store's entries, open descriptors and the leak check.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core.h"
#include "fault_hooks.h"

struct Output {
  std::string out; // what reached file descriptor 1
  std::string err; // what reached file descriptor 2
};

// Points descriptors 1 and 2 at temporary files for its lifetime; both streams
// are flushed on the way in and out so that nothing is lost or misplaced.
class Redirect {
public:
  Redirect();
  ~Redirect();
  Redirect(const Redirect &) = delete;
  Redirect &operator=(const Redirect &) = delete;

  // Restores the descriptors and returns what was written meanwhile.
  Output finish();

private:
  int saved_out_ = -1, saved_err_ = -1;
  int out_ = -1, err_ = -1;
};

template <typename Operation> Output capture(Operation &&operation) {
  Redirect redirect;
  operation();
  return redirect.finish();
}

struct Entry {
  std::string user, salt, hash; // salt and hash in hexadecimal
  bool operator==(const Entry &) const = default;
};

// The store's entries in list order.
std::vector<Entry> entries(const zev_data *store);

// Descriptors open in this process.
int open_fd_count();

// Runs LeakSanitizer now: true when it found unreachable blocks (and printed
// them). Builds without AddressSanitizer have no leak checker and get false.
bool leaks_found();

// Every test starts and ends with the traps disarmed and the real device.
class FaultTest : public testing::Test {
protected:
  void SetUp() override { fault::reset(); }
  void TearDown() override { fault::reset(); }
};

// The store-file fixtures of the source tree.
std::string fixture(const char *name);

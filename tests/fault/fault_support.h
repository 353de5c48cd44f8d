// Helpers of the fault tests: a copy of a store's entries, the leak check, and
// a call failed at each of its places in an operation in turn.
#pragma once

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core.h"
#include "fault_hooks.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/text.h"

// The store's entries in list order.
std::vector<Entry> entries(const zev_data *store);

// Runs LeakSanitizer now: true when it found unreachable blocks (and printed
// them). Builds without AddressSanitizer have no leak checker and get false.
bool leaks_found();

// Every test starts and ends with the traps disarmed and the real device.
class FaultTest : public testing::Test {
protected:
  void SetUp() override { fault::reset(); }
  void TearDown() override { fault::reset(); }
};

// One run of an operation under a fault.
struct FaultRun {
  int nth = 0;   // the call made to fail
  int calls = 0; // calls of that function that the run made
  int status = -1;
  Output output;
};

// What a sweep found: how many runs met their fault, and the run that did
// not, which made every call as usual.
struct Sweep {
  int faults = 0;
  FaultRun clean;
};

// Runs `operation` (which returns a status) with the 1st call of `call` in it
// failing with `error`, then the 2nd, and so on until a run that makes fewer
// calls than that; `check(run)` looks at every run in which the fault fired.
// Nothing needs to know in which order the operation makes its calls. The
// other traps and the device stay as they are.
template <typename Operation, typename Check>
Sweep sweep(fault::Call call, int error, Operation &&operation, Check &&check) {
  constexpr int MOST = 1000; // far more calls than any operation makes
  for (int nth = 1; nth <= MOST; ++nth) {
    const int calls_before = fault::calls(call);
    fault::fail_call(call, nth, error);
    FaultRun run;
    run.nth = nth;
    run.output = capture([&] { run.status = operation(); });
    run.calls = fault::calls(call) - calls_before;
    fault::fail_call(call, 0, 0);
    if (run.calls < nth) {
      return {nth - 1, run};
    }
    SCOPED_TRACE("call " + std::to_string(nth) + " failed");
    check(run);
  }
  ADD_FAILURE() << "the operation never ran without its fault";
  return {MOST, {}};
}

// The library's allocating calls, with what perror prints when one fails.
struct Allocation {
  fault::Call call;
  const char *name;
  const char *error;
};
inline constexpr std::array<Allocation, 2> ALLOCATIONS = {{
    {fault::Call::malloc, "malloc", "malloc: Cannot allocate memory\n"},
    {fault::Call::strdup, "strdup", "strdup: Cannot allocate memory\n"},
}};

// Allocation and salt failures met by a command line, as the session meets
// them: the dispatcher shows the operation's status unchanged in the result
// line, the session's store pointer is null or the store exactly as it was,
// and nothing leaks.
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "commands.h"
#include "fault_support.h"

namespace {

using fault::Call;

// A command line met with a fault, as the session meets it.
struct CommandCase {
  const char *label;
  bool opens_first;              // run against good.zev, opened without a fault
  std::vector<std::string> line; // the command word and its arguments
  const char *echo;              // the echo line without its line feed; %s for good.zev
  bool allocates;
  bool draws_salt;
};

// Runs `line` through the dispatcher as the session would.
int dispatch(zev_data **store, std::vector<std::string> line) {
  std::vector<char *> argv;
  for (size_t i = 1; i < line.size(); i++) {
    argv.push_back(line[i].data());
  }
  return zev_handle_command(store, line[0].c_str(), argv.empty() ? nullptr : argv.data(),
                            static_cast<int>(argv.size()));
}

std::vector<CommandCase> command_cases() {
  const std::string good = fixture("good.zev");
  return {
      {"init",
       false,
       {"init", "new.zev", ZEV_FIXTURE_PASSWORD},
       ">> Command: 'init' [ 'new.zev' '********' ]",
       true,
       true},
      {"open",
       false,
       {"open", good, ZEV_FIXTURE_PASSWORD},
       ">> Command: 'open' [ '%s' '********' ]",
       true,
       false},
      {"add",
       true,
       {"add", "dave", "D4veWord"},
       ">> Command: 'add' [ 'dave' '********' ]",
       true,
       true},
      {"update",
       true,
       {"update", "guest", "N3wGuest"},
       ">> Command: 'update' [ 'guest' '********' ]",
       false,
       true},
      {"update admin",
       true,
       {"update", "admin", "N3wAdmin"},
       ">> Command: 'update' [ 'admin' '********' ]",
       false,
       true},
  };
}

// The store a case's command meets: none, or good.zev opened.
zev_data *store_before(const CommandCase &c) {
  zev_data *store = nullptr;
  if (c.opens_first) {
    const Output ignored = capture([&] {
      EXPECT_EQ(zev_open(fixture("good.zev").c_str(), ZEV_FIXTURE_PASSWORD, &store), ZEV_OK);
    });
  }
  return store;
}

std::string failure_output(const CommandCase &c, const char *message, int status) {
  std::string echo = c.echo;
  if (const size_t at = echo.find("%s"); at != std::string::npos) {
    echo.replace(at, 2, fixture("good.zev").string());
  }
  std::string expected = echo + "\n";
  if (message != nullptr) {
    expected += std::string("ZEV error! ") + message + "\n";
  }
  return expected + "<< '" + c.line[0] + "' -- failure (error code " + std::to_string(status) +
         ") !\n";
}

// The session's store after a failed command: none where the command makes
// one, else exactly the store it met.
void expect_store_unchanged(const CommandCase &c, zev_data *store,
                            const std::vector<Entry> &before) {
  if (c.opens_first) {
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(entries(store), before);
  } else {
    EXPECT_EQ(store, nullptr);
  }
}

// Every allocation of a command that allocates fails in turn.
TEST_F(FaultTest, CommandsPassEachAllocationFailureThrough) {
  for (const CommandCase &c : command_cases()) {
    if (!c.allocates) {
      continue;
    }
    SCOPED_TRACE(c.label);
    int faults = 0;
    for (const Allocation &allocation : ALLOCATIONS) {
      SCOPED_TRACE(allocation.name);
      zev_data *store = store_before(c);
      const std::vector<Entry> before = store != nullptr ? entries(store) : std::vector<Entry>{};
      const Sweep swept = sweep(
          allocation.call, ENOMEM, [&] { return dispatch(&store, c.line); },
          [&](const FaultRun &run) {
            EXPECT_EQ(run.status, ZEV_NO_MEMORY);
            EXPECT_EQ(run.output.out,
                      failure_output(c, "Could not allocate memory!", ZEV_NO_MEMORY));
            EXPECT_EQ(run.output.err, allocation.error);
            EXPECT_EQ(fault::open_streams(), 0);
            expect_store_unchanged(c, store, before);
            EXPECT_FALSE(leaks_found());
          });
      faults += swept.faults;
      EXPECT_EQ(swept.clean.status, ZEV_OK);
      ASSERT_NE(store, nullptr);
      zev_free(store);
    }
    EXPECT_GE(faults, 1) << "the command allocated nothing";
    EXPECT_FALSE(leaks_found());
  }
}

// A command that draws a salt from a missing random device.
TEST_F(FaultTest, CommandsPassASaltFailureThrough) {
  for (const CommandCase &c : command_cases()) {
    if (!c.draws_salt) {
      continue;
    }
    SCOPED_TRACE(c.label);
    zev_data *store = store_before(c);
    const std::vector<Entry> before = store != nullptr ? entries(store) : std::vector<Entry>{};
    fault::urandom_missing();
    int status = -1;
    const Output output = capture([&] { status = dispatch(&store, c.line); });
    fault::reset();
    EXPECT_EQ(status, ZEV_NO_SALT);
    EXPECT_EQ(output.out, failure_output(c, nullptr, ZEV_NO_SALT));
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(fault::open_streams(), 0);
    expect_store_unchanged(c, store, before);
    if (store != nullptr) {
      zev_free(store);
    }
    EXPECT_FALSE(leaks_found());
  }
}

} // namespace

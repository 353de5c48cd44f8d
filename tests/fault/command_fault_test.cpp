// Allocation and salt failures met by a command line, as the session meets
// them: the dispatcher shows the operation's status unchanged in the result
// line, the session's store pointer is null or the store exactly as it was,
// and nothing leaks.
#include <cerrno>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "commands.h"
#include "fault_support.h"

namespace {

using fault::Call;

enum class Fault : uint8_t { malloc, strdup, no_device };

struct CommandFault {
  const char *label;
  const char *setup;             // command run first, without a fault; null for none
  std::vector<std::string> line; // the command word and its arguments
  Fault fault;
  int nth;             // the failing allocation, counted from the command's start
  const char *echo;    // the echo line without its line feed
  const char *message; // the error line's text, null when none is printed
  const char *err;     // what perror writes
  int status;
  bool store_after; // false: the command must leave no store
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

TEST_F(FaultTest, CommandsPassAllocationAndSaltFailuresThrough) {
  const std::string good = fixture("good.zev");
  const std::string open_good = "open " + good + " S3cretKey";
  const std::string open_echo = ">> Command: 'open' [ '" + good + "' '********' ]";
  constexpr char INIT_ECHO[] = ">> Command: 'init' [ 'new.zev' '********' ]";
  constexpr char NO_MEMORY[] = "Could not allocate memory!";
  constexpr char MALLOC[] = "malloc: Cannot allocate memory\n";
  constexpr char STRDUP[] = "strdup: Cannot allocate memory\n";
  const CommandFault cases[] = {
      {"init: record",
       nullptr,
       {"init", "new.zev", "S3cretKey"},
       Fault::malloc,
       1,
       INIT_ECHO,
       NO_MEMORY,
       MALLOC,
       15,
       false},
      {"init: file name",
       nullptr,
       {"init", "new.zev", "S3cretKey"},
       Fault::strdup,
       1,
       INIT_ECHO,
       NO_MEMORY,
       STRDUP,
       15,
       false},
      {"init: administrator entry",
       nullptr,
       {"init", "new.zev", "S3cretKey"},
       Fault::malloc,
       2,
       INIT_ECHO,
       NO_MEMORY,
       MALLOC,
       15,
       false},
      {"init: no salt",
       nullptr,
       {"init", "new.zev", "S3cretKey"},
       Fault::no_device,
       0,
       INIT_ECHO,
       nullptr,
       "",
       13,
       false},
      {"open: record",
       nullptr,
       {"open", good, "S3cretKey"},
       Fault::malloc,
       1,
       open_echo.c_str(),
       NO_MEMORY,
       MALLOC,
       15,
       false},
      {"open: file name",
       nullptr,
       {"open", good, "S3cretKey"},
       Fault::strdup,
       1,
       open_echo.c_str(),
       NO_MEMORY,
       STRDUP,
       15,
       false},
      {"open: entry of line 1",
       nullptr,
       {"open", good, "S3cretKey"},
       Fault::malloc,
       2,
       open_echo.c_str(),
       NO_MEMORY,
       MALLOC,
       15,
       false},
      {"open: entry of line 3",
       nullptr,
       {"open", good, "S3cretKey"},
       Fault::malloc,
       4,
       open_echo.c_str(),
       NO_MEMORY,
       MALLOC,
       15,
       false},
      {"add: entry",
       open_good.c_str(),
       {"add", "dave", "D4veWord"},
       Fault::malloc,
       1,
       ">> Command: 'add' [ 'dave' '********' ]",
       NO_MEMORY,
       MALLOC,
       15,
       true},
      {"add: no salt",
       open_good.c_str(),
       {"add", "dave", "D4veWord"},
       Fault::no_device,
       0,
       ">> Command: 'add' [ 'dave' '********' ]",
       nullptr,
       "",
       13,
       true},
      {"update: no salt",
       open_good.c_str(),
       {"update", "guest", "N3wGuest"},
       Fault::no_device,
       0,
       ">> Command: 'update' [ 'guest' '********' ]",
       nullptr,
       "",
       13,
       true},
      {"update admin: no salt",
       open_good.c_str(),
       {"update", "admin", "N3wAdmin"},
       Fault::no_device,
       0,
       ">> Command: 'update' [ 'admin' '********' ]",
       nullptr,
       "",
       13,
       true},
  };
  for (const CommandFault &c : cases) {
    fault::reset();
    zev_data *store = nullptr;
    if (c.setup != nullptr) {
      std::vector<std::string> setup;
      for (std::string rest = c.setup; !rest.empty();) {
        const size_t blank = rest.find(' ');
        setup.push_back(rest.substr(0, blank));
        rest = blank == std::string::npos ? "" : rest.substr(blank + 1);
      }
      int setup_status = -1;
      capture([&] { setup_status = dispatch(&store, setup); });
      ASSERT_EQ(setup_status, 0) << c.label;
    }
    const std::vector<Entry> before = store != nullptr ? entries(store) : std::vector<Entry>{};

    fault::reset();
    if (c.fault == Fault::no_device) {
      fault::urandom_missing();
    } else {
      fault::fail_call(c.fault == Fault::malloc ? Call::malloc : Call::strdup, c.nth, ENOMEM);
    }
    int status = -1;
    const Output output = capture([&] { status = dispatch(&store, c.line); });
    fault::reset();

    std::string expected = std::string(c.echo) + "\n";
    if (c.message != nullptr) {
      expected += std::string("ZEV error! ") + c.message + "\n";
    }
    expected +=
        "<< '" + c.line[0] + "' -- failure (error code " + std::to_string(c.status) + ") !\n";
    EXPECT_EQ(status, c.status) << c.label;
    EXPECT_EQ(output.out, expected) << c.label;
    EXPECT_EQ(output.err, c.err) << c.label;
    EXPECT_EQ(fault::open_streams(), 0) << c.label;
    if (c.store_after) {
      ASSERT_NE(store, nullptr) << c.label;
      EXPECT_EQ(entries(store), before) << c.label;
      zev_free(store);
    } else {
      EXPECT_EQ(store, nullptr) << c.label;
    }
    EXPECT_FALSE(leaks_found()) << c.label;
  }
}

} // namespace

// Save failures past the point where the new file exists: the new file goes,
// the old store file stays byte for byte, the store in memory is kept, and a
// second save once the fault is gone succeeds.
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "fault_support.h"
#include "session_runner.h"

namespace {

namespace fs = std::filesystem;
using fault::Call;

std::set<std::string> names_in(const fs::path &directory) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

struct SaveFault {
  const char *label;
  Call call;
  int nth;
  int error;
  const char *message; // the error line, with %s for the file name; null for success
  const char *error_text;
};

constexpr char OPEN_FAILED[] = "Could not open file '%s' for writing!";
constexpr char WRITE_FAILED[] = "Could not write file '%s'!";

std::string expected_line(const char *format, const std::string &file) {
  std::string line = format;
  line.replace(line.find("%s"), 2, file);
  return "ZEV error! " + line + "\n";
}

TEST_F(FaultTest, SaveFailureAfterTheNewFileWasMade) {
  const SaveFault cases[] = {
      {"stream on the new file", Call::fdopen, 1, EMFILE, OPEN_FAILED, "Too many open files"},
      {"new file not on disk", Call::fsync, 1, EIO, WRITE_FAILED, "Input/output error"},
      {"rename refused", Call::rename, 1, EPERM, OPEN_FAILED, "Operation not permitted"},
      // The new store is in place by then: saved, though perhaps not durably.
      {"directory not synced", Call::fsync, 2, EIO, nullptr, ""},
  };
  const std::string original = read_file(fixture("good.zev"));
  for (const SaveFault &c : cases) {
    fault::reset();
    ScratchDir scratch;
    const std::string file = (scratch / "store.zev").string();
    write_file(file, original);
    zev_data *store = nullptr;
    ASSERT_EQ(zev_open(file.c_str(), "S3cretKey", &store), 0) << c.label;
    ASSERT_EQ(zev_add(store, "dave", "Dav3Word"), 0) << c.label;
    const std::vector<Entry> held = entries(store);

    fault::fail_call(c.call, c.nth, c.error);
    int status = -1;
    const Output output = capture([&] { status = zev_save(store); });
    EXPECT_EQ(fault::calls(c.call), c.nth) << c.label;
    EXPECT_EQ(entries(store), held) << c.label;
    EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"store.zev"}) << c.label;
    if (c.message != nullptr) {
      EXPECT_EQ(status, 13) << c.label;
      EXPECT_EQ(output.out, expected_line(c.message, file)) << c.label;
      EXPECT_EQ(output.err, file + ": " + c.error_text + "\n") << c.label;
      EXPECT_EQ(read_file(file), original) << c.label;
      fault::reset();
      ASSERT_EQ(zev_save(store), 0) << c.label << ": second save";
      EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"store.zev"}) << c.label;
    } else {
      EXPECT_EQ(status, 0) << c.label;
      EXPECT_EQ(output.out, "") << c.label;
      EXPECT_EQ(output.err, "") << c.label;
    }
    zev_free(store);

    // What reached the file is the store that was held.
    store = nullptr;
    ASSERT_EQ(zev_open(file.c_str(), "S3cretKey", &store), 0) << c.label;
    EXPECT_EQ(entries(store), held) << c.label;
    zev_free(store);
    EXPECT_FALSE(leaks_found()) << c.label;
  }
}

} // namespace

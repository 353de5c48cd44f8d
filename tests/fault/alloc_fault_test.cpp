// Allocation failures injected into the store's own malloc and strdup calls:
// each is reported once, leaves no store half-made and leaks nothing.
#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fault_support.h"

namespace {

using fault::Call;

constexpr char NO_MEMORY_LINE[] = "ZEV error! Could not allocate memory!\n";
constexpr char MALLOC_ERROR[] = "malloc: Cannot allocate memory\n";
constexpr char STRDUP_ERROR[] = "strdup: Cannot allocate memory\n";

struct AllocCase {
  const char *label;
  Call call;
  int nth; // the failing call, counted from the start of the operation
  const char *err;
};

TEST_F(FaultTest, AllocFailsWithoutWritingThePointer) {
  constexpr AllocCase CASES[] = {
      {"record", Call::malloc, 1, MALLOC_ERROR},
      {"copy of the file name", Call::strdup, 1, STRDUP_ERROR},
  };
  for (const AllocCase &c : CASES) {
    fault::reset();
    zev_data untouched{};
    zev_data *store = &untouched;
    fault::fail_call(c.call, c.nth, ENOMEM);
    int status = 0;
    const Output output = capture([&] { status = zev_alloc("store.zev", &store); });
    EXPECT_EQ(status, 15) << c.label;
    EXPECT_EQ(store, &untouched) << c.label;
    EXPECT_EQ(output.out, NO_MEMORY_LINE) << c.label;
    EXPECT_EQ(output.err, c.err) << c.label;
    EXPECT_FALSE(leaks_found()) << c.label;
  }
}

TEST_F(FaultTest, InitFailsWithNoStoreLeft) {
  constexpr AllocCase CASES[] = {
      {"record", Call::malloc, 1, MALLOC_ERROR},
      {"copy of the file name", Call::strdup, 1, STRDUP_ERROR},
      {"administrator entry", Call::malloc, 2, MALLOC_ERROR},
  };
  for (const AllocCase &c : CASES) {
    fault::reset();
    zev_data *store = nullptr;
    fault::fail_call(c.call, c.nth, ENOMEM);
    int status = 0;
    const Output output = capture([&] { status = zev_init("store.zev", "S3cretKey", &store); });
    EXPECT_EQ(status, 15) << c.label;
    EXPECT_EQ(store, nullptr) << c.label;
    EXPECT_EQ(output.out, NO_MEMORY_LINE) << c.label;
    EXPECT_EQ(output.err, c.err) << c.label;
    EXPECT_EQ(fault::urandom_closes(), fault::urandom_opens()) << c.label;
    EXPECT_FALSE(leaks_found()) << c.label;
  }
}

TEST_F(FaultTest, OpenFailsWithStoreFreedAndFileClosed) {
  // good.zev has three lines: entries are the second to fourth malloc calls.
  constexpr AllocCase CASES[] = {
      {"record", Call::malloc, 1, MALLOC_ERROR},
      {"copy of the file name", Call::strdup, 1, STRDUP_ERROR},
      {"entry of line 1", Call::malloc, 2, MALLOC_ERROR},
      {"entry of line 2", Call::malloc, 3, MALLOC_ERROR},
      {"entry of the last line", Call::malloc, 4, MALLOC_ERROR},
  };
  const std::string file = fixture("good.zev");
  for (const AllocCase &c : CASES) {
    fault::reset();
    const int fds_before = open_fd_count();
    zev_data *store = nullptr;
    fault::fail_call(c.call, c.nth, ENOMEM);
    int status = 0;
    const Output output = capture([&] { status = zev_open(file.c_str(), "S3cretKey", &store); });
    EXPECT_EQ(status, 15) << c.label;
    EXPECT_EQ(store, nullptr) << c.label;
    EXPECT_EQ(output.out, NO_MEMORY_LINE) << c.label;
    EXPECT_EQ(output.err, c.err) << c.label;
    EXPECT_EQ(fault::open_streams(), 0) << c.label;
    EXPECT_EQ(open_fd_count(), fds_before) << c.label;
    EXPECT_FALSE(leaks_found()) << c.label;
  }
}

TEST_F(FaultTest, AddFailsWithStoreUnchanged) {
  zev_data *store = nullptr;
  ASSERT_EQ(zev_open(fixture("good.zev").c_str(), "S3cretKey", &store), 0);
  const std::vector<Entry> before = entries(store);
  fault::reset();
  fault::fail_call(Call::malloc, 1, ENOMEM);
  int status = 0;
  const Output output = capture([&] { status = zev_add(store, "dave", "Dav3Word"); });
  EXPECT_EQ(status, 15);
  EXPECT_EQ(output.out, NO_MEMORY_LINE);
  EXPECT_EQ(output.err, MALLOC_ERROR);
  EXPECT_EQ(entries(store), before);
  EXPECT_EQ(fault::urandom_opens(), 1);
  EXPECT_EQ(fault::urandom_closes(), 1);
  EXPECT_FALSE(leaks_found());

  // The tail link was not written, so the next add appends after carol.
  ASSERT_EQ(zev_add(store, "dave", "Dav3Word"), 0);
  const std::vector<Entry> after = entries(store);
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back().user, "dave");
  EXPECT_EQ(zev_match(store, "dave", "Dav3Word"), 0);
  zev_free(store);
  EXPECT_FALSE(leaks_found());
}

} // namespace

// The operations that make a store leave the caller's pointer holding either a
// whole store or null, on every path: a caller never has to know which failure
// wrote it and which did not.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "core.h"
#include "support/capture.h"
#include "support/files.h"

namespace {

// What a caller's pointer holds before the call: not null, so that a path
// that forgets to write it shows.
zev_data *stale() {
  return reinterpret_cast<zev_data *>(alignof(zev_data));
}

struct Failure {
  const char *label;
  bool open; // zev_open, else zev_init
  std::string file;
  const char *password;
  int status;
};

TEST(StoreOut, EveryFailureLeavesTheCallersPointerNull) {
  const Failure failures[] = {
      {"init with a password that breaks the rule", false, "new.zev", "short",
       ZEV_INVALID_PASSWORD},
      {"open of a missing file", true, fixture("missing.zev"), ZEV_FIXTURE_PASSWORD,
       ZEV_CANNOT_READ},
      {"open of a corrupt file", true, fixture("corrupt_salt_short.zev"), ZEV_FIXTURE_PASSWORD,
       ZEV_CORRUPT_FILE},
      {"open of an empty file", true, fixture("empty.zev"), ZEV_FIXTURE_PASSWORD, ZEV_CORRUPT_FILE},
      {"open with the wrong password", true, fixture("good.zev"), "Wr0ngKey",
       ZEV_PASSWORD_MISMATCH},
  };
  for (const Failure &f : failures) {
    zev_data *store = stale();
    int status = -1;
    capture([&] {
      status = f.open ? zev_open(f.file.c_str(), f.password, &store)
                      : zev_init(f.file.c_str(), f.password, &store);
    });
    EXPECT_EQ(status, f.status) << f.label;
    EXPECT_EQ(store, nullptr) << f.label;
  }
}

TEST(StoreOut, SuccessLeavesAWholeStore) {
  zev_data *store = stale();
  ASSERT_EQ(zev_open(fixture("good.zev").c_str(), ZEV_FIXTURE_PASSWORD, &store), ZEV_OK);
  ASSERT_NE(store, nullptr);
  EXPECT_STREQ(store->head->user, "admin");
  zev_free(store);
  store = stale();
  ASSERT_EQ(zev_init("new.zev", ZEV_FIXTURE_PASSWORD, &store), ZEV_OK);
  ASSERT_NE(store, nullptr);
  EXPECT_STREQ(store->head->user, "admin");
  EXPECT_EQ(store->head->next, nullptr);
  zev_free(store);
}

} // namespace

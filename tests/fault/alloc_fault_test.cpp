// Allocation failures injected into the store's own malloc and strdup calls,
// each of them in turn: each is reported once, leaves no store half-made and
// leaks nothing.
#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <vector>

#include "fault_support.h"

namespace {

constexpr char NO_MEMORY_LINE[] = "ZEV error! Could not allocate memory!\n";

// An operation that makes a store (or its empty record) in *store.
struct MakeCase {
  int (*make)(zev_data **store);
  bool clears_pointer; // a failure leaves *store null; else it is not written
  int blocks;          // heap blocks of what a success makes: the record, its
                       // file name and each entry; allocations that can fail
};

// Fails every allocation of `c.make` in turn, checking after each failure
// that the caller holds what it held before and that nothing leaked or stayed
// open; the run without a failure makes the store, which is freed.
void expect_each_allocation_fails_cleanly(const MakeCase &c) {
  int faults = 0;
  for (const Allocation &allocation : ALLOCATIONS) {
    SCOPED_TRACE(allocation.name);
    const int fds_before = open_descriptor_count();
    zev_data untouched{};
    zev_data *store = &untouched;
    const Sweep swept = sweep(
        allocation.call, ENOMEM, [&] { return c.make(&store); },
        [&](const FaultRun &run) {
          EXPECT_EQ(run.status, ZEV_NO_MEMORY);
          EXPECT_EQ(store, c.clears_pointer ? nullptr : &untouched);
          EXPECT_EQ(run.output.out, NO_MEMORY_LINE);
          EXPECT_EQ(run.output.err, allocation.error);
          EXPECT_EQ(fault::open_streams(), 0);
          EXPECT_EQ(fault::urandom_closes(), fault::urandom_opens());
          EXPECT_EQ(open_descriptor_count(), fds_before);
          EXPECT_FALSE(leaks_found());
          store = &untouched;
        });
    faults += swept.faults;
    EXPECT_EQ(swept.clean.status, ZEV_OK);
    ASSERT_NE(store, &untouched);
    ASSERT_NE(store, nullptr);
    zev_free(store);
  }
  EXPECT_GE(faults, c.blocks) << "fewer allocations failed than the store has blocks";
  EXPECT_FALSE(leaks_found());
}

TEST_F(FaultTest, AllocFailsWithoutWritingThePointer) {
  expect_each_allocation_fails_cleanly(
      {[](zev_data **store) { return zev_alloc("store.zev", store); }, false, 2});
}

TEST_F(FaultTest, InitFailsWithNoStoreLeft) {
  expect_each_allocation_fails_cleanly(
      {[](zev_data **store) { return zev_init("store.zev", ZEV_FIXTURE_PASSWORD, store); }, true,
       3});
}

TEST_F(FaultTest, OpenFailsWithStoreFreedAndFileClosed) {
  // good.zev has three lines, an entry each.
  expect_each_allocation_fails_cleanly({[](zev_data **store) {
                                          return zev_open(fixture("good.zev").c_str(),
                                                          ZEV_FIXTURE_PASSWORD, store);
                                        },
                                        true, 5});
}

TEST_F(FaultTest, AddFailsWithStoreUnchanged) {
  int faults = 0;
  for (const Allocation &allocation : ALLOCATIONS) {
    SCOPED_TRACE(allocation.name);
    zev_data *store = nullptr;
    ASSERT_EQ(zev_open(fixture("good.zev").c_str(), ZEV_FIXTURE_PASSWORD, &store), ZEV_OK);
    const std::vector<Entry> before = entries(store);
    const Sweep swept = sweep(
        allocation.call, ENOMEM, [&] { return zev_add(store, "dave", "Dav3Word"); },
        [&](const FaultRun &run) {
          EXPECT_EQ(run.status, ZEV_NO_MEMORY);
          EXPECT_EQ(run.output.out, NO_MEMORY_LINE);
          EXPECT_EQ(run.output.err, allocation.error);
          EXPECT_EQ(entries(store), before);
          EXPECT_EQ(fault::urandom_closes(), fault::urandom_opens());
          EXPECT_FALSE(leaks_found());
        });
    faults += swept.faults;

    // No link was left pointing at a failed entry: the add that works
    // appends after carol.
    ASSERT_EQ(swept.clean.status, ZEV_OK);
    const std::vector<Entry> after = entries(store);
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_EQ(after.back().user, "dave");
    EXPECT_EQ(zev_match(store, "dave", "Dav3Word"), ZEV_OK);
    zev_free(store);
  }
  EXPECT_GE(faults, 1) << "the new entry is a heap block";
  EXPECT_FALSE(leaks_found());
}

} // namespace

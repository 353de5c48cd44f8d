// The fault tests prove something only if the library's own calls pass through
// the wrappers and the blocks still come from the sanitizer's allocator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

#include "fault_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define ZEV_HAVE_ASAN 1
#endif
#endif

namespace {

using fault::Call;

TEST_F(FaultTest, LibraryCallsReachTheWrappers) {
  zev_data *store = nullptr;
  ASSERT_EQ(zev_init("store.zev", ZEV_FIXTURE_PASSWORD, &store), 0);
  EXPECT_EQ(fault::calls(Call::malloc), 2) << "the record and the administrator entry";
  EXPECT_EQ(fault::calls(Call::strdup), 1) << "the file name";
  EXPECT_EQ(fault::urandom_opens(), 1);
  EXPECT_EQ(fault::urandom_closes(), 1);
#ifdef ZEV_HAVE_ASAN
  // Blocks from __real_malloc are the sanitizer's, so lost ones are reported.
  EXPECT_TRUE(__sanitizer_get_ownership(store));
  EXPECT_TRUE(__sanitizer_get_ownership(store->file));
  EXPECT_TRUE(__sanitizer_get_ownership(store->head));
#endif
  zev_free(store);
  EXPECT_FALSE(leaks_found());
}

#ifdef ZEV_HAVE_ASAN
// Loses a block on a thread that is gone by the check, keeping only the
// complement of its address: no stack, register or memory still points to it.
uintptr_t lose_block() {
  uintptr_t hidden = 0;
  std::thread([&hidden] { hidden = ~reinterpret_cast<uintptr_t>(malloc(64)); }).join();
  return hidden;
}

TEST_F(FaultTest, LeakCheckSeesALostBlock) {
  const uintptr_t hidden = lose_block();
  bool found = false;
  const Output output = capture([&] { found = leaks_found(); });
  // Found again, the block is freed so that the exit-time check stays quiet.
  free(reinterpret_cast<void *>(~hidden));
  EXPECT_TRUE(found);
  EXPECT_NE(output.err.find("LeakSanitizer"), std::string::npos) << output.err;
  EXPECT_FALSE(leaks_found());
}
#endif

} // namespace

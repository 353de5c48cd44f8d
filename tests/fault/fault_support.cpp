#include "fault_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ZEV_HAVE_LSAN 1
#endif
#endif

namespace {

int collect(const char *user, const uint8_t *salt, const uint8_t *hash, void *context) {
  static_cast<std::vector<Entry> *>(context)->push_back(
      {user, hex_from_bytes(salt, ZEV_SALT_SIZE), hex_from_bytes(hash, ZEV_HASH_SIZE)});
  return 0;
}

} // namespace

std::vector<Entry> entries(const zev_data *store) {
  std::vector<Entry> list;
  zev_iterate(store, collect, &list);
  return list;
}

bool leaks_found() {
#ifdef ZEV_HAVE_LSAN
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

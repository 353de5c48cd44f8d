// The checks of zevfuzz_store, on files and listings made to be right and
// wrong: a check that passes a wrong listing would let the target miss the
// fault it exists to find.
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

#include "core.h"
#include "store_properties.h"
#include "support/files.h"
#include "support/session.h"
#include "support/text.h"

namespace {

using namespace std::string_literals;

constexpr std::string_view ADMIN = "admin:00a1b2c3:b8fd99ff30c22b389b90673c068a046a\n";
constexpr std::string_view GUEST = "guest:ffee0011:54be2ce20476809053032743e7557d46\n";

listed_entry entry(std::string user, std::string_view salt_hex, std::string_view hash_hex) {
  listed_entry e{std::move(user), {}, {}};
  const std::string salt = bytes_from_hex(salt_hex);
  const std::string hash = bytes_from_hex(hash_hex);
  std::copy(salt.begin(), salt.end(), e.salt.begin());
  std::copy(hash.begin(), hash.end(), e.hash.begin());
  return e;
}

const listed_entry ADMIN_ENTRY = entry("admin", "00a1b2c3", "b8fd99ff30c22b389b90673c068a046a");
const listed_entry GUEST_ENTRY = entry("guest", "ffee0011", "54be2ce20476809053032743e7557d46");

TEST(StoreLines, EveryLineIsOneWithItsLineFeed) {
  constexpr size_t LONGEST = ZEV_STORE_LINE_MAX;
  const struct {
    std::string content;
    std::vector<size_t> lengths;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {2, 2}},
      {"a\nb", {2, 1}},                                      // last line without a line feed
      {"\n\n", {1, 1}},                                      // blank lines
      {std::string(LONGEST, 'x') + "\n", {LONGEST + 1}},     // the longest the reader takes
      {std::string(LONGEST + 1, 'x') + "\n", {LONGEST + 2}}, // longer: one line all the same
      {std::string(LONGEST + 1, 'x'), {LONGEST + 1}},        // no line feed at the end
      {std::string(2500, 'x') + "\nz\n", {2501, 2}},
      {"a\r\n"s + '\0' + "b\n", {3, 3}}, // CR and NUL are characters
  };
  for (const auto &c : cases) {
    const std::vector<std::string_view> lines = store_lines(c.content);
    std::vector<size_t> lengths;
    std::string joined;
    for (const std::string_view piece : lines) {
      lengths.push_back(piece.size());
      joined += piece;
    }
    EXPECT_EQ(lengths, c.lengths) << "content of " << c.content.size() << " bytes";
    EXPECT_EQ(joined, c.content);
  }
}

TEST(StoreFileText, IsOneLinePerEntryInLowerCaseHexadecimal) {
  EXPECT_EQ(store_file_text({ADMIN_ENTRY, GUEST_ENTRY}), std::string(ADMIN) + std::string(GUEST));
  EXPECT_EQ(store_file_text({}), "");
  EXPECT_EQ(store_file_text({entry("", "ffffffff", std::string(32, 'f'))}),
            ":ffffffff:" + std::string(32, 'f') + "\n");
}

TEST(ListingMismatch, AcceptsWhatTheReaderMakesOfEachLine) {
  const struct {
    const char *what;
    std::string file;
    std::vector<listed_entry> entries;
  } cases[] = {
      {"plain lines", std::string(ADMIN) + std::string(GUEST), {ADMIN_ENTRY, GUEST_ENTRY}},
      {"CR LF, a fourth field, a ninth salt digit",
       std::string(ADMIN) + "guest:ffee00112:54be2ce20476809053032743e7557d46:x\r\n",
       {ADMIN_ENTRY, GUEST_ENTRY}},
      {"a long name cut to 10",
       std::string(ADMIN) + "abcdefghijklmnop:ffee0011:54be2ce20476809053032743e7557d46",
       {ADMIN_ENTRY, entry("abcdefghij", "ffee0011", "54be2ce20476809053032743e7557d46")}},
      {"an empty name",
       std::string(ADMIN) + ":ffee0011:54be2ce20476809053032743e7557d46\n",
       {ADMIN_ENTRY, entry("", "ffee0011", "54be2ce20476809053032743e7557d46")}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(listing_mismatch(store_lines(c.file), c.entries), "") << c.what;
  }
}

TEST(ListingMismatch, NamesEachWayAListingCanBeWrong) {
  const std::string file = std::string(ADMIN) + std::string(GUEST);
  listed_entry wrong_salt = GUEST_ENTRY;
  wrong_salt.salt[3] ^= 1;
  listed_entry wrong_hash = GUEST_ENTRY;
  wrong_hash.hash[15] ^= 1;
  const struct {
    const char *what;
    std::string file;
    std::vector<listed_entry> entries;
    std::string expected;
  } cases[] = {
      {"an entry lost", file, {ADMIN_ENTRY}, "1 entries listed for 2 lines"},
      {"an entry too many",
       file,
       {ADMIN_ENTRY, GUEST_ENTRY, GUEST_ENTRY},
       "3 entries listed for 2 lines"},
      {"order changed", file, {GUEST_ENTRY, ADMIN_ENTRY}, "listed as user 'guest'"},
      {"name not cut",
       std::string(ADMIN) + "abcdefghijk:ffee0011:54be2ce20476809053032743e7557d46\n",
       {ADMIN_ENTRY, entry("abcdefghijk", "ffee0011", "54be2ce20476809053032743e7557d46")},
       "listed as user 'abcdefghijk'"},
      {"salt", file, {ADMIN_ENTRY, wrong_salt}, "listed with salt ffee0010"},
      {"digest",
       file,
       {ADMIN_ENTRY, wrong_hash},
       "listed with digest 54be2ce20476809053032743e7557d47"},
      {"a line of two fields",
       std::string(ADMIN) + "guest:ffee0011\n",
       {ADMIN_ENTRY, GUEST_ENTRY},
       "admitted with fewer than three fields"},
      {"a line longer than the reader takes",
       std::string(ADMIN) + std::string(GUEST).substr(0, GUEST.size() - 1) + ":" +
           std::string(1023, 'x') + "\n",
       {ADMIN_ENTRY, GUEST_ENTRY},
       "admitted though longer than the reader takes"},
  };
  for (const auto &c : cases) {
    const std::string mismatch = listing_mismatch(store_lines(c.file), c.entries);
    EXPECT_NE(mismatch.find(c.expected), std::string::npos) << c.what << ": " << mismatch;
  }
}

TEST(ListedEntries, AreTheStoresEntriesInListOrder) {
  const ScratchDir dir;
  const std::string file =
      std::string(ADMIN) + std::string(GUEST) + "abcdefghijklmnop:ffee0011:" + std::string(32, '0');
  write_file(dir / "store.zev", file);
  zev_data *store = nullptr;
  ASSERT_EQ(zev_open((dir / "store.zev").c_str(), ZEV_FIXTURE_PASSWORD, &store), 0);
  const std::vector<listed_entry> entries = listed_entries(store);
  zev_free(store);
  const std::vector<listed_entry> expected = {
      ADMIN_ENTRY, GUEST_ENTRY, entry("abcdefghij", "ffee0011", std::string(32, '0'))};
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(listing_mismatch(store_lines(file), entries), "");
}

} // namespace

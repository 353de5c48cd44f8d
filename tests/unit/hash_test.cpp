/*
 * Tests the salted password hash and the salt generator. Most hash tests turn one salt and
 * password into hex through the library, then compare it with a reference MD5 of the salt bytes
 * followed by the password; one takes its expected digest from the md5sum program instead. The
 * generator has no fixed answer, so it is sampled repeatedly and judged by how many different
 * values appear.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>

#include "support/files.h"
#include "support/text.h"
#include "utils.h"

namespace {

using Salt = std::array<uint8_t, ZEV_SALT_SIZE>;

// The password goes in as a C string and so ends at its first zero byte, while salted() keeps the
// full std::string. A table password with a zero inside would make the two sides disagree. A bad
// status is recorded without stopping, and whatever the array holds is still returned.
std::string hash_hex(const Salt &salt, const std::string &password) {
  std::array<uint8_t, ZEV_HASH_SIZE> hash{};
  EXPECT_EQ(zev_hash_password(salt.data(), password.c_str(), hash.data()), ZEV_OK);
  return hex_from_bytes(hash.data(), hash.size());
}

// The message that the hash stands for: the salt bytes, then the password.
std::string salted(const Salt &salt, const std::string &password) {
  // Building from iterators keeps zero salt bytes: 00 41 00 42 stays four bytes long, where a C
  // string would end at once.
  return std::string(salt.begin(), salt.end()) + password;
}

struct HashCase {
  const char *label;
  Salt salt;
  std::string password;
};

const HashCase HASH_CASES[] = {
    {"typical", {0x8e, 0x1f, 0x5a, 0x03}, "S3cretKey"},
    {"empty password: the salt alone", {0xde, 0xad, 0xbe, 0xef}, ""},
    {"all-zero salt", {0, 0, 0, 0}, "Passw0rd"},
    {"zero bytes inside the salt", {0x00, 0x41, 0x00, 0x42}, "Ab1"},
    {"all-ones salt", {0xff, 0xff, 0xff, 0xff}, "Zz9.Zz9"},
    {"password of 12", {1, 2, 3, 4}, "Abcdefghij12"},
    {"bytes above 0x7f", {9, 8, 7, 6}, "\xc3\xa9t\xc3\xa9\xff"},
    // 4 + 51 and 4 + 52: the last block just fits the length, or no longer does.
    {"message of 55 bytes", {5, 5, 5, 5}, std::string(51, 'q')},
    {"message of 56 bytes", {5, 5, 5, 5}, std::string(52, 'q')},
    {"message of 64 bytes", {6, 6, 6, 6}, std::string(60, 'r')},
    {"long password", {7, 7, 7, 7}, std::string(1000, 'L') + "end"},
};

TEST(HashPassword, IsMd5OfSaltThenPassword) {
  for (const HashCase &c : HASH_CASES) {
    EXPECT_EQ(hash_hex(c.salt, c.password), reference_md5_hex(salted(c.salt, c.password)))
        << c.label;
  }
}

TEST(HashPassword, SameSaltAndPasswordGiveTheSameHashAndEitherChangesIt) {
  const Salt salt = {0x10, 0x20, 0x30, 0x40};
  // The changed inputs differ from these only in their last byte, 0x40 to 0x41 and 'e' to 'f', so
  // a hash that dropped the end of either would be noticed.
  const std::string first = hash_hex(salt, "Tr1ckyOne");
  EXPECT_EQ(hash_hex(salt, "Tr1ckyOne"), first);
  EXPECT_NE(hash_hex({0x10, 0x20, 0x30, 0x41}, "Tr1ckyOne"), first);
  EXPECT_NE(hash_hex(salt, "Tr1ckyOnf"), first);
}

TEST(HashPassword, WritesExactlySixteenBytes) {
  constexpr uint8_t GUARD = 0xa5;
  // The eight extra bytes keep their fill value unless the call writes too far. Comparing the
  // first part with the reference digest also rules out a pass by writing nothing.
  std::array<uint8_t, ZEV_HASH_SIZE + 8> area{};
  area.fill(GUARD);
  const Salt salt = {1, 2, 3, 4};
  zev_hash_password(salt.data(), "Guard3d", area.data());
  EXPECT_EQ(hex_from_bytes(area.data(), ZEV_HASH_SIZE), reference_md5_hex(salted(salt, "Guard3d")));
  for (size_t i = ZEV_HASH_SIZE; i < area.size(); i++) {
    EXPECT_EQ(area[i], GUARD) << "byte " << i << " past the hash was written";
  }
}

// An independent program computes the same digest from the same bytes on disk.
TEST(HashPassword, AgreesWithMd5sum) {
  if (std::system("command -v md5sum >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "md5sum is not installed";
  }
  // The zero byte and the line feed (0x0a) must reach the file unchanged, or md5sum would digest a
  // different message.
  const Salt salt = {0x00, 0x9c, 0x0a, 0xff};
  const std::string password = "Md5sumAgr33";
  ScratchDir dir;
  const auto path = dir / "salted";
  write_file(path, salted(salt, password));

  const std::string command = "md5sum < '" + path.string() + "'";
  // A stream from popen has to be closed with pclose, which waits for the command to end. As pipe
  // is declared after dir, it is destroyed first, so md5sum has finished before dir goes.
  // unique_ptr skips the deleter for a null pointer.
  struct PipeCloser {
    void operator()(FILE *pipe) const { pclose(pipe); }
  };
  const std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  ASSERT_NE(pipe, nullptr);
  std::array<char, 128> line{};
  ASSERT_NE(fgets(line.data(), static_cast<int>(line.size()), pipe.get()), nullptr);
  // md5sum prints the digest, then "  -" for standard input.
  EXPECT_EQ(std::string(line.data()).substr(0, 32), hash_hex(salt, password));
}

TEST(GenerateSalt, SucceedsAndFillsAllFourBytesWithFreshValues) {
  constexpr int DRAWS = 256;
  std::set<uint32_t> salts;
  std::array<std::set<uint8_t>, ZEV_SALT_SIZE> values_at;
  for (int i = 0; i < DRAWS; i++) {
    Salt salt{};
    ASSERT_EQ(zev_generate_salt(salt.data()), ZEV_OK) << "draw " << i;
    // Packs the salt into one set key, first byte lowest: {1, 2, 3, 4} becomes 0x04030201. The
    // casts come before the shifts because a uint8_t would promote to signed int, and a byte of
    // 0x80 or more shifted by 24 would reach the sign bit.
    salts.insert(static_cast<uint32_t>(salt[0]) | static_cast<uint32_t>(salt[1]) << 8 |
                 static_cast<uint32_t>(salt[2]) << 16 | static_cast<uint32_t>(salt[3]) << 24);
    for (size_t b = 0; b < salt.size(); b++) {
      values_at[b].insert(salt[b]);
    }
  }
  // 256 uniform 32-bit draws collide about once in 130000 runs; six collisions
  // would take beyond 10^30 runs. Each byte position sees about 162 of its 256
  // values; fewer than 100 is some ten standard deviations away.
  EXPECT_GE(salts.size(), static_cast<size_t>(DRAWS - 6));
  // Checked per position because one constant byte could hide behind three varying ones in the
  // count of whole salts; here its set would hold a single value.
  for (size_t b = 0; b < values_at.size(); b++) {
    EXPECT_GE(values_at[b].size(), 100u) << "salt byte " << b;
  }
}

} // namespace

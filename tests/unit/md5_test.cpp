/*
 * Tests the MD5 implementation through its three steps: MD5Init, then zero or more MD5Update
 * calls, then MD5Final. Digests of whole messages are compared with published values and with a
 * reference implementation. Other tests cut a message into pieces, since the digest must depend on
 * the bytes and not on how they were divided between updates. The last two look into the context
 * itself, at what remains after the final step and at the carry in the bit count.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "md5.h"
#include "support/text.h"

namespace {

std::string to_hex(const std::array<uint8_t, 16> &digest) {
  return hex_from_bytes(digest.data(), digest.size());
}

// The view carries no terminator, so callers must pass its length separately. It stays valid only
// as long as the text behind the view.
const uint8_t *bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t *>(text.data());
}

// The length is narrowed to 32 bits, so a message has to stay below 4 GiB for the digest to cover
// it all.
std::string md5_hex(std::string_view message) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, bytes_of(message), static_cast<uint32_t>(message.size()));
  std::array<uint8_t, 16> digest{};
  MD5Final(digest.data(), &context);
  return to_hex(digest);
}

// Feeds `message` in consecutive pieces of the given sizes (which add up to its length).
std::string md5_hex_in_pieces(std::string_view message, const std::vector<size_t> &pieces) {
  MD5_CTX context;
  MD5Init(&context);
  size_t offset = 0;
  for (const size_t piece : pieces) {
    // substr shortens a view that would run past the end, but the length passed is still the full
    // piece. Sizes adding up to more than the message would therefore read beyond it, and sizes
    // adding up to less would leave its tail out of the digest.
    MD5Update(&context, bytes_of(message.substr(offset, piece)), static_cast<uint32_t>(piece));
    offset += piece;
  }
  std::array<uint8_t, 16> digest{};
  MD5Final(digest.data(), &context);
  return to_hex(digest);
}

std::string random_message(std::mt19937 &rng, size_t length) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string message(length, '\0');
  for (char &c : message) {
    c = static_cast<char>(byte(rng));
  }
  return message;
}

// A message whose bytes differ from block to block, so that a block processed
// twice or skipped changes the digest.
std::string counting_message(size_t length) {
  std::string message(length, '\0');
  for (size_t i = 0; i < length; i++) {
    // i * 7 alone repeats every 256 bytes, making block 4 equal to block 0. Adding the block
    // number separates them: byte 0 is 0, byte 64 is 193 and byte 256 is 4.
    message[i] = static_cast<char>((i * 7 + i / 64) & 0xff);
  }
  return message;
}

// The message is measured up to its terminator when it becomes a string_view, so a row cannot hold
// a zero byte.
struct DigestCase {
  const char *message;
  const char *digest;
};

// RFC 1321, appendix A.5 (the test suite).
constexpr DigestCase RFC1321_SUITE[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890"
     "123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321TestSuite) {
  for (const DigestCase &c : RFC1321_SUITE) {
    EXPECT_EQ(md5_hex(c.message), c.digest) << "MD5 (\"" << c.message << "\")";
  }
}

// Around 56 bytes in the last block the length field no longer fits and the
// padding takes one more block; around 64 the message fills a block exactly.
TEST(Md5, LengthsAroundThePaddingBoundaryMatchOpenSsl) {
  // Padding needs one marker byte and eight length bytes: 55 + 9 = 64 still fits one block, while
  // 56 needs a second. 119 and 120 meet the same edge one block later.
  constexpr size_t LENGTHS[] = {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 3000, 4096, 5003};
  for (const size_t length : LENGTHS) {
    const std::string message = counting_message(length);
    EXPECT_EQ(md5_hex(message), reference_md5_hex(message)) << "length " << length;
  }
}

TEST(Md5, RandomMessagesMatchOpenSsl) {
  // The fixed seed makes a failing round reproducible with the same library, and ASSERT stops at
  // the first mismatch instead of repeating it for later rounds.
  std::mt19937 rng(20240613);
  std::uniform_int_distribution<size_t> length(0, 2000);
  for (int round = 0; round < 300; round++) {
    const std::string message = random_message(rng, length(rng));
    ASSERT_EQ(md5_hex(message), reference_md5_hex(message))
        << "round " << round << ", length " << message.size();
  }
}

TEST(Md5, ByteAtATimeEqualsOneShot) {
  const std::string message = counting_message(130);
  // Prefixes up to 130 bytes pass the block ends at 64 and 128. Length 0 gives an empty list, so
  // the pieced side goes from MD5Init to MD5Final without any update.
  for (size_t length = 0; length <= message.size(); length++) {
    const std::string_view prefix(message.data(), length);
    EXPECT_EQ(md5_hex_in_pieces(prefix, std::vector<size_t>(length, 1)), md5_hex(prefix))
        << "length " << length;
  }
}

TEST(Md5, PiecesOfChosenSizesEqualOneShot) {
  const std::string message = counting_message(300);
  struct PieceCase {
    const char *label;
    std::vector<size_t> pieces;
  };
  // The sizes in each row must add up to 300. In {1, 200, 99}, the second piece uses 63 bytes to
  // complete the first block, then covers two whole blocks and leaves 9 bytes waiting for the
  // third.
  const PieceCase cases[] = {
      {"empty pieces everywhere", {0, 0, 10, 0, 290, 0}},
      {"ends on a block boundary", {64, 64, 172}},
      {"one short of a boundary, then across it", {63, 2, 235}},
      {"fills the buffer exactly", {10, 54, 236}},
      {"several blocks in one piece from a partial buffer", {1, 200, 99}},
      {"a whole block after the buffer empties", {60, 4, 64, 172}},
      {"only empty pieces after the message", {300, 0, 0, 0}},
  };
  const std::string expected = md5_hex(message);
  for (const PieceCase &c : cases) {
    EXPECT_EQ(md5_hex_in_pieces(message, c.pieces), expected) << c.label;
  }
}

TEST(Md5, RandomPiecesEqualOneShot) {
  std::mt19937 rng(1321);
  std::uniform_int_distribution<size_t> message_length(0, 1000);
  // Mostly short pieces, with empty ones and ones longer than a block.
  std::uniform_int_distribution<size_t> piece_length(0, 150);
  std::bernoulli_distribution empty_piece(0.2);
  for (int round = 0; round < 200; round++) {
    const std::string message = random_message(rng, message_length(rng));
    std::vector<size_t> pieces;
    size_t left = message.size();
    while (left > 0) {
      // Capping at left makes the sizes add up exactly to the message, as md5_hex_in_pieces
      // requires. An empty piece leaves left unchanged, so the loop goes on until enough non-empty
      // ones have been drawn.
      const size_t piece = empty_piece(rng) ? 0 : std::min(left, piece_length(rng));
      pieces.push_back(piece);
      left -= piece;
    }
    ASSERT_EQ(md5_hex_in_pieces(message, pieces), reference_md5_hex(message))
        << "round " << round << ", length " << message.size() << ", " << pieces.size() << " pieces";
  }
}

TEST(Md5, FinalLeavesOnlyZerosInTheContext) {
  // 100 bytes are one block and 36 more, so before MD5Final the buffer holds message bytes and the
  // count is not zero. That gives the checks for zeros something to detect.
  const std::string message = counting_message(100);
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, bytes_of(message), static_cast<uint32_t>(message.size()));
  std::array<uint8_t, 16> digest{};
  MD5Final(digest.data(), &context);
  // The digest is compared as well, to show that clearing the context did not spoil the result.
  EXPECT_EQ(to_hex(digest), reference_md5_hex(message));
  EXPECT_EQ(context.state, (std::array<uint32_t, 4>{}));
  EXPECT_EQ(context.count, (std::array<uint32_t, 2>{}));
  EXPECT_EQ(context.buffer, (std::array<uint8_t, 64>{}));
}

// The bit count is 64 bits wide; the low word wraps into the high one. Reaching
// the wrap by hashing half a gigabyte is too slow for a unit test, so the count
// starts just below it.
TEST(Md5, BitCountCarriesIntoTheHighWord) {
  MD5_CTX context;
  MD5Init(&context);
  // Set after MD5Init, which starts the count at zero. The low word comes first and stands 8 bits
  // below 2^32, so one byte of input takes it to 0 and the high word to 1. Two more bytes add 16
  // to the low word and must leave the high word alone.
  context.count = {0xfffffff8u, 0};
  const std::array<uint8_t, 2> input = {1, 2};
  MD5Update(&context, input.data(), 1);
  EXPECT_EQ(context.count, (std::array<uint32_t, 2>{0, 1}));
  MD5Update(&context, input.data(), 2);
  EXPECT_EQ(context.count, (std::array<uint32_t, 2>{16, 1}));
}

} // namespace

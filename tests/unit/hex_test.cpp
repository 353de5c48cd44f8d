/*
 * Tests the hexadecimal printer and decoder, first apart and then as a pair. Printer output is
 * captured through a memory stream and compared with literals or with snprintf's digits. The
 * decoder runs through a table that fixes both its result and the bytes it leaves behind,
 * including after a failure, with guard bytes after the output. Finally, random bytes of salt and
 * hash length are printed and decoded back.
 */
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "utils.h"

namespace {

// What zev_print_hex_string writes for the n bytes, as the stream received it.
std::string printed(const uint8_t *bytes, int n) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *stream = open_memstream(&buffer, &size);
  if (stream == nullptr) {
    ADD_FAILURE() << "open_memstream failed";
    return {};
  }
  zev_print_hex_string(stream, bytes, n);
  // buffer and size are brought up to date by a flush or close, so the stream must be closed
  // before they are read. The memory then belongs to the caller, hence the free below.
  fclose(stream);
  // Taking the length from size keeps a stray zero byte in the text, where it would break the
  // comparison instead of cutting the string short.
  std::string text(buffer, size);
  free(buffer);
  return text;
}

// The same characters as "%02x" per byte.
std::string printf_hex(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (const uint8_t byte : bytes) {
    // Two digits and the terminator that snprintf appends.
    std::array<char, 3> pair{};
    std::snprintf(pair.data(), pair.size(), "%02x", byte);
    text += pair.data();
  }
  return text;
}

// Gives 11, 48, 85 and so on, modulo 256. As 37 is odd, no value repeats within 256 bytes, so a
// chunk printed twice, skipped or swapped changes the text.
std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; i++) {
    bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  return bytes;
}

// A byte below 0x10 must keep its leading zero, and a count of zero or less must print nothing.
TEST(PrintHexString, Examples) {
  const std::array<uint8_t, 4> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(printed(bytes.data(), 4), "000fa0ff");
  EXPECT_EQ(printed(bytes.data(), 1), "00");
  EXPECT_EQ(printed(bytes.data(), 0), "");
  EXPECT_EQ(printed(bytes.data(), -1), "");
}

// Lengths on either side of the writer's internal chunk, and several chunks.
TEST(PrintHexString, AnyLengthMatchesPrintf) {
  for (const size_t n : {1u, 4u, 16u, 31u, 32u, 33u, 64u, 65u, 200u}) {
    const std::vector<uint8_t> bytes = counting_bytes(n);
    EXPECT_EQ(printed(bytes.data(), static_cast<int>(n)), printf_hex(bytes)) << n << " bytes";
  }
}

struct DecodeCase {
  const char *label;
  const char *text;
  int n;
  int result;
  // The first n bytes of the output afterwards, in hexadecimal; "__" marks a
  // byte left untouched.
  const char *output;
};

// For n of zero or more, the rows expect 1 exactly when half the run of leading lowercase digits,
// rounded down, equals n: with n = 4, runs of 8 and 9 pass, 7 and 10 fail. A lone last digit below
// the limit is stored as the high half, so "0011223" ends in 30. Any other character, a capital
// included, ends the run.
const DecodeCase DECODE_CASES[] = {
    {"2n digits", "00112233", 4, 1, "00112233"},
    {"high digit first", "0fa0ff10", 4, 1, "0fa0ff10"},
    {"2n digits of a digest", "d41d8cd98f00b204e9800998ecf8427e", 16, 1,
     "d41d8cd98f00b204e9800998ecf8427e"},
    {"followed by a line feed", "deadbeef\n", 4, 1, "deadbeef"},
    {"followed by a colon", "deadbeef:0011", 4, 1, "deadbeef"},
    {"followed by a space", "deadbeef 00", 4, 1, "deadbeef"},
    {"followed by a letter past f", "deadbeefg", 4, 1, "deadbeef"},
    {"2n + 1 digits: the last is ignored", "001122334", 4, 1, "00112233"},
    {"2n + 1 digits then a colon", "00112233f:", 4, 1, "00112233"},
    {"2n + 2 digits", "0011223344", 4, 0, "00112233"},
    {"many more digits", "00112233445566778899", 4, 0, "00112233"},
    {"2n - 1 digits", "0011223", 4, 0, "00112230"},
    {"2n - 2 digits", "001122", 4, 0, "001122__"},
    {"a single digit", "7", 4, 0, "70______"},
    {"fewer digits before a colon", "0011:22334455", 4, 0, "0011____"},
    {"a capital in the first pair", "A0112233", 4, 0, "________"},
    {"a capital inside", "0011B233", 4, 0, "0011____"},
    {"a capital at the last digit", "0011223F", 4, 0, "00112230"},
    {"a leading space", " 00112233", 4, 0, "________"},
    {"a leading space, n = 1", " 00", 1, 0, "__"},
    {"empty text", "", 4, 0, "________"},
    {"empty text, n = 1", "", 1, 0, "__"},
    {"n = 0, empty text", "", 0, 1, ""},
    {"n = 0, one digit", "a", 0, 1, ""},
    {"n = 0, two digits", "ab", 0, 0, ""},
    {"n < 0", "ab", -1, 0, ""},
};

TEST(DecodeHexString, ExamplesTable) {
  constexpr uint8_t GUARD = 0x5a;
  for (const DecodeCase &c : DECODE_CASES) {
    // A negative n counts as no output here, leaving a buffer of guard bytes alone, but the
    // decoder still receives the negative value.
    const size_t n = c.n > 0 ? static_cast<size_t>(c.n) : 0;
    // n bytes for the output, then guard bytes that must stay as they are.
    std::vector<uint8_t> buffer(n + 16, GUARD);
    EXPECT_EQ(zev_decode_hex_string(c.text, buffer.data(), c.n), c.result) << c.label;

    const std::string expected = c.output;
    // Each output byte takes two characters. Stopping here on a row of the wrong length keeps
    // substr and stoi below from throwing on missing text.
    ASSERT_EQ(expected.size(), 2 * n) << c.label << ": bad table row";
    for (size_t i = 0; i < n; i++) {
      const std::string pair = expected.substr(2 * i, 2);
      // The "__" test has to come first, since std::stoi throws on text without digits. "0011____"
      // thus asks for 00, 11, 5a, 5a.
      const uint8_t want =
          pair == "__" ? GUARD : static_cast<uint8_t>(std::stoi(pair, nullptr, 16));
      EXPECT_EQ(buffer[i], want) << c.label << ": output byte " << i;
    }
    for (size_t i = n; i < buffer.size(); i++) {
      EXPECT_EQ(buffer[i], GUARD) << c.label << ": wrote byte " << i << " past the n-th";
    }
  }
}

// An endless run of digits must neither be written past n nor overflow the count.
TEST(DecodeHexString, VeryLongRunOfDigits) {
  const std::string text(1 << 20, 'f');
  // Sixteen bytes need 32 of the 1048576 digits. The last four bytes act as the guard: a pair "ff"
  // decodes to 0xff, so a write there would replace the zero.
  std::array<uint8_t, 20> buffer{};
  EXPECT_EQ(zev_decode_hex_string(text.c_str(), buffer.data(), 16), 0);
  for (size_t i = 16; i < buffer.size(); i++) {
    EXPECT_EQ(buffer[i], 0) << "wrote byte " << i;
  }
}

TEST(HexString, PrintedBytesDecodeToTheSameBytes) {
  std::mt19937 rng(43);
  // The standard does not allow uint8_t as the type of this distribution, so an int is drawn and
  // narrowed. The fixed seed repeats the same bytes on each run with a given library.
  std::uniform_int_distribution<int> byte(0, 255);
  for (const int n : {ZEV_SALT_SIZE, ZEV_HASH_SIZE}) {
    for (int round = 0; round < 100; round++) {
      std::vector<uint8_t> bytes(static_cast<size_t>(n));
      for (uint8_t &b : bytes) {
        b = static_cast<uint8_t>(byte(rng));
      }
      const std::string text = printed(bytes.data(), n);
      // The decoder also accepts 2n + 1 digits, so a surplus digit from the printer would pass the
      // round trip if the length were not checked by itself.
      ASSERT_EQ(text.size(), 2 * bytes.size());
      std::vector<uint8_t> decoded(bytes.size());
      ASSERT_EQ(zev_decode_hex_string(text.c_str(), decoded.data(), n), 1) << text;
      EXPECT_EQ(decoded, bytes) << text;
    }
  }
}

} // namespace

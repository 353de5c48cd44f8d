/*
 * Turns lines, bytes and digests into text and back for the tests, without shared state; both
 * hex_from_bytes forms and the MD5 reference end in the same digit loop.
 */
#include "support/text.h"

#include <openssl/evp.h>

std::ostream &operator<<(std::ostream &out, const Entry &entry) {
  return out << entry.user << ':' << entry.salt << ':' << entry.hash;
}

std::string script(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (const std::string_view line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

std::vector<std::string> split_lines(std::string_view text, LineFeeds feeds) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // stop is where the next line starts, kept where this one is cut: "a\nb" gives "a\n" or "a",
    // then "b" from offset 2. A final line feed adds no empty line.
    const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    const size_t kept = feeds == LineFeeds::kept || end == std::string_view::npos ? stop : end;
    lines.emplace_back(text.substr(start, kept - start));
    start = stop;
  }
  return lines;
}

std::string reference_md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return hex_from_bytes(digest, length);
}

std::string bytes_from_hex(std::string_view hex) {
  std::string bytes;
  // Digits are taken in pairs, so an odd last one is dropped: "3af" gives the single byte 0x3a.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

std::string hex_from_bytes(const uint8_t *bytes, size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < n; i++) {
    // High half first: 0x3a becomes '3', then 'a'.
    hex += DIGITS[bytes[i] >> 4];
    hex += DIGITS[bytes[i] & 0x0f];
  }
  return hex;
}

std::string hex_from_bytes(std::string_view bytes) {
  return hex_from_bytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

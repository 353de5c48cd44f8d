// Test support: the text forms of what the program prints and stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// A store entry as a store-file line shows it.
struct Entry {
  std::string user;
  std::string salt; // 8 hexadecimal digits
  std::string hash; // 32 hexadecimal digits

  bool operator==(const Entry &) const = default;
};

// "user:salt:hash", the line without its line feed.
std::ostream &operator<<(std::ostream &out, const Entry &entry);

// A session's input: each of `lines` ended by a line feed.
std::string script(std::initializer_list<std::string_view> lines);

enum class LineFeeds : uint8_t { kept, dropped };

// The lines of `text`; a last line without a line feed counts too. With
// LineFeeds::kept each line keeps its line feed, so that a missing final one
// shows.
std::vector<std::string> split_lines(std::string_view text, LineFeeds feeds);

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits, computed by
// OpenSSL, independently of the program's own MD5.
std::string reference_md5_hex(std::string_view bytes);

// The bytes that a string of hexadecimal digits stands for.
std::string bytes_from_hex(std::string_view hex);

// Two lower-case hexadecimal digits per byte, as "%02x" prints them.
std::string hex_from_bytes(const uint8_t *bytes, size_t n);
std::string hex_from_bytes(std::string_view bytes);

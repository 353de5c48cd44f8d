#include "store_properties.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t NAME_LENGTH = sizeof(zev_node::user) - 1;

std::string hex(const uint8_t *bytes, size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 0x0f];
  }
  return text;
}

int collect(const char *user, const uint8_t *salt, const uint8_t *hash, void *context) {
  listed_entry entry{user, {}, {}};
  memcpy(entry.salt.data(), salt, entry.salt.size());
  memcpy(entry.hash.data(), hash, entry.hash.size());
  static_cast<std::vector<listed_entry> *>(context)->push_back(std::move(entry));
  return 0;
}

// "at line N (text): what", the piece shown with its bytes escaped.
std::string at_line(size_t number, std::string_view piece, const std::string &what) {
  std::string shown;
  for (const char c : piece.substr(0, 80)) {
    if (c >= 0x20 && c < 0x7f) {
      shown += c;
    } else {
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
      shown += escape;
    }
  }
  return "at line " + std::to_string(number) + " (\"" + shown +
         (piece.size() > 80 ? "...\"" : "\"") + "): " + what;
}

} // namespace

std::vector<std::string_view> store_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const size_t line_feed = content.find('\n');
    const size_t length = line_feed == std::string_view::npos ? content.size() : line_feed + 1;
    lines.push_back(content.substr(0, length));
    content.remove_prefix(length);
  }
  return lines;
}

std::vector<listed_entry> listed_entries(const zev_data *store) {
  std::vector<listed_entry> entries;
  zev_iterate(store, collect, &entries);
  return entries;
}

std::string store_file_text(const std::vector<listed_entry> &entries) {
  std::string text;
  for (const listed_entry &entry : entries) {
    text += entry.user + ":" + hex(entry.salt.data(), entry.salt.size()) + ":" +
            hex(entry.hash.data(), entry.hash.size()) + "\n";
  }
  return text;
}

std::string listing_mismatch(const std::vector<std::string_view> &lines,
                             const std::vector<listed_entry> &entries) {
  if (lines.size() != entries.size()) {
    return std::to_string(entries.size()) + " entries listed for " + std::to_string(lines.size()) +
           " lines";
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view piece = lines[i];
    const size_t length = piece.ends_with('\n') ? piece.size() - 1 : piece.size();
    if (length > ZEV_STORE_LINE_MAX) {
      return at_line(i + 1, piece, "admitted though longer than the reader takes");
    }
    const listed_entry &entry = entries[i];
    const size_t first = piece.find(':');
    const size_t second = first == std::string_view::npos ? first : piece.find(':', first + 1);
    if (second == std::string_view::npos) {
      return at_line(i + 1, piece, "admitted with fewer than three fields");
    }
    const std::string_view name = piece.substr(0, std::min(first, NAME_LENGTH));
    if (entry.user != name) {
      return at_line(i + 1, piece, "listed as user '" + entry.user + "'");
    }
    const std::string salt = hex(entry.salt.data(), entry.salt.size());
    if (piece.substr(first + 1, salt.size()) != salt) {
      return at_line(i + 1, piece, "listed with salt " + salt);
    }
    const std::string digest = hex(entry.hash.data(), entry.hash.size());
    if (piece.substr(second + 1, digest.size()) != digest) {
      return at_line(i + 1, piece, "listed with digest " + digest);
    }
  }
  return {};
}

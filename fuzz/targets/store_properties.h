// What zevfuzz_store checks of a store file that `open` admitted: the pieces
// the reader takes from the file, the entries it made of them, and the bytes
// a save of those entries must give. Kept apart from the target so that the
// checks themselves are tested on files and listings made to be wrong.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core.h"

// One entry as `list` shows it.
struct listed_entry {
  std::string user;
  std::array<uint8_t, ZEV_SALT_SIZE> salt;
  std::array<uint8_t, ZEV_HASH_SIZE> hash;
  bool operator==(const listed_entry &) const = default;
};

// The lines of `content`, each with its line feed; a last line without one
// counts as a line. Lines of any length: the reader refuses a file with one
// longer than ZEV_STORE_LINE_MAX, which listing_mismatch then reports.
std::vector<std::string_view> store_lines(std::string_view content);

// Every entry of `store`, in list order, through zev_iterate as `list` walks it.
std::vector<listed_entry> listed_entries(const zev_data *store);

// The file a save of `entries` writes: "user:salt:digest\n" each, in order,
// lower-case hexadecimal.
std::string store_file_text(const std::vector<listed_entry> &entries);

// Empty when `entries` are exactly what the reader makes of `lines`: one entry
// per line, in order, each named by the line's first field (cut to 10
// characters) with the salt and digest that its second and third fields begin
// with, and no line longer than the reader takes. Otherwise a sentence saying
// the first difference.
std::string listing_mismatch(const std::vector<std::string_view> &lines,
                             const std::vector<listed_entry> &entries);

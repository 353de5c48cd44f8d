/*
 * Gives tests a directory of their own and turns what a directory holds into text that can be
 * compared. The two classes undo their effect in their destructors, so a WorkingDirectory inside a
 * ScratchDir should be declared after it and thus leaves before the removal. tree_of walks a
 * directory and builds each regular file's text from file_entry, attributes_of and read_file, with
 * acl_text decoding the access ACL. Fixtures are looked up in the source tree, whatever the
 * working directory is.
 */
#include "support/files.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X's in this buffer, so the string must be writable and afterwards holds
  // the real name.
  std::string pattern = (fs::temp_directory_path() / "zev-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// previous_ is initialised before the body changes directory, so it holds the directory to go back
// to.
WorkingDirectory::WorkingDirectory(const fs::path &path) : previous_(fs::current_path()) {
  fs::current_path(path);
}

WorkingDirectory::~WorkingDirectory() {
  fs::current_path(previous_);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

fs::path source_file(std::string_view relative) {
  return fs::path(ZEV_SOURCE_DIR) / relative;
}

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(source_file("tests/stores"))) {
    if (entry.path().extension() == ".zev") {
      names.push_back(entry.path().filename().string());
    }
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

fs::path fixture(std::string_view name) {
  return source_file("tests/stores") / name;
}

void copy_fixtures(const fs::path &to) {
  for (const std::string &name : fixture_names()) {
    fs::copy_file(fixture(name), to / name);
  }
}

int open_descriptor_count() {
  int count = 0;
  // The iterator's own open descriptor is counted too, so compare two counts rather than rely on
  // one.
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

namespace {

// An access ACL as the kernel keeps it (a version, then entries of tag,
// permissions and id), in the short form of getfacl.
std::string acl_text(const std::string &raw) {
  struct Tag {
    uint16_t tag;
    const char *prefix;
    bool named;
  };
  constexpr Tag TAGS[] = {{0x01, "u:", false}, {0x02, "u:", true},  {0x04, "g:", false},
                          {0x08, "g:", true},  {0x10, "m:", false}, {0x20, "o:", false}};
  std::string text;
  // Skips the 4-byte version, then takes 8-byte little-endian entries: 02 00 04 00 fe ff 00 00 has
  // tag 2, permissions 4 and id 65534, giving "u:65534:r--".
  for (size_t at = 4; at + 8 <= raw.size(); at += 8) {
    const auto byte = [&](size_t i) {
      // Without the step through uint8_t, a signed char such as 0xfe would extend its sign into
      // the higher bytes.
      return static_cast<uint32_t>(static_cast<uint8_t>(raw[at + i]));
    };
    const uint16_t tag = static_cast<uint16_t>(byte(0) | byte(1) << 8);
    const uint32_t perm = byte(2) | byte(3) << 8;
    const uint32_t id = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
    const auto found =
        std::find_if(std::begin(TAGS), std::end(TAGS), [&](const Tag &t) { return t.tag == tag; });
    text += text.empty() ? "" : ",";
    text += found == std::end(TAGS) ? "?:" : found->prefix;
    text += found != std::end(TAGS) && found->named ? std::to_string(id) : "";
    text += ":";
    text += (perm & 4) != 0 ? 'r' : '-';
    text += (perm & 2) != 0 ? 'w' : '-';
    text += (perm & 1) != 0 ? 'x' : '-';
  }
  return text;
}

// What tree_of shows of a file's owner, group, ACL and user.* attributes.
std::string attributes_of(const fs::path &path, const struct stat &st) {
  std::string shown;
  if (st.st_uid != geteuid()) {
    shown += " (uid " + std::to_string(st.st_uid) + ")";
  }
  if (st.st_gid != getegid()) {
    shown += " (gid " + std::to_string(st.st_gid) + ")";
  }
  std::array<char, 4096> names{};
  const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
  std::vector<std::string> sorted;
  // Names are listed one after another, each ended by a NUL; a failed listing returns -1 and adds
  // none.
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(strlen(names.data() + at)) + 1) {
    sorted.emplace_back(names.data() + at);
  }
  std::sort(sorted.begin(), sorted.end());
  for (const std::string &name : sorted) {
    std::array<char, 4096> value{};
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    // Clamps the -1 of a failed read, which would otherwise become a huge length.
    const std::string bytes(value.data(), static_cast<size_t>(std::max<ssize_t>(size, 0)));
    if (name == "system.posix_acl_access") {
      shown += " [acl " + acl_text(bytes) + "]";
    } else if (name.starts_with("user.")) {
      shown += " [" + name + "=" + bytes + "]";
    }
  }
  return shown;
}

} // namespace

// The mode takes four digits, so content starts at offset 10, where the layouts in the file tests
// cut it.
std::string file_entry(unsigned mode, std::string_view content) {
  std::array<char, 8> octal{};
  snprintf(octal.data(), octal.size(), "%04o", mode);
  return std::string("file ") + octal.data() + " " + std::string(content);
}

Tree tree_of(const fs::path &dir) {
  Tree tree;
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    std::string &what = tree[entry.path().lexically_relative(dir).string()];
    if (lstat(entry.path().c_str(), &st) != 0) {
      what = "gone while looked at";
    } else if (S_ISLNK(st.st_mode)) {
      what = "link to " + fs::read_symlink(entry.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      const std::string plain = file_entry(st.st_mode & 07777, "");
      // Drops the space that ends "file 0640 " so that attributes can follow the mode; with none,
      // the result equals file_entry of the same mode and content.
      what = plain.substr(0, plain.size() - 1) + attributes_of(entry.path(), st) + " " +
             read_file(entry.path());
    } else if (S_ISDIR(st.st_mode)) {
      what = "directory";
    } else {
      // Named by type alone: opening a FIFO to read it could block.
      what = S_ISFIFO(st.st_mode) ? "fifo" : "other";
    }
  }
  return tree;
}

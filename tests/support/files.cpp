/*
 * Gives tests disposable directories and the helpers that fill them. Both classes undo in the
 * destructor what the constructor did, so a WorkingDirectory inside a ScratchDir belongs after it,
 * to leave before the removal. The fixture functions take their paths from source_file().
 */
#include "support/files.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the six X's in place, so pattern holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "zev-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // Passing an error code keeps a failed removal from throwing out of the destructor, which would
  // end the program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

WorkingDirectory::WorkingDirectory(const fs::path &path) : previous_(fs::current_path()) {
  fs::current_path(path);
}

WorkingDirectory::~WorkingDirectory() {
  fs::current_path(previous_);
}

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
  // directory_iterator promises no order.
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
  // The iterator's own descriptor is counted too, so compare two counts rather than reading one
  // alone.
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

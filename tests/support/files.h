// Test support: scratch directories, whole-file reads and writes, the
// store-file fixtures and the descriptors a process holds.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Makes `path` the working directory while alive: store files land there.
class WorkingDirectory {
public:
  explicit WorkingDirectory(const std::filesystem::path &path);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory &) = delete;
  WorkingDirectory &operator=(const WorkingDirectory &) = delete;

private:
  std::filesystem::path previous_;
};

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, std::string_view content);

// A file of the source tree, by its path from the top.
std::filesystem::path source_file(std::string_view relative);

// The store-file fixtures: every *.zev file in tests/stores, by name, sorted.
std::vector<std::string> fixture_names();
std::filesystem::path fixture(std::string_view name);

// Copies every fixture into the directory `to`.
void copy_fixtures(const std::filesystem::path &to);

// Every entry under `dir`, hidden ones too, by its path from `dir`, links not
// followed, each as
//   "file <mode> <content>"  a regular file; its other owner or group, its
//                            access ACL and user.* attributes, where it has
//                            them, between the mode and the content:
//                            "file 0640 (uid 65534) [acl u::rw-,u:65534:r--,m::r--]
//                            [user.tag=blue] <content>"
//   "link to <target>", "directory", "fifo" or "other".
using Tree = std::map<std::string, std::string>;
Tree tree_of(const std::filesystem::path &dir);

// The description tree_of gives a regular file of `mode` and `content` with
// no other attributes.
std::string file_entry(unsigned mode, std::string_view content);

// Descriptors open in this process.
int open_descriptor_count();

// Test support: runs the real `zev` program over a script and captures what it
// writes, in a scratch directory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct SessionResult {
  std::string out; // standard output
  std::string err; // standard error
  int exit_code = -1;
};

// Runs `zev` with `script` as its whole standard input and `cwd` as its working
// directory. `in_child`, when given, runs in the child just before `zev` is
// started (to set a resource limit, say). A session that has not ended after
// a minute is killed, so a hang fails its case (exit_code stays -1).
SessionResult run_zev(std::string_view script, const std::filesystem::path &cwd,
                      void (*in_child)() = nullptr);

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

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, std::string_view content);

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits, computed by
// OpenSSL, independently of the program's own MD5.
std::string reference_md5_hex(std::string_view bytes);

// The bytes that a string of hexadecimal digits stands for.
std::string bytes_from_hex(std::string_view hex);

// Two lower-case hexadecimal digits per byte, as "%02x" prints them.
std::string hex_from_bytes(const uint8_t *bytes, size_t n);
std::string hex_from_bytes(std::string_view bytes);

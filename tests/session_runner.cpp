/*
 * Runs the program under test in a forked child whose three standard streams are files, so a large
 * transcript cannot block on a full pipe, and reads the results back once the child has ended. The
 * file, digest and hexadecimal helpers let tests prepare stores and recompute their entries.
 */
#include "session_runner.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/evp.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

SessionResult run_zev(std::string_view script, const fs::path &cwd, void (*in_child)()) {
  // Kept apart from `cwd`, so the stream files never show up in a test's listing of that
  // directory.
  ScratchDir io;
  write_file(io / "stdin", script);
  const fs::path out = io / "stdout", err = io / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open((io / "stdin").c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(err_fd, 2) < 0 || chdir(cwd.c_str()) != 0) {
      // `_exit` skips the exit handlers and stdio buffers inherited from the test process.
      _exit(127);
    }
    // Runs after the redirection, so it can close or limit the streams `zev` will get.
    if (in_child != nullptr) {
      in_child();
    }
    constexpr unsigned HANG_SECONDS = 60;
    // A pending alarm survives `execl`.
    alarm(HANG_SECONDS);
    execl(ZEV_BINARY, "zev", static_cast<char *>(nullptr));
    _exit(127);
  }
  SessionResult result;
  int status = 0;
  // Death by a signal leaves -1; a failed setup or exec gives 127.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "zev-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string reference_md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return hex_from_bytes(digest, length);
}

std::string bytes_from_hex(std::string_view hex) {
  std::string bytes;
  // An unpaired last digit is dropped: "00a1f" gives the bytes 00 and a1.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

std::string hex_from_bytes(const uint8_t *bytes, size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < n; i++) {
    // High half first: 0xa7 becomes "a7".
    hex += DIGITS[bytes[i] >> 4];
    hex += DIGITS[bytes[i] & 0x0f];
  }
  return hex;
}

std::string hex_from_bytes(std::string_view bytes) {
  return hex_from_bytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

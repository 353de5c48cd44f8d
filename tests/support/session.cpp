/*
 * Runs the program in a forked child that reads the script from a scratch file and writes into the
 * parent's Redirect files, which are read once the child has ended.
 */
#include "support/session.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/capture.h"
#include "support/files.h"

namespace fs = std::filesystem;

SessionResult run_zev(std::string_view script, const fs::path &cwd, void (*in_child)()) {
  const ScratchDir io;
  write_file(io / "stdin", script);
  SessionResult result;
  Redirect redirect; // the child inherits descriptors 1 and 2
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open((io / "stdin").c_str(), O_RDONLY);
    if (in_fd < 0 || dup2(in_fd, STDIN_FILENO) < 0 || close(in_fd) != 0 ||
        chdir(cwd.c_str()) != 0) {
      // _exit leaves alone the stdio buffers and exit handlers copied from the parent.
      _exit(127);
    }
    if (in_child != nullptr) {
      in_child();
    }
    constexpr unsigned HANG_SECONDS = 60;
    // The alarm outlives execl; death by its signal makes WIFEXITED false.
    alarm(HANG_SECONDS);
    execl(ZEV_BINARY, "zev", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  Output output = redirect.finish();
  result.out = std::move(output.out);
  result.err = std::move(output.err);
  return result;
}

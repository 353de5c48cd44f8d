// zev: one command session over the real standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "commands.h"
#include "output.h"

namespace {

constexpr char USAGE[] =
    "usage: zev [--help | --version]\n"
    "Runs one command session over standard input: one command a line,\n"
    "answered on standard output. Type 'help' in the session for the commands.\n";

// The program's own standard streams, kept to be put back after the session.
struct standard_streams {
  FILE *out;
  FILE *err;
};

// Puts streams of zev_output_stream in the places of stdout and stderr, so
// that everything written to them (the session, perror, a store saved to the
// session's own output) keeps all but printable ASCII off a terminal and its
// failures are seen at the end. Standard output is buffered as stdio buffers
// it; standard error stays unbuffered, and its descriptor open for what is
// written after the session (a sanitizer's report). A stream that cannot be
// made leaves stdio's own, and the end check still sees a failure there,
// with a reason less sure.
standard_streams watch_output() {
  const standard_streams own = {stdout, stderr};
  if (FILE *out = zev_output_stream(STDOUT_FILENO, true); out != nullptr) {
    stdout = out;
  }
  if (FILE *err = zev_output_stream(STDERR_FILENO, false); err != nullptr) {
    setvbuf(err, nullptr, _IONBF, 0);
    stderr = err;
  }
  return own;
}

// Flushes and closes `stream`. Returns 0 when all that was ever written to
// it went out, else the reason of the first failure (EIO where none is
// known).
int close_watched(FILE *stream) {
  const bool failed_before = ferror(stream) != 0;
  errno = 0;
  if (fclose(stream) == 0 && !failed_before) {
    return 0;
  }
  return errno != 0 ? errno : EIO;
}

// Whether the last writes to standard error went out, as far as its file
// tells: a file system may report a write's failure only at a close (NFS),
// and the descriptor itself stays open for what is written after the
// session (a sanitizer's report), so a duplicate of it is closed instead.
// A duplicate that cannot be made tells nothing, and counts as no failure.
bool error_descriptor_kept_its_writes() {
  const int duplicate = dup(STDERR_FILENO);
  return duplicate == -1 || close(duplicate) == 0;
}

// Closes the watched streams and puts stdio's own back. When any standard
// output was lost, says why on standard error; when anything was lost,
// returns 1, else `status`. Lost standard error can only be told by the
// status.
int finish_output(const standard_streams &own, int status) {
  const int out_error = close_watched(stdout);
  stdout = own.out;
  if (out_error != 0) {
    fprintf(stderr, "zev: write error: %s\n", strerror(out_error));
  }
  const bool err_stream_lost = stderr == own.err ? ferror(stderr) != 0 : close_watched(stderr) != 0;
  stderr = own.err;
  const bool err_lost = !error_descriptor_kept_its_writes() || err_stream_lost;
  return out_error != 0 || err_lost ? 1 : status;
}

// What the program does with its arguments: run the session, or end at once
// with the status.
int answer_arguments(int argc, char **argv, bool *run_session) {
  *run_session = argc == 1;
  if (argc == 1) {
    return 0;
  }
  const std::string_view argument = argv[1];
  if (argc == 2 && argument == "--help") {
    fputs(USAGE, stdout);
    return 0;
  }
  if (argc == 2 && argument == "--version") {
    printf("zev %s\n", ZEV_VERSION);
    return 0;
  }
  fputs(USAGE, stderr);
  return 2;
}

// Opens /dev/null, read-only, on each of descriptors 0, 1 and 2 that is
// closed, so that no file the session opens takes one of their places (a
// store being saved would get the transcript). A closed output stays one that
// refuses writes, with EBADF. Returns false when one cannot be opened.
bool fill_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is `fd`, as those below it are open.
    const int null = open("/dev/null", O_RDONLY);
    if (null == -1) {
      return false;
    }
    if (null != fd) {
      const bool moved = dup2(null, fd) == fd;
      close(null);
      if (!moved) {
        return false;
      }
    }
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (!fill_standard_descriptors()) {
    perror("zev: /dev/null");
    return 1;
  }
  const standard_streams own = watch_output();
  bool run_session = false;
  const int status = answer_arguments(argc, argv, &run_session);
  if (!run_session) {
    return finish_output(own, status);
  }
  // Beyond the file-size limit a write fails with EFBIG, and the save that
  // made it fails cleanly, instead of the signal ending the session.
  signal(SIGXFSZ, SIG_IGN);
  zev_interactive_session();
  return finish_output(own, 0);
}

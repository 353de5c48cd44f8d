// zev: one command session over the real standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "commands.h"

namespace {

constexpr char USAGE[] =
    "usage: zev [--help | --version]\n"
    "Runs one command session over standard input: one command a line,\n"
    "answered on standard output. Type 'help' in the session for the commands.\n";

// Standard output as the program writes it: a stream over descriptor 1 that
// keeps the reason of the first write that failed. Stdio marks the stream as
// failed and drops the buffer, but by the end errno says nothing about it,
// and a later flush may have had nothing to write.
struct output_sink {
  int first_error = 0;
};

output_sink sink;

void note_failure(output_sink *out, int error) {
  if (out->first_error == 0) {
    out->first_error = error;
  }
}

// Writes all of `size` bytes or reports, as stdio's cookie streams expect, how
// many went out before a failure (0 for none; never a negative count). errno
// is the failure's when fewer than `size` are written. A broken pipe raises
// SIGPIPE as any write does.
ssize_t write_output(void *cookie, const char *data, size_t size) {
  auto *out = static_cast<output_sink *>(cookie);
  size_t done = 0;
  while (done < size) {
    const ssize_t written = write(STDOUT_FILENO, data + done, size - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      const int error = written < 0 ? errno : EIO;
      note_failure(out, error);
      errno = error;
      return static_cast<ssize_t>(done);
    }
    done += static_cast<size_t>(written);
  }
  return static_cast<ssize_t>(done);
}

// Closing descriptor 1 reports what a file system defers to the close (NFS).
int close_output(void *cookie) {
  if (close(STDOUT_FILENO) != 0) {
    note_failure(static_cast<output_sink *>(cookie), errno);
    return EOF;
  }
  return 0;
}

// Puts the sink's stream in the place of stdout, buffered as stdio buffers
// standard output: by lines on a terminal, in blocks otherwise. Everything
// that writes to stdout (the session, a store saved to the session's own
// output) then goes through it. Without it, stdout stays as it is and the end
// check still sees a failure, with a reason less sure.
void watch_output() {
  const cookie_io_functions_t functions = {nullptr, write_output, nullptr, close_output};
  FILE *stream = fopencookie(&sink, "w", functions);
  if (stream == nullptr) {
    return;
  }
  setvbuf(stream, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = stream;
}

// Flushes and closes standard output. When any of it could not be written,
// says why on standard error and turns `status` into 1.
int finish_output(int status) {
  const bool failed_before = ferror(stdout) != 0;
  errno = 0;
  const bool flushed = fflush(stdout) == 0;
  const int flush_error = errno;
  const bool closed = fclose(stdout) == 0;
  if (failed_before || !flushed || !closed) {
    int error = sink.first_error;
    if (error == 0) {
      error = flush_error != 0 ? flush_error : EIO;
    }
    fprintf(stderr, "zev: write error: %s\n", strerror(error));
    return 1;
  }
  return status;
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
  watch_output();
  bool run_session = false;
  const int status = answer_arguments(argc, argv, &run_session);
  if (!run_session) {
    return finish_output(status);
  }
  // Beyond the file-size limit a write fails with EFBIG, and the save that
  // made it fails cleanly, instead of the signal ending the session.
  signal(SIGXFSZ, SIG_IGN);
  zev_interactive_session();
  return finish_output(0);
}

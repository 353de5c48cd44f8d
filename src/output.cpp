#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "unique_fd.h"

namespace {

// What a stream of zev_output_stream writes to, owned by the stream and freed
// by its close.
struct output_target {
  int fd;
  bool owns_fd;
  bool escapes; // fd is a terminal
  // The reason of the first write or close that failed, 0 while none has:
  // stdio marks the stream failed and drops its buffer, and by the end errno
  // says nothing of it, while a last flush may have had nothing to write.
  int first_error = 0;
};

void note_failure(output_target &target, int error) {
  if (target.first_error == 0) {
    target.first_error = error;
  }
}

// Writes `size` bytes to the target's descriptor, retrying what a signal
// interrupted. Returns how many went out; when fewer than `size`, errno is
// the failure's (EIO for a write that took nothing and gave no reason).
size_t write_all(output_target &target, const char *data, size_t size) {
  const zev_written written = zev_write_all(target.fd, {data, size}, zev_step::write);
  if (!written.result.ok()) {
    note_failure(target, written.result.error);
    errno = written.result.error;
  }
  return written.size;
}

// Writes `data` with every byte a terminal would act on as its escape, a
// chunk at a time. Returns how many bytes of `data` went out whole, their
// escapes included; errno is the failure's when fewer than `size`.
size_t write_escaped(output_target &target, const char *data, size_t size) {
  std::array<char, 1024> chunk;
  size_t done = 0;
  while (done < size) {
    size_t used = 0;
    size_t taken = done;
    for (; taken < size && used + std::tuple_size_v<zev_byte_escape> <= chunk.size(); taken++) {
      const auto byte = static_cast<uint8_t>(data[taken]);
      if (zev_is_escaped_on_terminal(byte)) {
        const zev_byte_escape escape = zev_escape_byte(byte);
        memcpy(chunk.data() + used, escape.data(), escape.size());
        used += escape.size();
      } else {
        chunk[used++] = data[taken];
      }
    }
    if (write_all(target, chunk.data(), used) != used) {
      break;
    }
    done = taken;
  }
  return done;
}

// Stdio's write: reports, as cookie streams must, how many bytes were taken
// (0 for none, never a negative count); fewer than `size` marks the stream
// failed, errno saying why.
ssize_t write_target(void *cookie, const char *data, size_t size) {
  auto &target = *static_cast<output_target *>(cookie);
  const size_t done =
      target.escapes ? write_escaped(target, data, size) : write_all(target, data, size);
  return static_cast<ssize_t>(done);
}

// Stdio's close, after its last flush. A file system may defer a write's
// failure to the close (NFS), so that is checked too.
int close_target(void *cookie) {
  const std::unique_ptr<output_target> target(static_cast<output_target *>(cookie));
  if (target->owns_fd) {
    if (const zev_result closed = UniqueFd(target->fd).close(zev_step::write); !closed.ok()) {
      note_failure(*target, closed.error);
    }
  }
  if (target->first_error != 0) {
    errno = target->first_error;
    return EOF;
  }
  return 0;
}

} // namespace

FILE *zev_output_stream(int fd, bool owns_fd) {
  std::unique_ptr<output_target> target(new (std::nothrow)
                                            output_target{fd, owns_fd, isatty(fd) != 0});
  if (target == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  const cookie_io_functions_t functions = {nullptr, write_target, nullptr, close_target};
  FILE *stream = fopencookie(target.get(), "w", functions);
  if (stream == nullptr) {
    return nullptr;
  }
  const bool by_lines = target.release()->escapes;
  setvbuf(stream, nullptr, by_lines ? _IOLBF : _IOFBF, BUFSIZ);
  return stream;
}

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "output.h"

namespace {

// A descriptor closed when the object dies, unless released.
class Descriptor {
public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

private:
  void reset() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }

  int fd_;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe make_pipe() {
  std::array<int, 2> ends{};
  EXPECT_EQ(pipe(ends.data()), 0);
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// A pseudo-terminal: the side a program writes to, in raw mode so that the
// line discipline adds no carriage return before a line feed, and the side
// that reads what it shows.
struct Terminal {
  Descriptor master;
  Descriptor slave;
};

// False when the system lends no pseudo-terminal.
bool open_terminal(Terminal &terminal) {
  Descriptor master(posix_openpt(O_RDWR | O_NOCTTY));
  std::array<char, 128> name{};
  if (master.get() < 0 || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), name.data(), name.size()) != 0) {
    return false;
  }
  Descriptor slave(open(name.data(), O_RDWR | O_NOCTTY));
  termios mode{};
  if (slave.get() < 0 || tcgetattr(slave.get(), &mode) != 0) {
    return false;
  }
  cfmakeraw(&mode);
  if (tcsetattr(slave.get(), TCSANOW, &mode) != 0) {
    return false;
  }
  terminal.master = std::move(master);
  terminal.slave = std::move(slave);
  return true;
}

// Whatever `fd` holds within a moment: reads until `expected` bytes came or
// nothing more arrives.
std::string read_available(int fd, size_t expected) {
  std::string got;
  std::array<char, 4096> buffer;
  while (got.size() < expected) {
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 2000) <= 0) {
      break;
    }
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) {
      break;
    }
    got.append(buffer.data(), static_cast<size_t>(n));
  }
  return got;
}

bool has_input(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, 0) == 1;
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; b++) {
    bytes += static_cast<char>(b);
  }
  return bytes;
}

// SIGPIPE ignored while alive, so that a write to a pipe without a reader
// fails with EPIPE instead of ending the test.
class IgnoredSigpipe {
public:
  IgnoredSigpipe() : previous_(signal(SIGPIPE, SIG_IGN)) {}
  ~IgnoredSigpipe() { signal(SIGPIPE, previous_); }
  IgnoredSigpipe(const IgnoredSigpipe &) = delete;
  IgnoredSigpipe &operator=(const IgnoredSigpipe &) = delete;

private:
  sighandler_t previous_;
};

TEST(OutputStream, PipeGetsEveryByteAsItIs) {
  Pipe p = make_pipe();
  FILE *stream = zev_output_stream(p.write.get(), true);
  ASSERT_NE(stream, nullptr);
  const int fd = p.write.release();
  const std::string bytes = every_byte();
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), stream), bytes.size());
  ASSERT_EQ(fclose(stream), 0);
  EXPECT_FALSE(is_open(fd)) << "an owned descriptor outlived its stream";
  EXPECT_EQ(read_available(p.read.get(), bytes.size() + 1), bytes);
}

// Tests of a stream over a pseudo-terminal, skipped where there is none.
class OutputOnTerminal : public testing::Test {
protected:
  void SetUp() override {
    if (!open_terminal(terminal)) {
      GTEST_SKIP() << "no pseudo-terminal here";
    }
  }

  Terminal terminal;
};

TEST_F(OutputOnTerminal, AllButPrintableAsciiAndLineFeedBecomeEscapes) {
  FILE *stream = zev_output_stream(terminal.slave.get(), false);
  ASSERT_NE(stream, nullptr);
  // Three times over, so that the escapes of one write take more than one
  // chunk of the stream's own.
  const std::string bytes = every_byte() + every_byte() + every_byte();
  std::string expected;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\n') || byte >= 0x7f) {
      std::array<char, 5> escape{};
      std::snprintf(escape.data(), escape.size(), "\\x%02x", byte);
      expected += escape.data();
    } else {
      expected += c;
    }
  }
  ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), stream), bytes.size());
  ASSERT_EQ(fclose(stream), 0);
  EXPECT_TRUE(is_open(terminal.slave.get())) << "a descriptor not owned was closed";
  EXPECT_EQ(read_available(terminal.master.get(), expected.size()), expected);
}

struct ScreenCase {
  const char *label;
  std::vector<std::string> writes; // each flushed on its own
  std::string screen;              // what the terminal is given
};

const ScreenCase SCREEN_CASES[] = {
    {"printable ASCII and the line feed", {"admin: ~x!\n"}, "admin: ~x!\n"},
    {"ESC, a C0 control", {"a\x1b[2Jb"}, "a\\x1b[2Jb"},
    {"DEL", {"d\x7f"}, "d\\x7f"},
    {"C1 controls raw: CSI, OSC, NEL", {"\x9b?25l\x9d;x\x85"}, "\\x9b?25l\\x9d;x\\x85"},
    {"C1 controls in UTF-8: CSI, OSC", {"\xc2\x9b?25l\xc2\x9d;x"}, "\\xc2\\x9b?25l\\xc2\\x9d;x"},
    {"valid UTF-8", {"caf\xc3\xa9.zev\n"}, "caf\\xc3\\xa9.zev\n"},
    {"a right-to-left override", {"evil\xe2\x80\xaezev.txt"}, "evil\\xe2\\x80\\xaezev.txt"},
    {"a no-break space", {"add\xc2\xa0guest"}, "add\\xc2\\xa0guest"},
    {"a lone continuation byte, a lead byte cut short", {"\x80x\xe2\x80"}, "\\x80x\\xe2\\x80"},
    {"an overlong slash, and bytes no UTF-8 holds", {"\xc0\xaf\xfe\xff"}, "\\xc0\\xaf\\xfe\\xff"},
    {"a sequence split between two writes", {"caf\xc3", "\xa9\n"}, "caf\\xc3\\xa9\n"},
    {"a UTF-8 CSI split between two writes", {"x\xc2", "\x9b?25l"}, "x\\xc2\\x9b?25l"},
};

// What a terminal gets, byte for byte, whole and in pieces.
TEST_F(OutputOnTerminal, ScreenGetsEachByteByItsRule) {
  for (const ScreenCase &c : SCREEN_CASES) {
    FILE *stream = zev_output_stream(terminal.slave.get(), false);
    ASSERT_NE(stream, nullptr) << c.label;
    for (const std::string &piece : c.writes) {
      ASSERT_EQ(fwrite(piece.data(), 1, piece.size(), stream), piece.size()) << c.label;
      ASSERT_EQ(fflush(stream), 0) << c.label;
    }
    ASSERT_EQ(fclose(stream), 0) << c.label;
    EXPECT_EQ(read_available(terminal.master.get(), c.screen.size()), c.screen) << c.label;
  }
}

TEST_F(OutputOnTerminal, BufferedByLinesWhereAPipeIsBufferedInBlocks) {
  FILE *shown = zev_output_stream(terminal.slave.get(), false);
  ASSERT_NE(shown, nullptr);
  fputs("line\npart", shown);
  EXPECT_EQ(read_available(terminal.master.get(), 5), "line\n");
  ASSERT_EQ(fclose(shown), 0);
  EXPECT_EQ(read_available(terminal.master.get(), 4), "part");

  Pipe p = make_pipe();
  FILE *piped = zev_output_stream(p.write.get(), false);
  ASSERT_NE(piped, nullptr);
  fputs("line\n", piped);
  EXPECT_FALSE(has_input(p.read.get())) << "a pipe's line went out before its block";
  ASSERT_EQ(fclose(piped), 0);
  EXPECT_EQ(read_available(p.read.get(), 5), "line\n");
}

struct FailureCase {
  const char *label;
  int (*open_target)(); // a descriptor whose writes fail
  int error;
};

int full_device() {
  return open("/dev/full", O_WRONLY);
}

int pipe_without_reader() {
  std::array<int, 2> ends{};
  if (pipe(ends.data()) != 0) {
    return -1;
  }
  close(ends[0]);
  return ends[1];
}

int read_only_descriptor() {
  return open("/dev/null", O_RDONLY);
}

const FailureCase FAILURE_CASES[] = {
    {"full device", full_device, ENOSPC},
    {"pipe without a reader", pipe_without_reader, EPIPE},
    {"descriptor open for reading", read_only_descriptor, EBADF},
};

// The error flag, the flush's errno and the close's status all tell of a
// failed write, as stdio's own streams do, and the close's errno says why
// even after the buffer the write failed on is gone.
TEST(OutputStream, FailedWriteIsReportedByTheFlushAndTheClose) {
  const IgnoredSigpipe ignored;
  for (const FailureCase &c : FAILURE_CASES) {
    const Descriptor target(c.open_target());
    ASSERT_GE(target.get(), 0) << c.label;
    FILE *stream = zev_output_stream(target.get(), false);
    ASSERT_NE(stream, nullptr) << c.label;
    fputs("lost\n", stream);
    errno = 0;
    EXPECT_NE(fflush(stream), 0) << c.label;
    EXPECT_EQ(errno, c.error) << c.label;
    EXPECT_NE(ferror(stream), 0) << c.label;
    errno = 0;
    EXPECT_EQ(fclose(stream), EOF) << c.label;
    EXPECT_EQ(errno, c.error) << c.label;
  }
}

TEST(OutputStream, CloseReportsTheFirstOfSeveralFailures) {
  const IgnoredSigpipe ignored;
  Descriptor target(pipe_without_reader());
  ASSERT_GE(target.get(), 0);
  FILE *stream = zev_output_stream(target.get(), true);
  ASSERT_NE(stream, nullptr);
  fputs("lost\n", stream);
  EXPECT_NE(fflush(stream), 0);
  // The same descriptor now fails otherwise.
  const Descriptor full(full_device());
  ASSERT_EQ(dup2(full.get(), target.get()), target.get());
  fputs("lost too\n", stream);
  errno = 0;
  EXPECT_NE(fflush(stream), 0);
  EXPECT_EQ(errno, ENOSPC);
  errno = 0;
  EXPECT_EQ(fclose(stream), EOF);
  EXPECT_EQ(errno, EPIPE);
  target.release(); // closed by the stream
}

TEST(OutputStream, FailedCloseIsReported) {
  Pipe p = make_pipe();
  FILE *stream = zev_output_stream(p.write.get(), true);
  ASSERT_NE(stream, nullptr);
  // Closed behind the stream's back, so that its own close fails.
  close(p.write.release());
  errno = 0;
  EXPECT_EQ(fclose(stream), EOF);
  EXPECT_EQ(errno, EBADF);
}

} // namespace

// Store-file lines around the longest the reader takes (ZEV_STORE_LINE_MAX
// bytes before the line feed): a line is read whole or the file is corrupt at
// that line's own number, so that no tail of a long line is ever read as an
// entry of its own, and a file with no end is refused at once.
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core.h"
#include "status.h"
#include "support/capture.h"
#include "support/files.h"
#include "support/text.h"

namespace {

using namespace std::string_literals;

// good.zev's lines, without their line feeds; its admin password.
const std::string ADMIN = "admin:00a1b2c3:b8fd99ff30c22b389b90673c068a046a";
const std::string GUEST = "guest:ffee0011:54be2ce20476809053032743e7557d46";
const std::string CAROL = "carol:12345678:e56ebbfbbd4c853260289c4c7f9f59f6";
const char PASSWORD[] = ZEV_FIXTURE_PASSWORD;

// An entry that nobody put in the file as a line of its own.
const std::string EVIL_PASSWORD = "Ev1lPa55";
const std::string EVIL =
    "evil:0badf00d:" + reference_md5_hex(bytes_from_hex("0badf00d") + EVIL_PASSWORD);

// `line` with a fourth field (which the reader ignores) that makes it
// `length` bytes long.
std::string padded(const std::string &line, size_t length) {
  std::string text = line + ":";
  text.resize(length, 'x');
  return text;
}

int collect_user(const char *user, const uint8_t *, const uint8_t *, void *context) {
  static_cast<std::vector<std::string> *>(context)->push_back(user);
  return 0;
}

struct LineCase {
  const char *label;
  std::string content;
  int bad_line;                   // 0: the file opens
  std::vector<std::string> users; // of an opened store, in order
};

TEST(StoreFileLines, ALineIsReadWholeOrRefusedAtItsOwnNumber) {
  std::string many;
  for (int i = 0; i < 100; i++) {
    many += GUEST + "\n";
  }
  const std::vector<std::string> three = {"admin", "guest", "carol"};
  const LineCase cases[] = {
      {"a line of 1022 bytes and its line feed",
       ADMIN + "\n" + padded(GUEST, 1022) + "\n" + CAROL + "\n", 0, three},
      {"a line of 1023 bytes and its line feed",
       ADMIN + "\n" + padded(GUEST, 1023) + "\n" + CAROL + "\n",
       2,
       {}},
      {"a last line of 1022 bytes without a line feed",
       ADMIN + "\n" + GUEST + "\n" + padded(CAROL, 1022), 0, three},
      {"a last line of 1023 bytes without a line feed",
       ADMIN + "\n" + GUEST + "\n" + padded(CAROL, 1023),
       3,
       {}},
      {"1021 bytes, a carriage return and a line feed",
       ADMIN + "\n" + padded(GUEST, 1021) + "\r\n" + CAROL + "\n", 0, three},
      {"1022 bytes, a carriage return and a line feed: the return counts",
       ADMIN + "\n" + padded(GUEST, 1022) + "\r\n" + CAROL + "\n",
       2,
       {}},
      {"a first line of 1023 bytes", padded(ADMIN, 1023) + "\n" + GUEST + "\n", 1, {}},
      {"a valid file but for a comment of 2,000 characters on line 3",
       ADMIN + "\n" + GUEST + "\n" + CAROL + ":" + std::string(2000, 'c') + "\n" + GUEST + "\n",
       3,
       {}},
      {"a long line after a hundred good ones",
       ADMIN + "\n" + many + padded(CAROL, 5000) + "\n" + CAROL + "\n",
       102,
       {}},
      {"two long lines: the first is reported",
       ADMIN + "\n" + padded(GUEST, 1100) + "\n" + padded(CAROL, 1100) + "\n",
       2,
       {}},
      {"the entry on a line of its own is a good entry",
       ADMIN + "\n" + EVIL + "\n",
       0,
       {"admin", "evil"}},
      {"an entry smuggled after 1023 bytes of a valid line",
       ADMIN + "\n" + padded(GUEST, 1023) + EVIL + "\n" + CAROL + "\n",
       2,
       {}},
      {"an entry smuggled after 1024 bytes of a valid line",
       ADMIN + "\n" + padded(GUEST, 1024) + EVIL + "\n" + CAROL + "\n",
       2,
       {}},
      {"an entry smuggled after 1023 bytes of the last line",
       ADMIN + "\n" + padded(GUEST, 1023) + EVIL,
       2,
       {}},
      {"a NUL after an entry in a line of 1022 bytes: the entry is read",
       ADMIN + "\n" + padded(GUEST + "\0"s, 1022) + "\n",
       0,
       {"admin", "guest"}},
      {"a NUL after an entry in a line of 1023 bytes",
       ADMIN + "\n" + padded(GUEST + "\0"s, 1023) + "\n",
       2,
       {}},
      {"a NUL after an entry, then more than 1022 bytes",
       ADMIN + "\n" + GUEST + "\0"s + std::string(1100, 'x') + "\n",
       2,
       {}},
      {"1023 NULs", ADMIN + "\n" + std::string(1023, '\0') + "\n", 2, {}},
      {"a NUL-padded line hiding an entry",
       ADMIN + "\n" + GUEST + std::string(1023 - GUEST.size(), '\0') + EVIL + "\n",
       2,
       {}},
  };
  const ScratchDir dir;
  for (const LineCase &c : cases) {
    const std::string file = (dir / "store.zev").string();
    write_file(file, c.content);
    zev_data *store = nullptr;
    int status = -1;
    const Output output = capture([&] { status = zev_open(file.c_str(), PASSWORD, &store); });
    EXPECT_EQ(output.err, "") << c.label;
    if (c.bad_line != 0) {
      EXPECT_EQ(status, ZEV_CORRUPT_FILE) << c.label;
      EXPECT_EQ(store, nullptr) << c.label;
      EXPECT_EQ(output.out, "ZEV error! Corrupt file '" + file + "' at line " +
                                std::to_string(c.bad_line) + " [entries] !\n")
          << c.label;
    } else {
      ASSERT_EQ(status, ZEV_OK) << c.label << "\n" << output.out;
      EXPECT_EQ(output.out, "") << c.label;
      std::vector<std::string> users;
      zev_iterate(store, collect_user, &users);
      EXPECT_EQ(users, c.users) << c.label;
      if (c.content.find(EVIL) != std::string::npos) {
        Redirect quiet(Redirect::Keep::nothing);
        EXPECT_EQ(zev_match(store, "evil", EVIL_PASSWORD.c_str()), ZEV_OK) << c.label;
      }
      zev_free(store);
    }
  }
}

// A file that never ends refuses at line 1 after its first 1023 bytes, in
// the reader's one buffer: the open is run in a child that a hang or a
// growing heap cannot take the test down with.
TEST(StoreFileLines, AFileWithoutEndIsRefusedAtOnceInBoundedMemory) {
  struct Result {
    int status;
    long elapsed_ms;
    long grown_kib;
    char message[256];
  };
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    Result result{};
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    zev_data *store = nullptr;
    const Output output = capture([&] { result.status = zev_open("/dev/zero", PASSWORD, &store); });
    result.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    result.grown_kib = after.ru_maxrss - before.ru_maxrss;
    snprintf(result.message, sizeof result.message, "%s", output.out.c_str());
    _exit(write(channel[1], &result, sizeof result) == sizeof result ? 0 : 1);
  }
  close(channel[1]);
  Result result{};
  const bool received = read(channel[0], &result, sizeof result) == sizeof result;
  close(channel[0]);
  int wait_status = 0;
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  ASSERT_TRUE(received && WIFEXITED(wait_status)) << "the open never ended";
  EXPECT_EQ(result.status, ZEV_CORRUPT_FILE);
  EXPECT_STREQ(result.message, "ZEV error! Corrupt file '/dev/zero' at line 1 [entries] !\n");
  EXPECT_LT(result.elapsed_ms, 2000);
  EXPECT_LT(result.grown_kib, 4096) << "the heap grew while reading";
}

} // namespace

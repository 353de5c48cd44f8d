// Save failures past the point where the new file exists: the new file goes,
// the old store file stays byte for byte, the store in memory is kept, and a
// second save once the fault is gone succeeds.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fault_support.h"
#include "support/session.h"

namespace {

namespace fs = std::filesystem;
using fault::Call;

std::set<std::string> names_in(const fs::path &directory) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Where a save can be: replacing a store file or making a new one, with the
// new file nameless until it is linked in or, on a file system that refuses
// that, a named temporary file.
enum Situation : unsigned {
  NAMELESS_REPLACE = 1,
  NAMED_REPLACE = 2,
  NAMELESS_NEW = 4,
  NAMED_NEW = 8,
  EVERYWHERE = 15,
};

struct SaveFault {
  const char *label;
  Call call;
  int error;
  const char *message; // the error line, with %s for the file name
  const char *error_text;
  unsigned where;         // the situations that make the call
  bool also_after_rename; // also made once the new store is in place, where a
                          // failure leaves it saved, perhaps not durably
};

constexpr char OPEN_FAILED[] = "Could not open file '%s' for writing!";
constexpr char WRITE_FAILED[] = "Could not write file '%s'!";

std::string expected_line(const char *format, const std::string &file) {
  std::string line = format;
  line.replace(line.find("%s"), 2, file);
  return "ZEV error! " + line + "\n";
}

// The store file opens with good.zev's password and holds `held`.
void expect_file_holds(const std::string &file, const std::vector<Entry> &held) {
  zev_data *store = nullptr;
  ASSERT_EQ(zev_open(file.c_str(), ZEV_FIXTURE_PASSWORD, &store), ZEV_OK);
  EXPECT_EQ(entries(store), held);
  zev_free(store);
}

// Fails each call of `c.call` in one save of `store` to `file` in turn. A
// failed save leaves the store as it was, the file byte for byte and nothing
// else in the directory; a save that succeeds despite its fault wrote the
// store. A new store file exists once a save succeeded. Returns how many faulted saves failed and
// how many succeeded.
std::pair<int, int> expect_each_failure_keeps_everything(const SaveFault &c, zev_data *store,
                                                         const std::string &file,
                                                         const ScratchDir &scratch) {
  const std::vector<Entry> held = entries(store);
  const std::set<std::string> names = {"store.zev"};
  std::set<std::string> names_before;
  std::string before;
  int failed = 0, saved = 0;
  const Sweep swept = sweep(
      c.call, c.error,
      [&] {
        names_before = names_in(scratch.path());
        before = names_before.count("store.zev") != 0 ? read_file(file) : "";
        return zev_save(store);
      },
      [&](const FaultRun &run) {
        EXPECT_EQ(entries(store), held);
        EXPECT_EQ(fault::open_streams(), 0);
        if (run.status == ZEV_OK) {
          ++saved;
          EXPECT_EQ(names_in(scratch.path()), names);
          EXPECT_EQ(run.output.out, "");
          EXPECT_EQ(run.output.err, "");
          return;
        }
        ++failed;
        EXPECT_EQ(run.status, ZEV_CANNOT_WRITE);
        EXPECT_EQ(run.output.out, expected_line(c.message, file));
        EXPECT_EQ(run.output.err, file + ": " + c.error_text + "\n");
        EXPECT_EQ(names_in(scratch.path()), names_before) << "a file left behind";
        if (!before.empty()) {
          EXPECT_EQ(read_file(file), before);
        }
      });
  EXPECT_EQ(swept.clean.status, ZEV_OK) << "the save without a fault";
  EXPECT_EQ(names_in(scratch.path()), names);
  return {failed, saved};
}

TEST_F(FaultTest, SaveFailureAfterTheNewFileWasMade) {
  const SaveFault cases[] = {
      {"fsync", Call::fsync, EIO, WRITE_FAILED, "Input/output error", EVERYWHERE, true},
      {"close of the new file", Call::fclose, EIO, WRITE_FAILED, "Input/output error", EVERYWHERE,
       false},
      {"nameless file not linked in", Call::linkat, EDQUOT, WRITE_FAILED, "Disk quota exceeded",
       NAMELESS_REPLACE | NAMELESS_NEW, false},
      {"rename refused", Call::renameat, EPERM, WRITE_FAILED, "Operation not permitted",
       NAMELESS_REPLACE | NAMED_REPLACE | NAMED_NEW, false},
  };
  struct Where {
    const char *label;
    Situation situation;
    bool nameless;
    bool existing;
  };
  constexpr Where SITUATIONS[] = {
      {"replacing, nameless", NAMELESS_REPLACE, true, true},
      {"replacing, named temporary", NAMED_REPLACE, false, true},
      {"new, nameless", NAMELESS_NEW, true, false},
      {"new, named temporary", NAMED_NEW, false, false},
  };
  const std::string original = read_file(fixture("good.zev"));
  for (const Where &where : SITUATIONS) {
    for (const SaveFault &c : cases) {
      if ((c.where & where.situation) == 0) {
        continue;
      }
      SCOPED_TRACE(std::string(c.label) + ", " + where.label);
      fault::reset();
      ScratchDir scratch;
      const std::string file = (scratch / "store.zev").string();
      zev_data *store = nullptr;
      // A store made by init replaces what is there: a store read by open
      // would refuse the second of two saves that both succeeded.
      if (where.existing) {
        write_file(file, original);
      }
      ASSERT_EQ(zev_init(file.c_str(), ZEV_FIXTURE_PASSWORD, &store), ZEV_OK);
      ASSERT_EQ(zev_add(store, "dave", "Dav3Word"), ZEV_OK);
      const std::vector<Entry> held = entries(store);

      fault::refuse_nameless_files(!where.nameless);
      const auto [failed, saved] = expect_each_failure_keeps_everything(c, store, file, scratch);
      EXPECT_GE(failed, 1) << "no fault failed the save";
      EXPECT_EQ(saved > 0, c.also_after_rename);
      fault::reset();
      zev_free(store);
      expect_file_holds(file, held);
      EXPECT_FALSE(leaks_found());
    }
  }
}

// A write that fails on its way to the new file, not only a flush: a store
// larger than the stream's buffer meets a file size limit mid-way.
TEST_F(FaultTest, SaveFailureWhileWritingTheNewFile) {
  std::string original = read_file(fixture("good.zev"));
  for (int i = 0; i < 200; i++) {
    original += "user" + std::to_string(i) + ":0a0b0c0d:0123456789abcdef0123456789abcdef\n";
  }
  ScratchDir scratch;
  const std::string file = (scratch / "store.zev").string();
  write_file(file, original);
  zev_data *store = nullptr;
  ASSERT_EQ(zev_open(file.c_str(), ZEV_FIXTURE_PASSWORD, &store), ZEV_OK);
  ASSERT_EQ(zev_delete(store, "carol"), ZEV_OK);
  const std::vector<Entry> held = entries(store);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 1024;
  void (*const saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int status = -1;
  const Output output = capture([&] { status = zev_save(store); });
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);

  EXPECT_EQ(status, ZEV_CANNOT_WRITE);
  EXPECT_EQ(output.out, expected_line(WRITE_FAILED, file));
  EXPECT_EQ(output.err, file + ": File too large\n");
  EXPECT_EQ(read_file(file), original);
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"store.zev"});
  EXPECT_EQ(entries(store), held);
  ASSERT_EQ(zev_save(store), ZEV_OK) << "second save";
  zev_free(store);
  expect_file_holds(file, held);
  EXPECT_FALSE(leaks_found());
}

// A target that is not a regular file is written in place, and there too a
// failed close is a failed save.
TEST_F(FaultTest, SaveInPlaceFailsOnItsClose) {
  ScratchDir scratch;
  const std::string pipe = (scratch / "pipe.zev").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  zev_data *store = nullptr;
  ASSERT_EQ(zev_init(pipe.c_str(), ZEV_FIXTURE_PASSWORD, &store), ZEV_OK);
  const std::vector<Entry> held = entries(store);

  fault::reset();
  fault::fail_call(Call::fclose, 1, EIO);
  int status = -1;
  const Output output = capture([&] { status = zev_save(store); });
  EXPECT_EQ(fault::calls(Call::fclose), 1);
  EXPECT_EQ(status, ZEV_CANNOT_WRITE);
  EXPECT_EQ(output.out, expected_line(WRITE_FAILED, pipe));
  EXPECT_EQ(output.err, pipe + ": Input/output error\n");
  EXPECT_EQ(entries(store), held);
  EXPECT_EQ(fault::open_streams(), 0);
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"pipe.zev"});
  struct stat st {};
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  close(reader);
  zev_free(store);
  EXPECT_FALSE(leaks_found());
}

// A store file that exists but may not be written is refused, though the
// directory would let a new file be renamed over it. Root may write anything,
// so the save runs in a child that has given up root.
TEST_F(FaultTest, SaveRefusesAStoreFileThatMayNotBeWritten) {
  ScratchDir scratch;
  const ScratchDir io;
  const std::string file = (scratch / "store.zev").string();
  const std::string original = read_file(fixture("good.zev"));
  write_file(file, original);
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(scratch.path(), fs::perms::all);
  zev_data *store = nullptr;
  ASSERT_EQ(zev_open(file.c_str(), ZEV_FIXTURE_PASSWORD, &store), ZEV_OK);
  const std::string out = (io / "out").string();
  const std::string err = (io / "err").string();

  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) {
      _exit(100);
    }
    constexpr uid_t NOBODY = 65534;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
      _exit(101);
    }
    const int status = zev_save(store);
    fflush(stdout);
    fflush(stderr);
    _exit(status);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), ZEV_CANNOT_WRITE);
  EXPECT_EQ(read_file(out), expected_line(OPEN_FAILED, file));
  EXPECT_EQ(read_file(err), file + ": Permission denied\n");
  EXPECT_EQ(read_file(file), original);
  EXPECT_EQ(names_in(scratch.path()), std::set<std::string>{"store.zev"});
  zev_free(store);
  EXPECT_FALSE(leaks_found());
}

} // namespace

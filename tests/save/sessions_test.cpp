// Saves of the real `zev` program where one call of the library cannot show
// them: two sessions over one store file, the second acting while the first
// is between two commands or inside its save; sessions short of descriptors,
// under a file-size limit, without /proc or over a bind-mounted file; and
// saves by named temporary files, which a preloaded shim forces by refusing
// nameless ones (save_shim.cpp).
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/files.h"
#include "support/session.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string ADMIN_PASSWORD = ZEV_FIXTURE_PASSWORD; // every fixture's

std::string changed_since_opened(const std::string &file) {
  return "ZEV error! File '" + file +
         "' changed since it was opened!\n"
         "<< 'save' -- failure (error code 13) !\n";
}

std::string could_not_write(const std::string &file) {
  return "ZEV error! Could not write file '" + file +
         "'!\n"
         "<< 'save' -- failure (error code 13) !\n";
}

std::string could_not_open(const std::string &file) {
  return "ZEV error! Could not open file '" + file +
         "' for writing!\n"
         "<< 'save' -- failure (error code 13) !\n";
}

const std::string SAVED = "<< 'save' -- success.\n";

// The user names of a store file, in order.
std::vector<std::string> users_in(const fs::path &file) {
  std::vector<std::string> users;
  for (const std::string &line : split_lines(read_file(file), LineFeeds::dropped)) {
    users.push_back(line.substr(0, line.find(':')));
  }
  return users;
}

// The user names of the last `list` in a session's output.
std::vector<std::string> last_listing(const std::string &out) {
  std::vector<std::string> users;
  bool listing = false;
  for (const std::string &line : split_lines(out, LineFeeds::dropped)) {
    if (line.starts_with("In memory-contents for '")) {
      listing = true;
      users.clear();
    } else if (listing && line.find(':') != std::string::npos) {
      users.push_back(line.substr(0, line.find(':')));
    } else {
      listing = false;
    }
  }
  return users;
}

std::set<std::string> names_in(const fs::path &dir) {
  std::set<std::string> names;
  for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// --- A session the test drives ------------------------------------------------

// How the shim is set for a session: not at all, or refusing nameless files,
// holding the session's first naming call, or both.
struct Shim {
  bool refuse_nameless = false;
  bool hold = false;
};

// A `zev` session whose standard input is a pipe that the test writes, line
// by line, so that another session can run while this one waits between two
// commands; its output goes to files.
class Session {
public:
  Session(const fs::path &cwd, const fs::path &io, Shim shim,
          std::function<void()> in_child = nullptr)
      : io_(io) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    const std::string out = (io / "out").string(), err = (io / "err").string();
    const std::string log = (io / "shim.log").string(), hold = (io / "hold").string();
    // LD_PRELOAD splits its list at blanks, with no escape: the shim goes by
    // its bare name, found through the library path.
    const fs::path shim_path(ZEV_SAVE_SHIM);
    const std::string shim_dir = shim_path.parent_path().string();
    const std::string shim_name = shim_path.filename().string();
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out_fd < 0 || err_fd < 0 || dup2(in[0], 0) < 0 || dup2(out_fd, 1) < 0 ||
          dup2(err_fd, 2) < 0 || close(out_fd) != 0 || close(err_fd) != 0 ||
          chdir(cwd.c_str()) != 0) {
        _exit(127);
      }
      if (shim.refuse_nameless || shim.hold) {
        setenv("LD_LIBRARY_PATH", shim_dir.c_str(), 1);
        setenv("LD_PRELOAD", shim_name.c_str(), 1);
        setenv("ZEV_SHIM_LOG", log.c_str(), 1);
      }
      if (shim.refuse_nameless) {
        setenv("ZEV_SHIM_NO_TMPFILE", "1", 1);
      }
      if (shim.hold) {
        setenv("ZEV_SHIM_HOLD", hold.c_str(), 1);
      }
      if (in_child) {
        in_child();
      }
      alarm(60); // a hang fails its case
      execl(ZEV_BINARY, "zev", static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    in_ = in[1];
  }
  ~Session() {
    if (in_ >= 0) {
      close(in_);
    }
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  pid_t pid() const { return pid_; }

  void send(std::string_view text) {
    ASSERT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The system call the session is blocked in, and its first argument: the
  // first two fields of /proc/PID/syscall, which shows them only while the
  // process sleeps ("running" otherwise).
  std::pair<long, std::string> blocked_in() const {
    const std::string text = read_file("/proc/" + std::to_string(pid_) + "/syscall");
    const size_t blank = text.find(' ');
    if (blank == std::string::npos || text.starts_with("running")) {
      return {-1, ""};
    }
    return {std::stol(text.substr(0, blank)),
            text.substr(blank + 1, text.find(' ', blank + 1) - blank - 1)};
  }

  // True once the session sleeps in a read of its standard input with
  // nothing left in the pipe: it has answered every line it was sent.
  bool waiting_for_input() const {
    int unread = -1;
    const auto [call, first] = blocked_in();
    return call == SYS_read && first == "0x0" && ioctl(in_, FIONREAD, &unread) == 0 && unread == 0;
  }

  // Ends the input and waits for the session to end.
  SessionResult finish() {
    close(in_);
    in_ = -1;
    SessionResult result;
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    }
    finished_ = true;
    result.out = read_file(io_ / "out");
    result.err = read_file(io_ / "err");
    return result;
  }

  // What the shim noted for this session.
  std::string shim_log() const { return read_file(io_ / "shim.log"); }
  // The call at which the shim holds the session, once it does.
  std::string held_at() const {
    return fs::exists(io_ / "hold.held") ? read_file(io_ / "hold.held") : "";
  }
  void release() { write_file(io_ / "hold.go", ""); }

private:
  fs::path io_;
  pid_t pid_ = -1;
  int in_ = -1;
  bool finished_ = false;
};

// Waits up to half a minute for `condition`; false (and a failure) if it
// never came.
template <typename Condition> bool wait_for(Condition condition, const std::string &what) {
  for (int i = 0; i < 30000; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "waited in vain for " << what;
  return false;
}

// One whole session, with the shim as given.
SessionResult run_session(std::string_view script, const fs::path &cwd, Shim shim = {},
                          std::function<void()> in_child = nullptr) {
  const ScratchDir io;
  Session session(cwd, io.path(), shim, std::move(in_child));
  session.send(script);
  return session.finish();
}

// Both ways a save makes its new file: nameless, or (the shim refusing that)
// a named temporary file.
struct Temporaries {
  const char *label;
  bool refuse_nameless;
};
constexpr Temporaries TEMPORARIES[] = {{"nameless", false}, {"named temporary", true}};

// --- Two sessions ---------------------------------------------------------------

const std::vector<std::string> GOOD_USERS = {"admin", "guest", "carol"};

// Session A opens the store and adds a user; then something else happens to
// the file; then A saves. Whatever happened, A's save must not undo it: it
// fails with 13, A keeps its store in memory, and the file stays as the other
// writer left it. With nothing in between, A's save succeeds.
TEST(TwoSessions, AStoreIsNotSavedOverAFileChangedSinceItWasOpened) {
  struct Between {
    const char *label;
    std::string other_session; // run whole while A waits; empty: none
    void (*other_change)(const fs::path &dir);
    std::vector<std::string> file_users; // empty: no file at all
  };
  const Between cases[] = {
      {"nothing", "", nullptr, {"admin", "guest", "carol", "alfa"}},
      {"another session added a user and saved",
       script({"open store.zev " ZEV_FIXTURE_PASSWORD, "add bravo Br4voWord", "save", "quit"}),
       nullptr,
       {"admin", "guest", "carol", "bravo"}},
      {"another session saved a store made by init",
       script({"init store.zev " ZEV_FIXTURE_PASSWORD, "add bravo Br4voWord", "save", "quit"}),
       nullptr,
       {"admin", "bravo"}},
      {"another session deleted a user: the file shrank",
       script({"open store.zev " ZEV_FIXTURE_PASSWORD, "delete carol", "save", "quit"}),
       nullptr,
       {"admin", "guest"}},
      {"a copy of the same bytes took its place", "",
       [](const fs::path &dir) {
         fs::copy_file(dir / "store.zev", dir / "copy.zev");
         fs::rename(dir / "copy.zev", dir / "store.zev");
       },
       GOOD_USERS},
      {"the file was removed", "", [](const fs::path &dir) { fs::remove(dir / "store.zev"); }, {}},
  };
  for (const Temporaries &temporaries : TEMPORARIES) {
    for (const Between &c : cases) {
      const std::string label = std::string(c.label) + ", " + temporaries.label;
      const ScratchDir dir;
      const ScratchDir io;
      fs::copy_file(fixture("good.zev"), dir / "store.zev");
      const Shim shim{temporaries.refuse_nameless, false};
      Session a(dir.path(), io.path(), shim);
      a.send(script({"open store.zev " ZEV_FIXTURE_PASSWORD, "add alfa Alf4Word"}));
      ASSERT_TRUE(wait_for([&] { return a.waiting_for_input(); }, "session A's open"));

      if (!c.other_session.empty()) {
        const SessionResult b = run_session(c.other_session, dir.path(), shim);
        ASSERT_NE(b.out.find(SAVED), std::string::npos) << label << "\n" << b.out;
      }
      if (c.other_change != nullptr) {
        c.other_change(dir.path());
      }
      const std::string file_before =
          fs::exists(dir / "store.zev") ? read_file(dir / "store.zev") : "";

      a.send(script({"save", "list", "clear", "quit"}));
      const SessionResult result = a.finish();
      EXPECT_EQ(result.exit_code, 0) << label;
      EXPECT_EQ(result.err, "") << label;
      if (c.other_session.empty() && c.other_change == nullptr) {
        EXPECT_NE(result.out.find(SAVED), std::string::npos) << label << "\n" << result.out;
      } else {
        const std::vector<std::string> a_users = {"admin", "guest", "carol", "alfa"};
        EXPECT_EQ(last_listing(result.out), a_users) << label << ": the store in memory";
        EXPECT_NE(result.out.find(changed_since_opened("store.zev")), std::string::npos)
            << label << "\n"
            << result.out;
        if (c.file_users.empty()) {
          EXPECT_FALSE(fs::exists(dir / "store.zev")) << label << ": the file was made again";
        } else {
          EXPECT_EQ(read_file(dir / "store.zev"), file_before) << label;
        }
      }
      if (!c.file_users.empty()) {
        EXPECT_EQ(users_in(dir / "store.zev"), c.file_users) << label;
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"store.zev"}) << label;
      } else {
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{}) << label;
      }
    }
  }
}

// True once `session` sleeps between its tries for a lock (or, were there
// none to wait for, has saved already, which the checks after see).
bool waits_for_the_lock(Session &session) {
  const long call = session.blocked_in().first;
  return call == SYS_clock_nanosleep || call == SYS_nanosleep || session.waiting_for_input();
}

// Two sessions open the store and add a user each; A's save is held by the
// shim right before it names its new file, holding the old file's lock; B
// saves meanwhile. B must wait for the lock, then see that the file is no
// longer the one it read: it fails, and A's user is in the file. (Without the
// lock B would find the old file still in place, rename its own over it, and
// A's rename would then drop B's user though both saves succeeded.)
TEST(TwoSessions, ASaveUnderWayMakesTheOtherWaitAndThenFail) {
  for (const Temporaries &temporaries : TEMPORARIES) {
    const std::string label = temporaries.label;
    const ScratchDir dir;
    const ScratchDir io_a;
    const ScratchDir io_b;
    fs::copy_file(fixture("good.zev"), dir / "store.zev");
    Session a(dir.path(), io_a.path(), {temporaries.refuse_nameless, true});
    Session b(dir.path(), io_b.path(), {temporaries.refuse_nameless, false});
    a.send(script({"open store.zev " ZEV_FIXTURE_PASSWORD, "add alfa Alf4Word"}));
    b.send(script({"open store.zev " ZEV_FIXTURE_PASSWORD, "add bravo Br4voWord"}));
    ASSERT_TRUE(wait_for([&] { return a.waiting_for_input() && b.waiting_for_input(); },
                         "both sessions' open"));

    a.send("save\n");
    ASSERT_TRUE(wait_for([&] { return !a.held_at().empty(); }, "A's save to be held"));
    EXPECT_EQ(a.held_at(), temporaries.refuse_nameless ? "renameat" : "linkat") << label;
    b.send("save\n");
    ASSERT_TRUE(wait_for([&] { return waits_for_the_lock(b); }, "B to wait for the lock"));
    a.release();

    b.send(script({"list", "clear", "quit"}));
    a.send(script({"quit"}));
    const SessionResult result_a = a.finish();
    const SessionResult result_b = b.finish();
    EXPECT_NE(result_a.out.find(SAVED), std::string::npos) << label << "\n" << result_a.out;
    EXPECT_NE(result_b.out.find(changed_since_opened("store.zev")), std::string::npos)
        << label << "\n"
        << result_b.out;
    EXPECT_EQ(last_listing(result_b.out),
              (std::vector<std::string>{"admin", "guest", "carol", "bravo"}))
        << label;
    EXPECT_EQ(result_a.err + result_b.err, "") << label;
    EXPECT_EQ(users_in(dir / "store.zev"),
              (std::vector<std::string>{"admin", "guest", "carol", "alfa"}))
        << label;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"store.zev"}) << label;
  }
}

// Two sessions make a store of one new name. A's save is held right before it
// names its new file; B saves the same name meanwhile. A must not replace
// B's file: its save fails with "File exists", A keeps its store, and B's
// store is the file.
TEST(TwoSessions, TheSecondToNameANewFileFailsWithFileExists) {
  for (const Temporaries &temporaries : TEMPORARIES) {
    const std::string label = temporaries.label;
    const ScratchDir dir;
    const ScratchDir io;
    Session a(dir.path(), io.path(), {temporaries.refuse_nameless, true});
    a.send(script({"init new.zev " ZEV_FIXTURE_PASSWORD, "add alfa Alf4Word", "save"}));
    ASSERT_TRUE(wait_for([&] { return !a.held_at().empty(); }, "A's save to be held"));
    EXPECT_EQ(a.held_at(), temporaries.refuse_nameless ? "renameat2" : "linkat") << label;
    // Until it is named, the new file is nowhere to be seen, or it is the
    // one temporary file.
    const std::set<std::string> meanwhile = names_in(dir.path());
    if (temporaries.refuse_nameless) {
      EXPECT_TRUE(meanwhile.size() == 1 && meanwhile.begin()->starts_with(".zevsave-")) << label;
    } else {
      EXPECT_EQ(meanwhile, std::set<std::string>{}) << label;
    }

    const SessionResult b = run_session(
        script({"init new.zev " ZEV_FIXTURE_PASSWORD, "add bravo Br4voWord", "save", "quit"}),
        dir.path(), {temporaries.refuse_nameless, false});
    EXPECT_NE(b.out.find(SAVED), std::string::npos) << label << "\n" << b.out;
    const std::string b_file = read_file(dir / "new.zev");

    a.release();
    a.send(script({"list", "clear", "quit"}));
    const SessionResult result = a.finish();
    EXPECT_NE(result.out.find(could_not_write("new.zev")), std::string::npos) << label << "\n"
                                                                              << result.out;
    EXPECT_EQ(result.err, "new.zev: File exists\n") << label;
    EXPECT_EQ(last_listing(result.out), (std::vector<std::string>{"admin", "alfa"})) << label;
    EXPECT_EQ(read_file(dir / "new.zev"), b_file) << label;
    EXPECT_EQ(users_in(dir / "new.zev"), (std::vector<std::string>{"admin", "bravo"})) << label;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"new.zev"}) << label;
  }
}

// Two sessions make a store by init over one existing file. A's save is held
// right before it names its new file, holding the old file's lock; B saves
// meanwhile and waits for the lock. Once A's file is in place, B finds
// another file at the name than the one it opened: a store made by init
// replaces whatever is there, so B replaces A's file in its turn, with the
// access of that file. Both succeed, and B's store is the file.
TEST(TwoSessions, StoresMadeByInitReplaceEachOtherInTurn) {
  for (const Temporaries &temporaries : TEMPORARIES) {
    const std::string label = temporaries.label;
    const ScratchDir dir;
    const ScratchDir io_a;
    const ScratchDir io_b;
    fs::copy_file(fixture("good.zev"), dir / "store.zev");
    fs::permissions(dir / "store.zev", static_cast<fs::perms>(0640));
    Session a(dir.path(), io_a.path(), {temporaries.refuse_nameless, true});
    Session b(dir.path(), io_b.path(), {temporaries.refuse_nameless, false});
    a.send(script({"init store.zev " ZEV_FIXTURE_PASSWORD, "add alfa Alf4Word", "save"}));
    ASSERT_TRUE(wait_for([&] { return !a.held_at().empty(); }, "A's save to be held"));
    b.send(script({"init store.zev " ZEV_FIXTURE_PASSWORD, "add bravo Br4voWord", "save"}));
    ASSERT_TRUE(wait_for([&] { return waits_for_the_lock(b); }, "B to wait for the lock"));
    a.release();
    a.send(script({"quit"}));
    b.send(script({"quit"}));
    const SessionResult result_a = a.finish();
    const SessionResult result_b = b.finish();
    EXPECT_NE(result_a.out.find(SAVED), std::string::npos) << label << "\n" << result_a.out;
    EXPECT_NE(result_b.out.find(SAVED), std::string::npos) << label << "\n" << result_b.out;
    EXPECT_EQ(result_a.err + result_b.err, "") << label;
    EXPECT_EQ(users_in(dir / "store.zev"), (std::vector<std::string>{"admin", "bravo"})) << label;
    EXPECT_EQ(fs::status(dir / "store.zev").permissions(), static_cast<fs::perms>(0640)) << label;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"store.zev"}) << label;
  }
}

// --- Named temporary files ------------------------------------------------------

// good.zev and forty users more: larger than the file-size limit of the
// cases below, so that a save that wrote it in place would be cut short.
std::string large_store() {
  std::string text = read_file(fixture("good.zev"));
  for (int i = 0; i < 40; i++) {
    char line[64];
    snprintf(line, sizeof line, "user%c%c:0a0b0c%02x:0123456789abcdef0123456789abcd%02x\n",
             'a' + i / 26, 'a' + i % 26, i, i);
    text += line;
  }
  return text;
}

// A limit of 1 KiB on the files the session writes. The transcript is such a
// file too, so the scripts below stay short of it.
void limit_file_size() {
  signal(SIGXFSZ, SIG_DFL);
  const rlimit limit = {1024, 1024};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// With nameless files refused, every save goes through a named temporary file
// .zevsave-*, which is gone afterwards, whether the save succeeded or failed.
TEST(NamedTemporaries, NoSaveLeavesOne) {
  struct Case {
    const char *label;
    std::string script;
    const char *file; // the file the save writes
    std::vector<std::string> file_users;
    std::string answer;
    std::string err;
    void (*in_child)() = nullptr;
  };
  const std::vector<std::string> large_users = [] {
    const ScratchDir dir;
    write_file(dir / "big.zev", large_store());
    return users_in(dir / "big.zev");
  }();
  const Case cases[] = {
      {"a new store",
       script({"init new.zev " ZEV_FIXTURE_PASSWORD, "add alfa Alf4Word", "save"}),
       "new.zev",
       {"admin", "alfa"},
       SAVED,
       ""},
      {"a store replaced",
       script({"open good.zev " ZEV_FIXTURE_PASSWORD, "add alfa Alf4Word", "save"}),
       "good.zev",
       {"admin", "guest", "carol", "alfa"},
       SAVED,
       ""},
      {"a store replaced through a link",
       script({"open link.zev " ZEV_FIXTURE_PASSWORD, "delete guest", "save"}),
       "good.zev",
       {"admin", "carol"},
       SAVED,
       ""},
      {"a store made by init over a file",
       script({"init good.zev " ZEV_FIXTURE_PASSWORD, "save"}),
       "good.zev",
       {"admin"},
       SAVED,
       ""},
      {"a save cut short by the file-size limit",
       script({"open big.zev " ZEV_FIXTURE_PASSWORD, "add alfa Alf4Word", "save", "clear"}),
       "big.zev", large_users, could_not_write("big.zev"), "big.zev: File too large\n",
       limit_file_size},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    const ScratchDir io;
    fs::copy_file(fixture("good.zev"), dir / "good.zev");
    write_file(dir / "big.zev", large_store());
    fs::create_symlink("good.zev", dir / "link.zev");
    std::set<std::string> names = names_in(dir.path());
    names.insert(c.file);
    Session session(dir.path(), io.path(), {true, false}, c.in_child);
    session.send(c.script);
    const SessionResult result = session.finish();
    EXPECT_NE(result.out.find(c.answer), std::string::npos) << c.label << "\n" << result.out;
    EXPECT_EQ(result.err, c.err) << c.label;
    EXPECT_EQ(users_in(dir / c.file), c.file_users) << c.label;
    EXPECT_EQ(names_in(dir.path()), names) << c.label << ": a file left behind";
    EXPECT_NE(session.shim_log().find("refused O_TMPFILE"), std::string::npos)
        << c.label << ": the named temporary file was never tried";
  }
}

// --- Limits and mounts ----------------------------------------------------------

// `left` descriptors above the standard three, and the file-size limit.
void limit_descriptors(int left) {
  close_range(3, ~0U, 0);
  const rlimit limit = {static_cast<rlim_t>(3 + left), static_cast<rlim_t>(3 + left)};
  setrlimit(RLIMIT_NOFILE, &limit);
  limit_file_size();
}

// A mount namespace of the session's own, so that what the case mounts there
// goes with it. Without one the session cannot run its case: status 77.
void own_mounts() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    _exit(77);
  }
}

// The kernel's names of the session's descriptors gone: an empty file
// system over /proc/PID/fd, which is the session's own since exec keeps the
// process. (The sanitizers' runtime still reads the rest of /proc: its
// options, its maps and its threads. The file layer's own tests take /proc
// away whole.)
void without_descriptor_names() {
  own_mounts();
  const std::string fds = "/proc/" + std::to_string(getpid()) + "/fd";
  if (mount("none", fds.c_str(), "tmpfs", 0, nullptr) != 0 ||
      access("/proc/self/fd/0", F_OK) == 0) {
    _exit(77);
  }
}

void store_bind_mounted() {
  own_mounts();
  if (mount("store.zev", "store.zev", nullptr, MS_BIND, nullptr) != 0) {
    _exit(77);
  }
}

struct LimitCase {
  const char *label;
  std::function<void()> in_child;
  std::string name; // what the session opens and saves
  std::string answer;
  std::string err;
};

// Where the file cannot be replaced by a rename, the save fails with 13 and
// nothing of what is there changes: the store file and its other hard link
// byte for byte, the links, and no file besides. (A save that fell back to
// writing the file in place would cut it at the file-size limit.)
void expect_failed_saves_keep_everything(const std::vector<LimitCase> &cases) {
  const std::string store = large_store();
  for (const LimitCase &c : cases) {
    const ScratchDir dir;
    write_file(dir / "store.zev", store);
    fs::create_hard_link(dir / "store.zev", dir / "other.zev");
    fs::create_symlink("store.zev", dir / "link.zev");
    fs::create_directory(dir / "sub");
    fs::create_symlink("sub/new.zev", dir / "dangling.zev");
    const std::set<std::string> names = names_in(dir.path());
    const std::string open_or_init = c.name == "dangling.zev" ? "init " : "open ";
    const SessionResult result = run_session(script({open_or_init + c.name + " " + ADMIN_PASSWORD,
                                                     "add alfa Alf4Word", "save", "clear", "quit"}),
                                             dir.path(), {}, c.in_child);
    if (result.exit_code == 77) {
      GTEST_SKIP() << c.label << ": no mount namespace of its own here";
    }
    EXPECT_EQ(result.exit_code, 0) << c.label << "\n" << result.err;
    EXPECT_NE(result.out.find(c.answer), std::string::npos) << c.label << "\n" << result.out;
    EXPECT_NE(result.out.find("<< 'quit' -- success."), std::string::npos) << c.label;
    EXPECT_EQ(result.err, c.err) << c.label;
    EXPECT_EQ(read_file(dir / "store.zev"), store) << c.label;
    EXPECT_EQ(read_file(dir / "other.zev"), store) << c.label;
    EXPECT_TRUE(fs::equivalent(dir / "store.zev", dir / "other.zev")) << c.label;
    EXPECT_EQ(names_in(dir.path()), names) << c.label << ": a file left or gone";
    EXPECT_TRUE(fs::is_empty(dir / "sub")) << c.label << ": a file made through the link";
  }
}

TEST(SaveLimits, NoDescriptorForTheDirectoryOrTheNewFile) {
  expect_failed_saves_keep_everything({
      {"one descriptor left: the new file cannot be made", [] { limit_descriptors(1); },
       "store.zev", could_not_open("store.zev"), "store.zev: Too many open files\n"},
      {"one descriptor left, through a link", [] { limit_descriptors(1); }, "link.zev",
       could_not_open("link.zev"), "link.zev: Too many open files\n"},
      {"two descriptors left: no stream for the new file", [] { limit_descriptors(2); },
       "store.zev", could_not_open("store.zev"), "store.zev: Too many open files\n"},
      {"two descriptors left, a dangling link", [] { limit_descriptors(2); }, "dangling.zev",
       could_not_open("dangling.zev"), "dangling.zev: Too many open files\n"},
      {"one descriptor left, a dangling link", [] { limit_descriptors(1); }, "dangling.zev",
       could_not_open("dangling.zev"), "dangling.zev: Too many open files\n"},
      {"descriptors enough: the file-size limit", limit_file_size, "store.zev",
       could_not_write("store.zev"), "store.zev: File too large\n"},
  });
}

TEST(SaveLimits, NoDescriptorNamesOrABindMount) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a mount namespace of one's own needs root";
  }
  expect_failed_saves_keep_everything({
      {"a bind-mounted file: the rename is refused", store_bind_mounted, "store.zev",
       could_not_write("store.zev"), "store.zev: Device or resource busy\n"},
  });
}

// Without /proc/self/fd a store is still saved, by its own name and through
// a link, which the save follows itself.
TEST(SaveLimits, WithoutDescriptorNamesAStoreByItsOwnNameIsSaved) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a mount namespace of one's own needs root";
  }
  const ScratchDir dir;
  fs::copy_file(fixture("good.zev"), dir / "store.zev");
  fs::create_symlink("store.zev", dir / "link.zev");
  const SessionResult result =
      run_session(script({"open store.zev " ZEV_FIXTURE_PASSWORD, "add alfa Alf4Word", "save",
                          "open link.zev " ZEV_FIXTURE_PASSWORD, "add bravo Br4voWord", "save",
                          "init new.zev " ZEV_FIXTURE_PASSWORD, "save", "quit"}),
                  dir.path(), {}, without_descriptor_names);
  if (result.exit_code == 77) {
    GTEST_SKIP() << "no mount namespace of its own here";
  }
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(users_in(dir / "store.zev"),
            (std::vector<std::string>{"admin", "guest", "carol", "alfa", "bravo"}));
  EXPECT_EQ(users_in(dir / "new.zev"), std::vector<std::string>{"admin"});
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"link.zev", "new.zev", "store.zev"}));
}

} // namespace

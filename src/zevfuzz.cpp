#include "zevfuzz.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands.h"

namespace {

struct zev_fixture {
  const char *name;
  const unsigned char *contents;
  size_t size;
};

#include "zev_fixtures.inc"

constexpr const char *INPUT_FAILURE = "Unable to create / setup temporary file: ";
constexpr const char *DIRECTORY_FAILURE = "Unable to set up the input's working directory: ";

// Writes "<msg>: <reason>" and traps, as crash() does with the system error.
[[noreturn]] void crash_because(const char *msg, const char *reason) { // no-input: system
  fprintf(stderr, "%s: %s\n", msg, reason);
  __builtin_trap();
}

// Where the workspace lives, and with it each input's temporary file and the
// sessions' saves. A memory file system makes all of them cheaper than the
// disk behind /tmp (bench/throughput_bench.cpp times both); /tmp serves where
// there is none. The benchmarks compile this unit with ZEV_TEMPORARY_DIRECTORY
// set, to time one directory.
const char *temporary_directory() {
#ifdef ZEV_TEMPORARY_DIRECTORY
  return ZEV_TEMPORARY_DIRECTORY;
#else
  return access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
#endif
}

// --- The private working directory -------------------------------------------
//
// Every input runs in the bottom directory of a chain base/d/d/.../d that
// belongs to this process. The chain is deeper than any name that fits on a
// command line can climb with "../", so a relative name always lands inside
// it and never in the directory the runner started the fuzzer in.
//
// Making a fresh directory with every fixture for each input would cost more
// than the session itself, so the chain is made once and put back as it was
// after each input instead. Every directory of the chain has its modification
// time set to SENTINEL, a time that no write can give it: one stat tells
// whether an input changed a directory, and only then is it read and mended.
// A fixture is a regular file, and the only way a save changes one is to
// rename a new file over it, which changes the directory; a fixture whose
// inode differs from the one made is therefore made again.

// A command line holds at most 255 characters, so a name climbs at most 85
// levels with "../"; the chain is one deeper than that.
constexpr int CHAIN_DEPTH = 86;
constexpr const char *CHAIN_LINK = "d";
constexpr timespec SENTINEL = {1, 1};
constexpr std::string_view WORKSPACE_PREFIX = "zevfuzz-dir-";

// Every "../" of a name climbs one level at most, so the number of ".." in the
// whole input bounds how far up any of its names reaches.
int count_parent_steps(const uint8_t *data, size_t size) {
  int steps = 0;
  const auto *end = data + size;
  for (const auto *at = data; steps < CHAIN_DEPTH && end - at >= 2;) {
    const auto *dots =
        static_cast<const uint8_t *>(memmem(at, static_cast<size_t>(end - at), "..", 2));
    if (dots == nullptr) {
      break;
    }
    ++steps;
    at = dots + 2;
  }
  return steps;
}

bool is_sentinel(const timespec &time) {
  return time.tv_sec == SENTINEL.tv_sec && time.tv_nsec == SENTINEL.tv_nsec;
}

bool set_sentinel(int directory) {
  const timespec times[2] = {{0, UTIME_OMIT}, SENTINEL};
  return futimens(directory, times) == 0;
}

struct Entry {
  std::string name;
  ino_t inode;
};

// The entries of the directory that `fd` has open, but "." and "..", read in
// full before the caller removes any: removing while reading may skip some.
// The caller keeps `fd`. Empty when the directory cannot be read.
std::vector<Entry> entries_of(int fd) {
  std::vector<Entry> entries;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) { // no-input: system
    if (copy >= 0) {
      close(copy);
    }
    return entries;
  }
  rewinddir(dir); // the copy shares its position with `fd`
  while (const dirent *entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      entries.push_back({std::string(name), entry->d_ino});
    }
  }
  closedir(dir);
  return entries;
}

// Removes `name` in `directory`, a whole tree if it is one; errors are left
// for the caller's next check to find.
void remove_entry(int directory, const char *name) {
  if (unlinkat(directory, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) {
    return;
  }
  const int fd = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  for (const Entry &entry : entries_of(fd)) {
    remove_entry(fd, entry.name.c_str());
  }
  close(fd);
  unlinkat(directory, name, AT_REMOVEDIR);
}

// True when the process whose workspace `path` is has gone, so that what it
// left behind (after a kill or a crash, which run no destructor) may go too.
bool process_gone(const char *path) { // no-input: runner
  const char *name = strrchr(path, '/');
  long pid = 0;
  if (name == nullptr || sscanf(name + 1 + WORKSPACE_PREFIX.size(), "%ld-", &pid) != 1 ||
      pid <= 0 || pid > INT_MAX) {
    return false;
  }
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// glob() does the reading of `parent`, so that what else lies there makes no
// difference to this code's path.
void remove_abandoned_workspaces(const char *parent) {
  std::array<char, PATH_MAX> pattern{};
  snprintf(pattern.data(), pattern.size(), "%s/%.*s*", parent,
           static_cast<int>(WORKSPACE_PREFIX.size()), WORKSPACE_PREFIX.data());
  glob_t found{};
  if (glob(pattern.data(), GLOB_NOSORT, nullptr, &found) == 0) { // no-input: runner
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      if (process_gone(found.gl_pathv[i])) {
        remove_entry(AT_FDCWD, found.gl_pathv[i]);
      }
    }
  }
  globfree(&found);
}

class Workspace {
public:
  // The process's one workspace, made on first use (LLVMFuzzerInitialize makes
  // it before the first input). It is process state by necessity: remaking it
  // for every input would cost more than the input.
  static Workspace &instance() {
    static Workspace workspace;
    return workspace;
  }

  ~Workspace() {
    // A process forked from the owner (AFL++'s fork server) shares the chain
    // but must not remove it from under its parent.
    close(bottom_);
    if (getpid() == owner_) {
      remove_entry(AT_FDCWD, top_.data());
    }
  }

  Workspace(const Workspace &) = delete;
  Workspace &operator=(const Workspace &) = delete;

  // The top of the chain, where no input's name reaches. The inputs' own
  // temporary files go there: one that a kill leaves behind, passwords and
  // all, goes with the workspace, or with the next process's first check.
  const char *top() const { return top_.data(); }

  void enter() {
    if (ready_ != getpid()) {
      ready_process();
    }
    if (getcwd(home_.data(), home_.size()) == nullptr) { // no-input: system
      crash(DIRECTORY_FAILURE);
    }
    if (fchdir(bottom_) != 0) { // no-input: system
      crash(DIRECTORY_FAILURE);
    }
  }

  // Puts back the bottom directory and the `climb` ones above it, which the
  // input's names could reach, then returns to the caller's directory.
  void leave(int climb) {
    restore_from_bottom(climb);
    if (chdir(home_.data()) != 0) { // no-input: system
      crash(DIRECTORY_FAILURE);
    }
  }

private:
  // Once in every process that runs inputs. A process forked from the one
  // that made the workspace (AFL++'s fork server starts one after another)
  // may follow one that was killed in the middle of an input, so the whole
  // chain is checked before its first input.
  void ready_process() {
    // A save that meets a file-size limit then fails with EFBIG, which the
    // store reports, instead of ending the process. Set here rather than when
    // the workspace is made: libFuzzer installs its own handlers after that.
    signal(SIGXFSZ, SIG_IGN);
    restore_from_bottom(CHAIN_DEPTH);
    ready_ = getpid();
  }

  // Puts back the bottom directory and the `climb` ones above it.
  void restore_from_bottom(int climb) {
    restore_if_changed(CHAIN_DEPTH, bottom_);
    int level = bottom_;
    for (int depth = CHAIN_DEPTH - 1; depth >= 0 && depth >= CHAIN_DEPTH - climb; --depth) {
      const int above = openat(level, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (above < 0) { // no-input: system
        crash(DIRECTORY_FAILURE);
      }
      if (level != bottom_) {
        close(level);
      }
      level = above;
      restore_if_changed(depth, level);
    }
    if (level != bottom_) {
      close(level);
    }
  }

  // Everything here is the same whatever the process id and whatever else
  // lies beside the workspace: where a driver runs LLVMFuzzerInitialize in
  // the process that runs the input (afl-showmap does), this counts as the
  // input's coverage, which must not change from one process to the next.
  Workspace() : owner_(getpid()) {
    // The fixtures are written before any input, and one larger than a
    // file-size limit must fail with EFBIG rather than end the process.
    signal(SIGXFSZ, SIG_IGN);
    parent_ = temporary_directory();
    remove_abandoned_workspaces(parent_);
    snprintf(top_.data(), top_.size(), "%s/%.*s%ld-XXXXXX", parent_,
             static_cast<int>(WORKSPACE_PREFIX.size()), WORKSPACE_PREFIX.data(),
             static_cast<long>(owner_));
    if (mkdtemp(top_.data()) == nullptr) { // no-input: system
      crash(DIRECTORY_FAILURE);
    }
    int level = open(top_.data(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; level >= 0; ++depth) {
      struct stat st;
      if (fstat(level, &st) != 0) { // no-input: system
        crash(DIRECTORY_FAILURE);
      }
      inodes_[static_cast<size_t>(depth)] = st.st_ino;
      if (depth == CHAIN_DEPTH) {
        break;
      }
      if (mkdirat(level, CHAIN_LINK, 0700) != 0) { // no-input: system
        crash(DIRECTORY_FAILURE);
      }
      const int below = openat(level, CHAIN_LINK, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      close(level);
      level = below;
    }
    if (level < 0) { // no-input: system
      crash(DIRECTORY_FAILURE);
    }
    bottom_ = level;
    restore_from_bottom(CHAIN_DEPTH);
  }

  // `level` refers to the directory at `depth`.
  void restore_if_changed(int depth, int level) {
    struct stat st;
    if (fstat(level, &st) != 0 ||
        st.st_ino != inodes_[static_cast<size_t>(depth)]) { // no-input: system
      crash(DIRECTORY_FAILURE);
    }
    if (!is_sentinel(st.st_mtim)) {
      restore(depth, level);
    }
  }

  // Removes from the directory at `depth` everything that is not its own (the
  // next link of the chain, or at the bottom the fixtures as made) and makes
  // every missing fixture again.
  void restore(int depth, int level) {
    const int fd = openat(level, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) { // no-input: system
      crash(DIRECTORY_FAILURE);
    }
    const bool bottom = depth == CHAIN_DEPTH;
    std::array<bool, std::size(ZEV_FIXTURES)> intact{};
    for (const Entry &entry : entries_of(fd)) {
      if (!bottom && entry.name == CHAIN_LINK &&
          entry.inode == inodes_[static_cast<size_t>(depth) + 1]) {
        continue;
      }
      if (const int i = bottom ? fixture_index(entry.name) : -1;
          i >= 0 && entry.inode == fixture_inodes_[static_cast<size_t>(i)]) {
        intact[static_cast<size_t>(i)] = true;
        continue;
      }
      remove_entry(fd, entry.name.c_str());
    }
    if (bottom) {
      for (size_t i = 0; i < std::size(ZEV_FIXTURES); ++i) {
        if (!intact[i]) {
          make_fixture(fd, i);
        }
      }
    }
    if (!set_sentinel(fd)) { // no-input: system
      crash(DIRECTORY_FAILURE);
    }
    close(fd);
  }

  static int fixture_index(std::string_view name) {
    for (size_t i = 0; i < std::size(ZEV_FIXTURES); ++i) {
      if (name == ZEV_FIXTURES[i].name) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Read-only, so that only root, and only by replacing it, can change one. A
  // fixture larger than the process's file-size limit is left out: the inputs
  // then find it missing, as they would find any file they may not read.
  void make_fixture(int directory, size_t i) {
    const zev_fixture &fixture = ZEV_FIXTURES[i];
    const int fd =
        openat(directory, fixture.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0) { // no-input: system
      crash(DIRECTORY_FAILURE);
    }
    struct stat st;
    const int error = write_all(fd, fixture.contents, fixture.size);
    if (error == EFBIG) { // no-input: system
      close(fd);
      unlinkat(directory, fixture.name, 0);
      fixture_inodes_[i] = 0;
      return;
    }
    if (error != 0 || fstat(fd, &st) != 0 || close(fd) != 0) {
      errno = error != 0 ? error : errno;
      crash(DIRECTORY_FAILURE);
    }
    fixture_inodes_[i] = st.st_ino;
  }

  // 0, or the errno of the write that failed; a short write is followed by
  // another, which then reports why.
  static int write_all(int fd, const unsigned char *bytes, size_t size) {
    while (size > 0) {
      const ssize_t written = write(fd, bytes, size);
      if (written <= 0) {
        return written < 0 ? errno : EIO;
      }
      bytes += written;
      size -= static_cast<size_t>(written);
    }
    return 0;
  }

  pid_t owner_;
  const char *parent_;               // where the workspace lives: /dev/shm or /tmp
  std::array<char, PATH_MAX> top_{}; // the top of the chain
  // Of every directory, from the top of the chain down to the inputs' own.
  std::array<ino_t, CHAIN_DEPTH + 1> inodes_{};
  int bottom_ = -1; // the inputs' working directory, held open
  pid_t ready_ = 0; // the process that ready_process() last readied
  std::array<ino_t, std::size(ZEV_FIXTURES)> fixture_inodes_{};
  std::array<char, PATH_MAX> home_{};
};

// --- libFuzzer's artifact paths -----------------------------------------------

// Defined by libFuzzer alone; other drivers (AFL++'s) take no flags of its kind
// and read any extra argument as an input file.
extern "C" __attribute__((weak)) void __libfuzzer_is_present();

constexpr std::string_view ARTIFACT_PREFIX = "-artifact_prefix=";
constexpr std::string_view EXACT_ARTIFACT_PATH = "-exact_artifact_path=";

// The flag with a relative value made absolute against `start`; an empty
// prefix becomes the starting directory itself.
std::string anchored(std::string_view flag, std::string_view value, const std::string &start) {
  if (value.starts_with('/')) { // no-input: runner
    return std::string(flag).append(value);
  }
  return std::string(flag).append(start).append("/").append(value);
}

} // namespace

void crash(const char *msg) { // no-input: system
  perror(msg);
  __builtin_trap();
}

void setStdInput(const uint8_t *data, size_t size) {
  char tmpfile[4097];
  snprintf(tmpfile, sizeof tmpfile, "%s/input-XXXXXX", Workspace::instance().top());
  const int fd = mkstemp(tmpfile); // O_CREAT | O_EXCL: never an existing file
  if (fd < 0) {                    // no-input: system
    crash(INPUT_FAILURE);
  }
  // From here on a failure removes the name first: the file holds the input,
  // passwords and all.
  const ssize_t written = size > 0 ? write(fd, data, size) : 0;
  if (written != static_cast<ssize_t>(size)) { // no-input: system
    const int error = errno;
    unlink(tmpfile);
    if (written < 0) {
      errno = error;
      crash(INPUT_FAILURE);
    }
    char reason[96];
    snprintf(reason, sizeof reason, "short write (%zd of %zu bytes)", written, size);
    crash_because(INPUT_FAILURE, reason);
  }
  if (close(fd) != 0) { // no-input: system
    const int error = errno;
    unlink(tmpfile);
    errno = error;
    crash(INPUT_FAILURE);
  }
  if (freopen(tmpfile, "r", stdin) == nullptr) { // no-input: system
    const int error = errno;
    unlink(tmpfile);
    errno = error;
    crash(INPUT_FAILURE);
  }
  if (unlink(tmpfile) != 0) { // no-input: system
    crash(INPUT_FAILURE);
  }
}

#ifdef ZEV_DIRECTORY_CLOCK
// Built into a benchmark variant only: the nanoseconds spent entering and
// leaving input directories are added to this counter.
extern uint64_t ZEV_DIRECTORY_CLOCK;
namespace {
class DirectoryClock {
public:
  DirectoryClock() { clock_gettime(CLOCK_MONOTONIC, &start_); }
  ~DirectoryClock() {
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    ZEV_DIRECTORY_CLOCK += static_cast<uint64_t>((end.tv_sec - start_.tv_sec) * 1000000000L +
                                                 (end.tv_nsec - start_.tv_nsec));
  }

private:
  timespec start_{};
};
} // namespace
#define ZEV_TIME_DIRECTORY_WORK const DirectoryClock directory_clock
#else
#define ZEV_TIME_DIRECTORY_WORK
#endif

InputDirectory::InputDirectory(const uint8_t *data, size_t size)
    : climb_(count_parent_steps(data, size)) {
  ZEV_TIME_DIRECTORY_WORK;
  Workspace::instance().enter();
}

InputDirectory::~InputDirectory() {
  ZEV_TIME_DIRECTORY_WORK;
  Workspace::instance().leave(climb_);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  // Made here, before any input runs, the workspace's making (which depends
  // on the process id and on what else lies in /dev/shm) never counts as an
  // input's coverage, and AFL++'s fork server hands it to every child it
  // starts instead of each child making its own.
  Workspace::instance();
  std::array<char, PATH_MAX> start{};
  if (getcwd(start.data(), start.size()) == nullptr) { // no-input: system
    return 0;                                          // libFuzzer's own default then applies
  }
  // Kept until exit: libFuzzer and the drivers read the arguments after this.
  static std::vector<std::string> args;
  static std::vector<char *> pointers;
  bool has_prefix = false;
  for (int i = 0; i < *argc; ++i) {
    const std::string_view arg = (*argv)[i];
    if (arg.starts_with(ARTIFACT_PREFIX)) { // no-input: runner
      has_prefix = true;
      args.push_back(anchored(ARTIFACT_PREFIX, arg.substr(ARTIFACT_PREFIX.size()), start.data()));
    } else if (arg.starts_with(EXACT_ARTIFACT_PATH) &&
               arg.size() > EXACT_ARTIFACT_PATH.size()) { // no-input: runner
      args.push_back(
          anchored(EXACT_ARTIFACT_PATH, arg.substr(EXACT_ARTIFACT_PATH.size()), start.data()));
    } else {
      args.emplace_back(arg);
    }
  }
  if (!has_prefix && __libfuzzer_is_present != nullptr) {
    args.push_back(anchored(ARTIFACT_PREFIX, "", start.data()));
  }
  for (std::string &arg : args) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = pointers.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The directory first: its first use also readies the process (see
  // Workspace), before the input's file is written.
  const InputDirectory directory(data, size);
  setStdInput(data, size);
#ifdef ZEV_TEST_CRASH_MARKER
  // Built into a test variant only: a crash while the input's directory is
  // the working directory, to show where libFuzzer puts the artifact.
  if (memmem(data, size, ZEV_TEST_CRASH_MARKER, sizeof ZEV_TEST_CRASH_MARKER - 1) != nullptr) {
    __builtin_trap();
  }
#endif
  zev_interactive_session();
  return 0;
}

#include "workspace.h"

#include <cerrno>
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
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"

namespace {

#include "zev_fixtures.inc"

constexpr std::string_view WORKSPACE_PREFIX = "zevfuzz-";
constexpr const char *ROOT = "root";
constexpr std::array<const char *, 2> PARENTS = {"/dev/shm", "/tmp"};
// Tries for a workspace of one's own when a sweep of another process removes
// the one being made.
constexpr int MAKE_ATTEMPTS = 10;

// Every directory of the root has its modification time set to SENTINEL, a
// time that no write can give it: one fstat tells whether an input changed
// it, and only then is it read and mended. A fixture is a regular file, which
// a save only ever replaces by a rename, so a changed fixture always changes
// its directory.
constexpr timespec SENTINEL = {1, 1};

using Kind = zev_root_entry::Kind;
constexpr const auto &SPECIALS = ZEV_ROOT_SPECIALS;

// The laid-out entries by index: the fixtures, the specials, then the one
// store of the subdirectory.
constexpr size_t FIXTURES = std::size(ZEV_FIXTURES);
constexpr size_t IN_ROOT = FIXTURES + SPECIALS.size();
constexpr size_t ENTRIES = IN_ROOT + 1;
// The FIFO among the specials.
constexpr size_t FIFO = 2;
static_assert(SPECIALS[FIFO].kind == Kind::fifo);

std::string_view entry_name(size_t index) {
  if (index < FIXTURES) {
    return ZEV_FIXTURES[index].name;
  }
  return index < IN_ROOT ? SPECIALS[index - FIXTURES].name : ZEV_ROOT_DIRECTORY_STORE;
}

const zev_fixture *fixture_of(size_t index) {
  if (index < FIXTURES) {
    return &ZEV_FIXTURES[index];
  }
  if (index == IN_ROOT) {
    for (const zev_fixture &fixture : ZEV_FIXTURES) {
      if (fixture.name == ZEV_ROOT_DIRECTORY_STORE) {
        return &fixture;
      }
    }
  }
  return nullptr;
}

[[noreturn]] void fail(const char *what) { // no-input: system
  fprintf(stderr, "zevfuzz: cannot set up the inputs' workspace: %s: %s\n", what, strerror(errno));
  __builtin_trap();
}

struct Listed {
  std::string name;
  ino_t inode;
};

// The entries of the directory that `fd` has open, but "." and "..", read in
// full before the caller removes any: removing while reading may skip some.
// The caller keeps `fd`. Empty when the directory cannot be read.
std::vector<Listed> entries_of(int fd) {
  std::vector<Listed> entries;
  const int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) { // no-input: system
    if (copy >= 0) {
      close(copy);
    }
    return entries;
  }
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
  for (const Listed &entry : entries_of(fd)) {
    remove_entry(fd, entry.name.c_str());
  }
  close(fd);
  unlinkat(directory, name, AT_REMOVEDIR);
}

// Removes the workspaces in `parent` whose processes have gone (after a kill or
// a crash, which run no destructor): those whose lock can be taken. A live
// one is locked by its process, whatever PID namespace that runs in, and by
// every child it forked.
void remove_abandoned_workspaces(const char *parent) {
  std::array<char, PATH_MAX> pattern{};
  snprintf(pattern.data(), pattern.size(), "%s/%.*s*", parent,
           static_cast<int>(WORKSPACE_PREFIX.size()), WORKSPACE_PREFIX.data());
  glob_t found{};
  if (glob(pattern.data(), GLOB_NOSORT | GLOB_ONLYDIR, nullptr, &found) == 0) { // no-input: runner
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const int fd = open(found.gl_pathv[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        remove_entry(AT_FDCWD, found.gl_pathv[i]);
      }
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  globfree(&found);
}

// Opens `name` in `directory` into *held, closing what it held before: 0, or -1.
int reopen(int directory, const char *name, int flags, int *held) {
  if (*held >= 0) {
    close(*held);
  }
  *held = openat(directory, name, flags | O_CLOEXEC);
  return *held >= 0 ? 0 : -1;
}

bool set_sentinel(int directory) {
  const timespec times[2] = {{0, UTIME_OMIT}, SENTINEL};
  return futimens(directory, times) == 0;
}

bool is_sentinel(const timespec &time) {
  return time.tv_sec == SENTINEL.tv_sec && time.tv_nsec == SENTINEL.tv_nsec;
}

// 0, or the errno of the write that failed.
int write_all(int fd, const unsigned char *bytes, size_t size) {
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

} // namespace

Workspace &Workspace::instance() {
  static Workspace workspace;
  return workspace;
}

// Everything here is the same whatever the process id and whatever else lies
// beside the workspace, for it is not an input's work.
Workspace::Workspace() : owner_(getpid()), inodes_(ENTRIES, 0), held_(ENTRIES, -1) {
  // The fixtures are written before any input, and one larger than a
  // file-size limit must fail with EFBIG rather than end the process.
  signal(SIGXFSZ, SIG_IGN);
  bool made = false;
  for (const char *parent : PARENTS) {
    if (make_in(parent)) {
      made = true;
      break;
    }
  }
  if (!made) { // no-input: system
    fail("no room in /dev/shm or /tmp");
  }
  if (!zev_confine_names(root_)) {
    const int error = errno;
    remove_all();
    fprintf(stderr,
            "zevfuzz: this kernel cannot keep the inputs' file names inside their directory "
            "(openat2 with RESOLVE_IN_ROOT needs Linux 5.6 or later): %s; not running.\n",
            strerror(error));
    exit(1);
  }
}

Workspace::~Workspace() {
  // A process forked from the owner (AFL++'s fork server) shares the
  // workspace but must not remove it from under its parent.
  if (getpid() == owner_) {
    remove_all();
  }
}

void Workspace::remove_all() {
  for (int *fd : {&watch_, &reader_, &sub_, &root_}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
  for (int &fd : held_) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  if (path_[0] != '\0') {
    remove_entry(AT_FDCWD, path_.data());
    path_[0] = '\0';
  }
  if (lock_ >= 0) {
    close(lock_);
    lock_ = -1;
  }
}

// Makes the workspace in `parent`: true, or false with nothing left there.
bool Workspace::make_in(const char *parent) {
  remove_abandoned_workspaces(parent);
  for (int attempt = 0; attempt < MAKE_ATTEMPTS; ++attempt) {
    snprintf(path_.data(), path_.size(), "%s/%.*sXXXXXX", parent,
             static_cast<int>(WORKSPACE_PREFIX.size()), WORKSPACE_PREFIX.data());
    if (mkdtemp(path_.data()) == nullptr) {
      path_[0] = '\0';
      return false;
    }
    lock_ = open(path_.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // A sweep that took the lock first may have removed the directory; the
    // lock, once ours, keeps every later sweep out.
    if (lock_ >= 0 && flock(lock_, LOCK_EX) == 0 && fstat(lock_, &st) == 0 && st.st_nlink > 0) {
      break;
    }
    if (lock_ >= 0) { // no-input: runner
      close(lock_);
      lock_ = -1;
    }
  }
  if (lock_ < 0) { // no-input: runner
    path_[0] = '\0';
    return false;
  }
  if (mkdirat(lock_, ROOT, 0700) != 0 ||
      (root_ = openat(lock_, ROOT, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
    remove_all();
    return false;
  }
  // A full file system is no place for it; a fixture larger than a file-size
  // limit is left out wherever the workspace is.
  if (!restore_directory(root_, true) || sub_ < 0 || !restore_directory(sub_, false)) {
    remove_all();
    return false;
  }
  watch_changes();
  return true;
}

// Every change an input can make to the root shows as an event of one of two
// watches, the root's (its entries, and the FIFO in it, whose writes show no
// event of their own but the close of the writer's end does) and its
// directory's, naming the entry changed: one read tells whether there is
// anything to put back, and what. Without inotify (no instance left, say),
// every input checks the directories' times instead.
void Workspace::watch_changes() {
  constexpr uint32_t CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                               IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF;
  if (watch_ < 0) {
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }
  const std::string root = std::string(path_.data()) + "/" + ROOT;
  const std::string sub = root + "/" + std::string(SPECIALS.back().name);
  if (watch_ >= 0) {
    root_watch_ = inotify_add_watch(watch_, root.c_str(), CHANGES);
    sub_watch_ = inotify_add_watch(watch_, sub.c_str(), CHANGES);
    if (root_watch_ < 0 || sub_watch_ < 0) { // no-input: system
      close(watch_);
      watch_ = -1;
    }
  }
  discard_events();
}

void Workspace::discard_events() {
  alignas(inotify_event) std::array<char, 4096> events;
  while (watch_ >= 0 && read(watch_, events.data(), events.size()) > 0) {
  }
}

void Workspace::restore() {
  if (!ignoring_xfsz_) {
    // A save that meets a file-size limit then fails with EFBIG, which the
    // store reports, instead of ending the process. Set here rather than when
    // the workspace is made: libFuzzer installs its own handlers after that.
    signal(SIGXFSZ, SIG_IGN);
    ignoring_xfsz_ = true;
  }
  if (watch_ < 0) { // no-input: system
    drain_fifo();
    restore_if_changed(root_, true);
    restore_if_changed(sub_, false); // after the root, which may have made it anew
    return;
  }
  // The entries named by the events, each with its directory's watch; a lost
  // event or one on a directory itself calls for both to be read whole. The
  // events come in one read: nothing else adds to them meanwhile.
  std::vector<Change> changed;
  bool whole = false;
  alignas(inotify_event) std::array<char, 4096> events;
  const ssize_t got = read(watch_, events.data(), events.size());
  if (got < 0 && errno == EAGAIN) {
    return;
  }
  if (got < 0) { // no-input: system
    whole = true;
  }
  for (ssize_t at = 0; at < got;) {
    const auto *event = reinterpret_cast<const inotify_event *>(events.data() + at);
    if (event->len == 0 || (event->mask & IN_Q_OVERFLOW) != 0) {
      whole = true;
    } else {
      changed.push_back({event->wd == root_watch_, event->mask, event->name});
    }
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  // A full buffer may have left events behind.
  whole = whole || got > static_cast<ssize_t>(events.size() - sizeof(inotify_event) - NAME_MAX - 1);
  if (whole) {
    drain_fifo();
    restore_directory(root_, true);
    restore_directory(sub_, false);
    watch_changes();
  } else {
    for (const Change &change : changed) {
      mend(change);
    }
    if (sub_watch_ < 0) {
      watch_changes();
    }
  }
  // The events of the putting back itself are no input's.
  discard_events();
}

void Workspace::drain_fifo() {
  std::array<char, 65536> drain;
  while (read(reader_, drain.data(), drain.size()) > 0) {
  }
}

// Puts back the one entry that an event names. A name not of the root's own
// that appeared goes; one of its own that was replaced, or went, is made
// again; a write into the FIFO is drained.
void Workspace::mend(const Change &change) {
  const int fd = change.top ? root_ : sub_;
  const size_t first = change.top ? 0 : IN_ROOT;
  const size_t last = change.top ? IN_ROOT : ENTRIES;
  size_t index = last;
  for (size_t i = first; i < last; ++i) {
    if (change.name == entry_name(i)) {
      index = i;
      break;
    }
  }
  if (index == last) {
    if ((change.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      remove_entry(fd, change.name.c_str());
    }
    return;
  }
  struct stat st;
  const bool exists = fstatat(fd, change.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && is_own(index, st.st_ino)) {
    if (index == FIXTURES + FIFO) {
      drain_fifo(); // what a save wrote into it
    }
    return;
  }
  if (exists) {
    remove_entry(fd, change.name.c_str());
  }
  const int sub = sub_;
  make_entry(fd, index);
  if (sub_ != sub) { // the directory made anew, with its store
    restore_directory(sub_, false);
    sub_watch_ = -1;
  }
}

void Workspace::restore_if_changed(int fd, bool top) {
  struct stat st;
  if (fstat(fd, &st) != 0) { // no-input: system
    fail("the root");
  }
  if (!is_sentinel(st.st_mtim)) {
    restore_directory(fd, top);
  }
}

// Removes from the directory (the root when `top`, else the one inside it)
// every entry that is not one of its own as made, and makes every missing
// one again: true, or false when a fixture could not be made for a reason other
// than the file-size limit.
bool Workspace::restore_directory(int fd, bool top) {
  const size_t first = top ? 0 : IN_ROOT;
  const size_t last = top ? IN_ROOT : ENTRIES;
  std::vector<bool> intact(ENTRIES, false);
  for (const Listed &entry : entries_of(fd)) {
    bool kept = false;
    for (size_t i = first; i < last && !kept; ++i) {
      kept = entry.name == entry_name(i) && is_own(i, entry.inode);
      intact[i] = intact[i] || kept;
    }
    if (!kept) {
      remove_entry(fd, entry.name.c_str());
    }
  }
  bool whole = true;
  for (size_t i = first; i < last; ++i) {
    if (!intact[i]) {
      const int error = make_entry(fd, i);
      whole = whole && (error == 0 || (error == EFBIG && i < FIXTURES));
    }
  }
  if (!set_sentinel(fd)) { // no-input: system
    fail("the root's time");
  }
  return whole;
}

// Whether `inode`, found under the name of entry `index`, is that entry as the
// workspace made it. An inode number alone names a file only while that file
// lives: a disk file system such as ext4 gives a freed number to the next file
// it makes, so an input that replaces an entry twice can leave under its name
// a file of the recorded number. The workspace therefore holds every entry it
// makes open from then until it makes it again: an inode held open is not
// freed, however an input unlinks or replaces its name, and no file system
// gives the number of a live inode to another file, so a number that matches
// one held is that entry and none other. Neither the ctime nor the generation
// would do as well: the ctime of a new file comes from a clock that may tick
// only once a jiffy and so can equal the record to the nanosecond, while a
// save into the FIFO or any change inside the directory changes theirs; the
// generation is read through a descriptor open for reading (no link can be)
// or a file handle, and not every file system gives either.
bool Workspace::is_own(size_t index, ino_t inode) const {
  return held_[index] >= 0 && inodes_[index] == inode;
}

// Forgets entry `index` as made, letting go of the inode held for it.
void Workspace::release(size_t index) {
  if (held_[index] >= 0) {
    close(held_[index]);
    held_[index] = -1;
  }
  inodes_[index] = 0;
}

// Holds `name` in `directory` open as entry `index`, just made, and records its
// inode. Where it cannot be held (no descriptor left) it stays unrecorded, and
// is made again the next time its name shows a change.
void Workspace::hold(int directory, const char *name, size_t index) {
  struct stat st;
  const int fd = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0) { // no-input: system
    if (fd >= 0) {
      close(fd);
    }
    return;
  }
  held_[index] = fd;
  inodes_[index] = st.st_ino;
}

// Makes entry `index` in `directory`, and holds and records it. Fixtures are
// read-only, so that only root, and only by replacing one, can change one
// (the directory's store alone may be saved over by anyone); a
// fixture larger than the process's file-size limit, or than the room left,
// is left out, and inputs then find it missing. 0, or the errno of the write
// that left a fixture out.
int Workspace::make_entry(int directory, size_t index) {
  const std::string name_text(entry_name(index));
  const char *name = name_text.c_str();
  release(index);
  if (const zev_fixture *fixture = fixture_of(index)) {
    const mode_t mode = index == IN_ROOT ? 0600 : 0444;
    const int fd =
        openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) { // no-input: system
      return errno;
    }
    const int error = write_all(fd, fixture->contents, fixture->size);
    close(fd);
    if (error != 0) { // no-input: system
      unlinkat(directory, name, 0);
      return error;
    }
    hold(directory, name, index);
    return 0;
  }
  const zev_root_entry &special = SPECIALS[index - FIXTURES];
  int made = 0;
  switch (special.kind) {
  case Kind::link:
    made = symlinkat(special.target, directory, name);
    break;
  case Kind::fifo:
    made = mkfifoat(directory, name, 0600);
    made = made == 0 ? reopen(directory, name, O_RDONLY | O_NONBLOCK, &reader_) : made;
    break;
  case Kind::directory:
    made = mkdirat(directory, name, 0700);
    made = made == 0 ? reopen(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, &sub_) : made;
    release(IN_ROOT); // its store is made anew with it
    break;
  }
  if (made != 0) { // no-input: system
    return errno;
  }
  hold(directory, name, index);
  return 0;
}

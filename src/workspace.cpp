#include "workspace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"

namespace {

constexpr std::string_view WORKSPACE_PREFIX = "zevfuzz-";
constexpr const char *ROOT_NAME = "root";
constexpr std::array<const char *, 2> PARENTS = {"/dev/shm", "/tmp"};
// Tries for a workspace of one's own when a sweep of another process removes
// the one being made.
constexpr int MAKE_ATTEMPTS = 10;

// Every change an input can make in a watched directory: an entry made,
// removed, renamed, written (a FIFO's writes show as its writer's close) or
// given other attributes, and the directory's own removal. The watch is
// taken on the directory itself, never on a link an input put in its place.
constexpr uint32_t CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                             IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_ONLYDIR | IN_DONT_FOLLOW;
// The changes that leave a file its inode: its bytes or attributes.
constexpr uint32_t TOUCHED = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

using Kind = zev_root_entry::Kind;
using Events = std::array<char, 4096>;

[[noreturn]] void fail(const char *what) { // no-input: system
  fprintf(stderr, "zevfuzz: cannot set up the inputs' workspace: %s: %s\n", what, strerror(errno));
  __builtin_trap();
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
        zev_remove_tree(AT_FDCWD, found.gl_pathv[i]);
      }
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  globfree(&found);
}

int hold_flags(Kind kind) {
  switch (kind) {
  case Kind::fifo:
    return O_RDONLY | O_NONBLOCK;
  case Kind::directory:
    return O_RDONLY | O_DIRECTORY;
  default:
    return O_PATH;
  }
}

} // namespace

Workspace &Workspace::instance() {
  static Workspace workspace;
  return workspace;
}

// Everything here is the same whatever the process id and whatever else lies
// beside the workspace, for it is not an input's work.
Workspace::Workspace() : owner_(getpid()) {
  for (const zev_root_file &file : zev_root_files()) {
    made_.push_back({file, ROOT});
    for (size_t i = 0; i < made_.size(); ++i) {
      if (made_[i].file.path == file.parent) {
        made_.back().parent = i;
      }
    }
  }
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
  for (Made &made : made_) {
    release(made);
  }
  for (int *fd : {&changes_, &root_}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
  if (path_[0] != '\0') {
    zev_remove_tree(AT_FDCWD, path_.data());
    path_[0] = '\0';
  }
  if (lock_ >= 0) {
    close(lock_);
    lock_ = -1;
  }
}

// Without inotify the workspace cannot tell what an input changed; an
// instance and two watches per process are all it takes.
void Workspace::refuse(const char *what) {
  const int error = errno;
  remove_all();
  fprintf(stderr,
          "zevfuzz: cannot watch the inputs' root for changes: %s: %s (each process takes one "
          "inotify instance, fs.inotify.max_user_instances, and a watch per directory of the "
          "root, fs.inotify.max_user_watches); not running.\n",
          what, strerror(error));
  exit(1);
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
  if (mkdirat(lock_, ROOT_NAME, 0700) != 0 ||
      (root_ = openat(lock_, ROOT_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
    remove_all();
    return false;
  }
  changes_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (changes_ < 0) {
    refuse("inotify_init1");
  }
  root_watch_ = add_watch(ROOT);
  // A full file system is no place for it; a fixture larger than a file-size
  // limit is left out wherever the workspace is.
  if (!put_back_all()) {
    remove_all();
    return false;
  }
  discard_events();
  return true;
}

void Workspace::restore() {
  if (!ignoring_xfsz_) {
    // A save that meets a file-size limit then fails with EFBIG, which the
    // store reports, instead of ending the process. Set here, once, rather
    // than when the workspace is made: libFuzzer installs its own handlers
    // after that, and AFL++'s fork server forks after that.
    signal(SIGXFSZ, SIG_IGN);
    ignoring_xfsz_ = true;
  }
  // The events come in one read: nothing else adds to them meanwhile. One
  // that names no entry (a lost event, a directory's own), or a buffer so
  // full that events may be left behind, calls for every directory to be
  // read whole.
  alignas(inotify_event) Events events;
  const ssize_t got = read(changes_, events.data(), events.size());
  if (got < 0 && errno == EAGAIN) {
    return;
  }
  bool whole =
      got <= 0 || got > static_cast<ssize_t>(events.size() - sizeof(inotify_event) - NAME_MAX - 1);
  for (ssize_t at = 0; at < got && !whole;) {
    const auto *event = reinterpret_cast<const inotify_event *>(events.data() + at);
    const size_t directory = directory_of_watch(event->wd);
    whole = event->len == 0 || (event->mask & IN_Q_OVERFLOW) != 0 || directory == made_.size();
    if (!whole) {
      put_back(directory, event->name, (event->mask & TOUCHED) != 0);
    }
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  if (whole) {
    put_back_all();
  }
  // The events of the putting back itself are no input's.
  discard_events();
}

bool Workspace::put_back_all() {
  bool whole = put_back_directory(ROOT);
  for (size_t i = 0; i < made_.size(); ++i) {
    if (made_[i].file.entry->kind == Kind::directory) {
      whole = put_back_directory(i) && whole;
    }
  }
  return whole;
}

// Puts back every entry of `directory` and makes every one missing: true, or
// false when a file could not be made for a reason other than a fixture's
// being larger than the file-size limit.
bool Workspace::put_back_directory(size_t directory) {
  const int fd = directory_fd(directory);
  if (fd < 0) { // no-input: system
    return false;
  }
  std::vector<bool> present(made_.size(), false);
  for (const zev_listed &listed : zev_list_directory(fd)) {
    put_back(directory, listed.name, false);
    const size_t index = find(directory, listed.name);
    if (index < made_.size()) {
      present[index] = true;
    }
  }
  bool whole = true;
  for (size_t i = 0; i < made_.size(); ++i) {
    if (made_[i].parent == directory && !present[i]) {
      const int error = make(i);
      whole =
          whole && (error == 0 || (error == EFBIG && made_[i].file.entry->kind == Kind::fixtures));
    }
  }
  return whole;
}

// Puts back what `name` in `directory` holds: a name not of the root's own
// goes; one of its own that holds another file, or whose bytes or attributes
// were `touched`, is made again; a FIFO is drained of what a save wrote.
void Workspace::put_back(size_t directory, std::string_view name, bool touched) {
  const int fd = directory_fd(directory);
  if (fd < 0) { // no-input: system
    return;
  }
  const std::string text(name);
  struct stat st;
  const bool exists = fstatat(fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const size_t index = find(directory, name);
  if (index == made_.size()) {
    if (exists) {
      zev_remove_tree(fd, text.c_str());
    }
    return;
  }
  const Made &made = made_[index];
  const Kind kind = made.file.entry->kind;
  if (exists && is_own(made, st.st_ino)) {
    if (kind == Kind::fifo) {
      drain_fifo(made);
    }
    if (!touched || kind == Kind::fifo || kind == Kind::directory) {
      return;
    }
  }
  if (exists) {
    zev_remove_tree(fd, text.c_str());
  }
  make(index);
}

// Makes file `index`, and holds it; a directory is filled and watched. 0, or
// the errno of what left it out.
int Workspace::make(size_t index) {
  release(made_[index]);
  const std::string name(made_[index].file.name);
  const int error =
      zev_make_root_file(directory_fd(made_[index].parent), name.c_str(), made_[index].file);
  if (error != 0) {
    return error;
  }
  hold(index);
  if (made_[index].file.entry->kind == Kind::directory && made_[index].held >= 0) {
    made_[index].watch = add_watch(index);
    put_back_directory(index);
  }
  return 0;
}

// Whether `inode`, found under the name of `made`, is that file as the
// workspace made it. An inode number alone names a file only while that file
// lives: a disk file system such as ext4 gives a freed number to the next file
// it makes, so an input that replaces an entry twice can leave under its name
// a file of the recorded number. The workspace therefore holds every file it
// makes open from then until it makes it again: an inode held open is not
// freed, however an input unlinks or replaces its name, and no file system
// gives the number of a live inode to another file, so a number that matches
// one held is that file and none other. Neither the ctime nor the generation
// would do as well: the ctime of a new file comes from a clock that may tick
// only once a jiffy and so can equal the record to the nanosecond, while a
// save into the FIFO or any change inside the directory changes theirs; the
// generation is read through a descriptor open for reading (no link can be)
// or a file handle, and not every file system gives either.
bool Workspace::is_own(const Made &made, ino_t inode) const {
  return made.held >= 0 && made.inode == inode;
}

// Holds file `index`, just made, and records its inode. Where it cannot be
// held (no descriptor left) it stays unrecorded, and is made again the next
// time its name shows a change.
void Workspace::hold(size_t index) {
  Made &made = made_[index];
  const std::string name(made.file.name);
  made.held = openat(directory_fd(made.parent), name.c_str(),
                     hold_flags(made.file.entry->kind) | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (made.held >= 0 && fstat(made.held, &st) == 0) {
    made.inode = st.st_ino;
  } else { // no-input: system
    release(made);
  }
}

// Forgets `made` as made, letting go of the inode held for it. A directory's
// watch goes with the directory.
void Workspace::release(Made &made) {
  if (made.held >= 0) {
    close(made.held);
  }
  made.held = -1;
  made.inode = 0;
  made.watch = -1;
}

int Workspace::directory_fd(size_t directory) const {
  return directory == ROOT ? root_ : made_[directory].held;
}

// Watches `directory`, just made, by its path: inotify takes no descriptor.
int Workspace::add_watch(size_t directory) {
  std::string path = std::string(path_.data()) + "/" + ROOT_NAME;
  if (directory != ROOT) {
    path += "/" + std::string(made_[directory].file.path);
  }
  const int watch = inotify_add_watch(changes_, path.c_str(), CHANGES);
  if (watch < 0) {
    refuse("inotify_add_watch");
  }
  return watch;
}

// The file called `name` in `directory`, or made_.size() when none is.
size_t Workspace::find(size_t directory, std::string_view name) const {
  for (size_t i = 0; i < made_.size(); ++i) {
    if (made_[i].parent == directory && made_[i].file.name == name) {
      return i;
    }
  }
  return made_.size();
}

// The directory that inotify watch `wd` watches, or made_.size() when none.
size_t Workspace::directory_of_watch(int wd) const {
  if (wd == root_watch_) {
    return ROOT;
  }
  for (size_t i = 0; i < made_.size(); ++i) {
    if (made_[i].watch == wd && made_[i].file.entry->kind == Kind::directory) {
      return i;
    }
  }
  return made_.size();
}

void Workspace::drain_fifo(const Made &made) const {
  std::array<char, 65536> drain;
  while (read(made.held, drain.data(), drain.size()) > 0) {
  }
}

void Workspace::discard_events() const {
  alignas(inotify_event) Events events;
  while (read(changes_, events.data(), events.size()) > 0) {
  }
}

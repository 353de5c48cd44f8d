#include "workspace.h"

#include <algorithm>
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
constexpr std::array<const char *, 2> PARENTS = {"/dev/shm", "/tmp"};
// Tries for a workspace of one's own when a sweep of another process removes
// the one being made.
constexpr int MAKE_ATTEMPTS = 10;

// The root itself, made in the workspace directory like the directories in it.
constexpr zev_root_entry ROOT = {"", zev_root_entry::Kind::directory, "", 0700};
constexpr zev_root_file ROOT_FILE = {"", "root", "", "", &ROOT};

// Every change an input can make in a watched directory: an entry made,
// removed, renamed, written (a FIFO's writes show as its writer's close) or
// given other attributes, and the directory's own removal. The watch is
// taken on the directory itself, never on a link put in its place.
constexpr uint32_t CHANGES = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                             IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_ONLYDIR | IN_DONT_FOLLOW;
// The changes that leave a file its inode: its bytes or attributes.
constexpr uint32_t TOUCHED = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// The changes that bring a name into a directory.
constexpr uint32_t APPEARED = IN_CREATE | IN_MOVED_TO;

using Kind = zev_root_entry::Kind;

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

// What a made file is held open as: a FIFO's reading end, which drains it; a
// directory, read-only, to make and list in; anything else, only a path.
int hold_flags(Kind kind) {
  return kind == Kind::fifo ? O_RDONLY | O_NONBLOCK
                            : (kind == Kind::directory ? O_RDONLY | O_DIRECTORY : O_PATH);
}

// Reads `fd` until it has nothing more to give.
void drain(int fd) {
  alignas(inotify_event) std::array<char, 65536> buffer;
  while (read(fd, buffer.data(), buffer.size()) > 0) {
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
  made_.push_back({ROOT_FILE, NONE});
  for (const zev_root_file &file : zev_root_files()) {
    made_.push_back({file, index_of([&](const Made &made) {
                       return made.file.entry->kind == Kind::directory &&
                              made.file.path == file.parent;
                     })});
  }
  const bool made = std::any_of(PARENTS.begin(), PARENTS.end(),
                                [&](const char *parent) { return make_in(parent); });
  if (!made) { // no-input: system
    perror("zevfuzz: cannot set up the inputs' workspace: no room in /dev/shm or /tmp");
    __builtin_trap();
  }
  if (!zev_confine_names(root())) {
    refuse("this kernel cannot keep the inputs' file names inside their directory (openat2 with "
           "RESOLVE_BENEATH needs Linux 5.6 or later)");
  }
}

Workspace::~Workspace() {
  // A process forked from the owner (AFL++'s fork server) shares the
  // workspace but must not remove it from under its parent.
  if (getpid() == owner_) {
    remove_all();
  }
}

// Stops the process, saying `why` and the system error, where the fuzz targets
// cannot run on this machine at all.
void Workspace::refuse(const char *why) {
  const int error = errno;
  remove_all();
  fprintf(stderr, "zevfuzz: %s: %s; not running.\n", why, strerror(error));
  exit(1);
}

void Workspace::remove_all() {
  for (Made &made : made_) {
    release(made);
  }
  if (changes_ >= 0) {
    close(changes_);
    changes_ = -1;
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

// Makes the workspace in `parent`: true, or false with nothing left there.
bool Workspace::make_in(const char *parent) {
  remove_abandoned_workspaces(parent);
  for (int attempt = 0; attempt < MAKE_ATTEMPTS && lock_ < 0; ++attempt) {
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
    const bool swept =
        lock_ >= 0 && (flock(lock_, LOCK_EX) != 0 || fstat(lock_, &st) != 0 || st.st_nlink == 0);
    if (swept) { // no-input: runner
      close(lock_);
      lock_ = -1;
    }
  }
  changes_ = lock_ >= 0 ? inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1;
  if (lock_ >= 0 && changes_ < 0) {
    refuse("no inotify instance to see what an input changes (each process takes one, of the "
           "user's fs.inotify.max_user_instances)");
  }
  // A full file system is no place for it; a fixture larger than a file-size
  // limit is left out wherever the workspace is.
  if (lock_ < 0 || make(0) != 0) {
    remove_all();
    return false;
  }
  drain(changes_);
  return true;
}

void Workspace::restore() {
  executions_.add();
  if (!ignoring_xfsz_) {
    // A save that meets a file-size limit then fails with EFBIG, which the
    // store reports, instead of ending the process. Set here, once, rather
    // than when the workspace is made: libFuzzer installs its own handlers
    // after that.
    signal(SIGXFSZ, SIG_IGN);
    ignoring_xfsz_ = true;
  }
  // The events come in one read: nothing else adds to them meanwhile. One
  // that names no entry (a lost event, a directory's own), or a buffer so
  // full that events may be left behind, calls for every directory to be
  // read whole.
  alignas(inotify_event) std::array<char, 4096> events;
  const ssize_t got = read(changes_, events.data(), events.size());
  if (got < 0 && errno == EAGAIN) {
    return;
  }
  bool whole =
      got <= 0 || got > static_cast<ssize_t>(events.size() - sizeof(inotify_event) - NAME_MAX - 1);
  for (ssize_t at = 0; at < got && !whole;) {
    const auto *event = reinterpret_cast<const inotify_event *>(events.data() + at);
    const size_t directory = index_of([&](const Made &made) { return made.watch == event->wd; });
    whole = event->len == 0 || (event->mask & IN_Q_OVERFLOW) != 0 || directory == NONE;
    if (!whole) {
      put_back(directory, event->name, event->mask);
    }
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  for (size_t i = 0; whole && i < made_.size(); ++i) {
    if (made_[i].file.entry->kind == Kind::directory) {
      put_back_directory(i);
    }
  }
  // The events of the putting back itself are no input's.
  drain(changes_);
}

// Puts back every entry of `directory` and makes every one missing: 0, or the
// errno of a file that could not be made, but for a fixture larger than the
// file-size limit.
int Workspace::put_back_directory(size_t directory) {
  std::vector<bool> present(made_.size(), false);
  for (const zev_listed &listed : zev_list_directory(made_[directory].held)) {
    put_back(directory, listed.name, APPEARED);
    if (const size_t index = find(directory, listed.name); index != NONE) {
      present[index] = true;
    }
  }
  int error = 0;
  for (size_t i = 0; i < made_.size(); ++i) {
    if (made_[i].parent == directory && !present[i]) {
      const int made = make(i);
      const bool left_out = made == EFBIG && made_[i].file.entry->kind == Kind::fixtures;
      error = error != 0 || left_out ? error : made;
    }
  }
  return error;
}

// Puts back what `name` in `directory` holds after the changes of `mask`: a
// name not of the root's own that appeared goes; one of its own that holds
// another file, or whose bytes or attributes were touched, is made again; a
// FIFO is drained of what a save wrote.
void Workspace::put_back(size_t directory, std::string_view name, uint32_t mask) {
  const int fd = made_[directory].held;
  const std::string text(name);
  const size_t index = find(directory, name);
  if (index == NONE) {
    if ((mask & APPEARED) != 0) {
      zev_remove_tree(fd, text.c_str());
    }
    return;
  }
  struct stat st;
  const bool exists = fstatat(fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && is_own(made_[index], st.st_ino)) {
    const Kind kind = made_[index].file.entry->kind;
    if (kind == Kind::fifo) {
      drain(made_[index].held);
    }
    if ((mask & TOUCHED) == 0 || kind == Kind::fifo || kind == Kind::directory) {
      return;
    }
  }
  if (exists) {
    zev_remove_tree(fd, text.c_str());
  }
  make(index);
}

// Makes file `index` where its directory holds nothing of its name, and holds
// it; a directory is watched and filled. 0, or the errno of what was left out.
int Workspace::make(size_t index) {
  Made &made = made_[index];
  release(made);
  const int parent = made.parent == NONE ? lock_ : made_[made.parent].held;
  const std::string name(made.file.name);
  if (const int error = zev_make_root_file(parent, name.c_str(), made.file); error != 0) {
    return error;
  }
  // Where a file cannot be held (no descriptor left) it stays unrecorded, and
  // is made again the next time its name shows a change.
  made.held =
      openat(parent, name.c_str(), hold_flags(made.file.entry->kind) | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (made.held < 0 || fstat(made.held, &st) != 0) { // no-input: system
    release(made);
    return 0;
  }
  made.inode = st.st_ino;
  if (made.file.entry->kind == Kind::fifo) {
    // The least buffer a pipe has, a page: a store of a few dozen users,
    // which an input of a few hundred bytes makes, fills it, so that inputs
    // reach a save in place that cannot be written whole.
    fcntl(made.held, F_SETPIPE_SZ, 4096);
  }
  if (made.file.entry->kind != Kind::directory) {
    return 0;
  }
  // inotify watches a path, not a descriptor.
  const std::string path = std::string(path_.data()) + "/" + std::string(ROOT_FILE.name) + "/" +
                           std::string(made.file.path);
  made.watch = inotify_add_watch(changes_, path.c_str(), CHANGES);
  if (made.watch < 0) {
    refuse("no inotify watch to see what an input changes (the root takes one a directory, of the "
           "user's fs.inotify.max_user_watches)");
  }
  return put_back_directory(index);
}

// Whether `inode`, found under the name of `made`, is that file as made. A
// disk file system such as ext4 gives a freed inode number to the next file it
// makes, so an input that replaces an entry twice can leave under its name a
// file of the recorded number. But an inode held open is not freed, and no
// file system gives the number of a live inode to another file: a number that
// matches one held is that file. (A new file's ctime can equal the record, its
// clock ticking once a jiffy; not every file system gives a generation.)
bool Workspace::is_own(const Made &made, ino_t inode) {
  return made.held >= 0 && made.inode == inode;
}

// Forgets `made` as made, letting go of the inode held for it; a directory's
// watch goes with the directory.
void Workspace::release(Made &made) {
  if (made.held >= 0) {
    close(made.held);
  }
  made = {made.file, made.parent};
}

// The file called `name` in `directory`, or NONE.
size_t Workspace::find(size_t directory, std::string_view name) const {
  return index_of(
      [&](const Made &made) { return made.parent == directory && made.file.name == name; });
}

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
      const UniqueFd fd(open(found.gl_pathv[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        zev_remove_tree(AT_FDCWD, found.gl_pathv[i]);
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

// Whether the targets can go on after `result` of a put-back: not without a
// watch for a directory of the root; a file that could not be made is left
// out until its name next changes.
bool can_go_on(const zev_result &result) {
  return result.step != zev_step::watch;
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
  // The first parent with room; a machine that cannot run the targets at all
  // is not tried again elsewhere.
  for (const char *parent : PARENTS) {
    result_ = make_in(parent);
    if (result_.ok() || result_.step == zev_step::changes || result_.step == zev_step::watch) {
      break;
    }
  }
  if (!result_.ok() && result_.step != zev_step::changes &&
      result_.step != zev_step::watch) { // no-input: system
    result_ = zev_as_step(std::move(result_), zev_step::room);
  }
  if (result_.ok()) {
    result_ = zev_confine_names(root());
  }
  if (!result_.ok()) {
    remove_all();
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
  changes_ = UniqueFd();
  if (path_[0] != '\0') {
    zev_remove_tree(AT_FDCWD, path_.data());
    path_[0] = '\0';
  }
  lock_ = UniqueFd();
}

// Makes the workspace in `parent`, or fails with nothing left there.
zev_result Workspace::make_in(const char *parent) {
  remove_abandoned_workspaces(parent);
  zev_result made = zev_failed(zev_step::make, EEXIST, parent);
  for (int attempt = 0; attempt < MAKE_ATTEMPTS && !lock_.valid(); ++attempt) {
    snprintf(path_.data(), path_.size(), "%s/%.*sXXXXXX", parent,
             static_cast<int>(WORKSPACE_PREFIX.size()), WORKSPACE_PREFIX.data());
    if (mkdtemp(path_.data()) == nullptr) {
      made = zev_failed(zev_step::make, errno, parent);
      path_[0] = '\0';
      return made;
    }
    lock_ = UniqueFd(open(path_.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    made = lock_.valid() ? zev_done() : zev_failed(zev_step::make, errno, path_.data());
    struct stat st;
    // A sweep that took the lock first may have removed the directory; the
    // lock, once ours, keeps every later sweep out.
    const bool swept = lock_.valid() && (flock(lock_.get(), LOCK_EX) != 0 ||
                                         fstat(lock_.get(), &st) != 0 || st.st_nlink == 0);
    if (swept) { // no-input: runner
      made = zev_failed(zev_step::make, ENOENT, path_.data());
      lock_ = UniqueFd();
    }
  }
  if (made.ok()) {
    changes_ = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    made = changes_.valid() ? zev_done() : zev_failed(zev_step::changes, errno);
  }
  // A full file system is no place for it; a fixture larger than a file-size
  // limit is left out wherever the workspace is.
  if (made.ok()) {
    made = make(0);
  }
  if (!made.ok()) {
    remove_all();
    return made;
  }
  drain(changes_.get());
  return zev_done();
}

zev_result Workspace::restore() {
  if (!result_.ok()) {
    return result_;
  }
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
  const ssize_t got = read(changes_.get(), events.data(), events.size());
  if (got < 0 && errno == EAGAIN) {
    return zev_done();
  }
  ++put_backs_;
  bool whole =
      got <= 0 || got > static_cast<ssize_t>(events.size() - sizeof(inotify_event) - NAME_MAX - 1);
  for (ssize_t at = 0; at < got && !whole;) {
    const auto *event = reinterpret_cast<const inotify_event *>(events.data() + at);
    const size_t directory = index_of([&](const Made &made) { return made.watch == event->wd; });
    whole = event->len == 0 || (event->mask & IN_Q_OVERFLOW) != 0 || directory == NONE;
    if (!whole) {
      if (zev_result put = put_back(directory, event->name, event->mask); !can_go_on(put)) {
        return put;
      }
    }
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  for (size_t i = 0; whole && i < made_.size(); ++i) {
    if (made_[i].file.entry->kind == Kind::directory) {
      if (zev_result put = put_back_directory(i); !can_go_on(put)) {
        return put;
      }
    }
  }
  // The events of the putting back itself are no input's.
  drain(changes_.get());
  return zev_done();
}

// Puts back every entry of `directory` and makes every one missing: done, or
// the first failure to make a file, but for a fixture larger than the
// file-size limit; a failure the targets cannot go on after comes at once.
zev_result Workspace::put_back_directory(size_t directory) {
  std::vector<zev_listed> listed;
  if (zev_result read = zev_list_directory(made_[directory].held.get(), &listed);
      !read.ok()) { // no-input: system
    return read;
  }
  std::vector<bool> present(made_.size(), false);
  zev_result result = zev_done();
  const auto note = [&result](zev_result put) {
    if (result.ok() || !can_go_on(put)) {
      result = std::move(put);
    }
    return can_go_on(result);
  };
  for (const zev_listed &entry : listed) {
    if (!note(put_back(directory, entry.name, APPEARED))) {
      return result;
    }
    if (const size_t index = find(directory, entry.name); index != NONE) {
      present[index] = true;
    }
  }
  for (size_t i = 0; i < made_.size(); ++i) {
    if (made_[i].parent == directory && !present[i]) {
      zev_result made = make(i);
      const bool left_out = made.error == EFBIG && made_[i].file.entry->kind == Kind::fixtures;
      if (!note(left_out ? zev_done() : std::move(made))) {
        return result;
      }
    }
  }
  return result;
}

// Puts back what `name` in `directory` holds after the changes of `mask`: a
// name not of the root's own that appeared goes; one of its own that holds
// another file, or whose bytes or attributes were touched, is made again; a
// FIFO is drained of what a save wrote. Done, or the failure to make it.
zev_result Workspace::put_back(size_t directory, std::string_view name, uint32_t mask) {
  const int fd = made_[directory].held.get();
  const std::string text(name);
  const size_t index = find(directory, name);
  if (index == NONE) {
    if ((mask & APPEARED) != 0) {
      zev_remove_tree(fd, text.c_str());
    }
    return zev_done();
  }
  // Made again in this put-back: what the later events say of the name was
  // done to the file it held before (a save's close comes after its rename).
  if (made_[index].made_in == put_backs_) {
    return zev_done();
  }
  struct stat st;
  const bool exists = fstatat(fd, text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && is_own(made_[index], st.st_ino)) {
    const Kind kind = made_[index].file.entry->kind;
    if (kind == Kind::fifo) {
      drain(made_[index].held.get());
    }
    if ((mask & TOUCHED) == 0 || kind == Kind::fifo || kind == Kind::directory) {
      return zev_done();
    }
  }
  if (exists) {
    zev_remove_tree(fd, text.c_str());
  }
  return make(index);
}

// Makes file `index` where its directory holds nothing of its name, and holds
// it; a directory is watched and filled. Done, or the failure of what was
// left out.
zev_result Workspace::make(size_t index) {
  Made &made = made_[index];
  release(made);
  const int parent = made.parent == NONE ? lock_.get() : made_[made.parent].held.get();
  const std::string name(made.file.name);
  if (zev_result file = zev_make_root_file(parent, name.c_str(), made.file); !file.ok()) {
    return file;
  }
  // Where a file cannot be held (no descriptor left) it stays unrecorded, and
  // is made again the next time its name shows a change.
  made.held = UniqueFd(
      openat(parent, name.c_str(), hold_flags(made.file.entry->kind) | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!made.held.valid() || fstat(made.held.get(), &st) != 0) { // no-input: system
    release(made);
    return zev_done();
  }
  made.inode = st.st_ino;
  made.made_in = put_backs_;
  if (made.file.entry->kind == Kind::fifo) {
    // The least buffer a pipe has, a page: a store of a few dozen users,
    // which an input of a few hundred bytes makes, fills it, so that inputs
    // reach a save in place that cannot be written whole. A kernel that
    // refuses it leaves the FIFO its usual buffer, the same FIFO to inputs
    // but for how much a save fits in.
    fcntl(made.held.get(), F_SETPIPE_SZ, 4096);
  }
  if (made.file.entry->kind != Kind::directory) {
    return zev_done();
  }
  // inotify watches a path, not a descriptor.
  const std::string path = std::string(path_.data()) + "/" + std::string(ROOT_FILE.name) + "/" +
                           std::string(made.file.path);
  made.watch = inotify_add_watch(changes_.get(), path.c_str(), CHANGES);
  if (made.watch < 0) {
    return zev_failed(zev_step::watch, errno, path);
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
  return made.held.valid() && made.inode == inode;
}

// Forgets `made` as made, letting go of the inode held for it; a directory's
// watch goes with the directory.
void Workspace::release(Made &made) {
  made = Made{made.file, made.parent};
}

// The file called `name` in `directory`, or NONE.
size_t Workspace::find(size_t directory, std::string_view name) const {
  return index_of(
      [&](const Made &made) { return made.parent == directory && made.file.name == name; });
}

#include "file.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "lookup.h"
#include "output.h"

namespace {

// Every open of a named file is made so that it cannot wait: a FIFO without a
// peer fails or reads as empty at once, instead of hanging the caller. The
// entry itself is opened, never a link in its place.
constexpr int WRITE_FLAGS = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// The most symbolic links followed in a row, the kernel's own bound.
constexpr int MOST_LINKS = 40;
// Tries for a name of one's own for a temporary file in a shared directory.
constexpr int NAME_ATTEMPTS = 100;
// Tries, a millisecond apart, for the lock of a file that another save is
// replacing at that moment.
constexpr int LOCK_ATTEMPTS = 1000;

// The access ACL, kept as the kernel keeps it: one attribute.
constexpr char ACCESS_ACL[] = "system.posix_acl_access";

// Where every name resolves: set once, at start-up, by the fuzz targets.
constinit zev_root names_root{AT_FDCWD, false};

// A descriptor owned by one scope; closed when it dies, unless released.
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    UniqueFd doomed(fd_);
    fd_ = other.release();
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

constexpr zev_file_result DONE = {zev_file_failure::none, 0};

zev_file_result failed(zev_file_failure failure, int error) {
  return {failure, error};
}
zev_file_result cannot_open(int error = errno) {
  return failed(zev_file_failure::open, error);
}
zev_file_result cannot_write(int error = errno) {
  return failed(zev_file_failure::write, error);
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

zev_file_stamp stamp_of(const struct stat &st) {
  return {S_ISREG(st.st_mode), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// True when `st` is still the file that `stamp` describes.
bool matches(const zev_file_stamp &stamp, const struct stat &st) {
  return S_ISREG(st.st_mode) && stamp.dev == st.st_dev && stamp.ino == st.st_ino &&
         stamp.size == st.st_size && same_time(stamp.mtime, st.st_mtim) &&
         same_time(stamp.ctime, st.st_ctim);
}

// The /proc link that names what `fd` has open.
std::string descriptor_link(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool is_own_stream(int fd, const struct stat &st) {
  struct stat stream;
  return fstat(fd, &stream) == 0 && same_file(stream, st);
}

// --- The resolver ---------------------------------------------------------------

// A sticky directory that anyone may write (/tmp): there, one user's links and
// files are not another's to follow or write.
bool is_shared(const struct stat &dir) {
  return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
}

// The rule of fs.protected_symlinks, fs.protected_regular and
// fs.protected_fifos, kept whatever the host's settings: in a shared
// directory, what belongs to neither the process's user nor the directory's
// owner is left alone.
bool may_use(int dir, const struct stat &entry) {
  struct stat st;
  if (fstatat(dir, "", &st, AT_EMPTY_PATH) != 0) { // no-input: system
    return false;
  }
  if (is_shared(st) && entry.st_uid != geteuid() && entry.st_uid != st.st_uid) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool on_proc(int dir) {
  struct statfs fs;
  const int found = dir == AT_FDCWD ? statfs(".", &fs) : fstatfs(dir, &fs);
  return found == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// A directory to look names up in: one of its own, or one it borrows (the
// root's, or AT_FDCWD), which stays open for as long as the walk needs it.
class Dir {
public:
  Dir() = default;
  explicit Dir(int borrowed) : fd_(borrowed) {}
  explicit Dir(UniqueFd owned)
      : owned_(std::move(owned)), fd_(owned_.valid() ? owned_.get() : -1) {}

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0 || fd_ == AT_FDCWD; }

private:
  UniqueFd owned_;
  int fd_ = -1;
};

enum class Reached : uint8_t {
  nothing,    // no entry: `dir` and `name` say where one would be made
  regular,    // a regular file
  directory,  // a directory, the name's end
  special,    // a device or a FIFO
  socket,     // a named socket
  descriptor, // what a /proc link at the end opens: `at` and `st` only
};

// What a name reached: its last entry and the directory that holds it, or,
// for a descriptor, the file it names opened as a path (O_PATH).
struct Entry {
  Reached kind = Reached::nothing;
  Dir dir;
  std::string name;
  UniqueFd at;
  struct stat st {};
};

Reached kind_of(const struct stat &st) {
  if (S_ISREG(st.st_mode)) {
    return Reached::regular;
  }
  if (S_ISDIR(st.st_mode)) {
    return Reached::directory;
  }
  return S_ISSOCK(st.st_mode) ? Reached::socket : Reached::special;
}

// One walk over a name, a component at a time, from where the root starts it.
class Walk {
public:
  explicit Walk(const zev_root &root) : root_(root) {}

  // Resolves `name` into *entry: true, or false with errno set.
  bool resolve(std::string_view name, Entry *entry);

private:
  bool start(bool absolute);
  bool step_down(const std::string &component);
  bool step_up();
  bool follow(const std::string &component, std::string *rest);
  bool at_proc_link(const std::string &component, bool last, Entry *entry, bool *done);
  bool reached(Reached kind, std::string component, const struct stat &st, Entry *entry);
  int open_beneath(int dir, const char *name, int flags, uint64_t resolve = 0) const;

  const zev_root &root_;
  Dir dir_;
  // Confined only: the directories from the root to `dir_`, by name, so that
  // ".." is looked up from the root again and stops there.
  std::vector<std::string> under_;
  int links_ = 0;
};

int Walk::open_beneath(int dir, const char *name, int flags, uint64_t resolve) const {
  if (!root_.confined) {
    return openat(dir, name, flags);
  }
  return zev_openat2(dir, name, flags, 0, resolve | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

bool Walk::start(bool absolute) {
  under_.clear();
  if (root_.confined || !absolute) {
    dir_ = Dir(root_.confined ? root_.dir : AT_FDCWD);
  } else {
    dir_ = Dir(UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  }
  return dir_.valid();
}

bool Walk::step_down(const std::string &component) {
  const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  dir_ = Dir(UniqueFd(open_beneath(dir_.get(), component.c_str(), flags)));
  under_.push_back(component);
  return dir_.valid();
}

// ".." of the process's own view is the kernel's; a confined one climbs the
// names it came down and stays at the root.
bool Walk::step_up() {
  if (!root_.confined) {
    dir_ = Dir(UniqueFd(openat(dir_.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)));
    return dir_.valid();
  }
  if (!under_.empty()) {
    under_.pop_back();
  }
  if (under_.empty()) {
    dir_ = Dir(root_.dir);
    return true;
  }
  std::string path = under_.front();
  for (size_t i = 1; i < under_.size(); ++i) {
    path += "/" + under_[i];
  }
  const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  dir_ = Dir(UniqueFd(open_beneath(root_.dir, path.c_str(), flags, RESOLVE_NO_SYMLINKS)));
  return dir_.valid();
}

// Puts the target of the symbolic link `component` in front of `rest`, and
// starts again from the top for an absolute one.
bool Walk::follow(const std::string &component, std::string *rest) {
  if (++links_ > MOST_LINKS) {
    errno = ELOOP;
    return false;
  }
  std::array<char, 4096> target;
  const ssize_t length = readlinkat(dir_.get(), component.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) == target.size()) { // no-input: system
    errno = length < 0 ? errno : (length == 0 ? ENOENT : ENAMETOOLONG);
    return false;
  }
  rest->insert(0, target.data(), static_cast<size_t>(length));
  return target[0] != '/' || start(true);
}

// A link of /proc: the kernel's own way to a file or directory a process has
// open, which leads out of any root. In the process's own view the kernel
// opens it; on the way the walk goes on from there, at the end the name is
// that open file. *done when the walk has ended.
bool Walk::at_proc_link(const std::string &component, bool last, Entry *entry, bool *done) {
  if (root_.confined) { // no-input: runner
    errno = ELOOP;
    return false;
  }
  UniqueFd at(openat(dir_.get(), component.c_str(), O_PATH | O_CLOEXEC));
  struct stat st;
  if (!at.valid() || fstat(at.get(), &st) != 0) {
    return false;
  }
  *done = last && !S_ISDIR(st.st_mode);
  if (*done) {
    entry->kind = Reached::descriptor;
    entry->at = std::move(at);
    entry->st = st;
  } else if (last) {
    entry->kind = Reached::directory;
  } else {
    dir_ = Dir(std::move(at));
  }
  return true;
}

bool Walk::reached(Reached kind, std::string component, const struct stat &st, Entry *entry) {
  entry->kind = kind;
  entry->dir = std::move(dir_);
  entry->name = std::move(component);
  entry->st = st;
  return true;
}

// Splits the next component off `rest`, skipping slashes before it.
std::string next_component(std::string *rest) {
  const size_t begin = rest->find_first_not_of('/');
  if (begin == std::string::npos) {
    rest->clear();
    return "";
  }
  const size_t end = rest->find('/', begin);
  std::string component = rest->substr(begin, end - begin);
  rest->erase(0, end == std::string::npos ? rest->size() : end);
  return component;
}

bool Walk::resolve(std::string_view name, Entry *entry) {
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  std::string rest(name);
  if (!start(name[0] == '/')) {
    return false;
  }
  for (;;) {
    const std::string component = next_component(&rest);
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    const bool slash_after = !rest.empty(); // "name/": a directory or nothing
    if (component.empty() || component == "." || component == "..") {
      if (component == ".." && !step_up()) {
        return false;
      }
      if (component.empty() || last) {
        entry->kind = Reached::directory; // "/", "dir/.", "dir/..": the directory itself
        return true;
      }
      continue;
    }
    struct stat st {};
    if (fstatat(dir_.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last || slash_after) {
        return false; // a missing directory on the way, or "missing/"
      }
      return reached(Reached::nothing, component, st, entry);
    }
    bool done = false;
    if (S_ISLNK(st.st_mode) && on_proc(dir_.get())) {
      if (!at_proc_link(component, last, entry, &done)) {
        return false;
      }
    } else if (S_ISLNK(st.st_mode)) {
      if (!may_use(dir_.get(), st) || !follow(component, &rest)) {
        return false;
      }
    } else if (S_ISDIR(st.st_mode) && !last) {
      if (!step_down(component)) {
        return false;
      }
    } else if (!last || (slash_after && !S_ISDIR(st.st_mode))) {
      errno = ENOTDIR; // a file on the way, or "file/"
      return false;
    } else {
      return reached(kind_of(st), component, st, entry);
    }
    if (done) {
      return true;
    }
  }
}

// Opens what `entry` reached with `flags`: the entry by its name, or a
// descriptor's file through its /proc link. *st is what was opened, which
// another process may have put at the name since the walk looked. Invalid
// with errno set.
UniqueFd open_reached(const zev_root &root, const Entry &entry, int flags, struct stat *st) {
  UniqueFd fd;
  if (entry.kind == Reached::descriptor) {
    fd = UniqueFd(open(descriptor_link(entry.at.get()).c_str(), flags & ~O_NOFOLLOW));
  } else if (root.confined) {
    fd = UniqueFd(zev_openat2(entry.dir.get(), entry.name.c_str(), flags, 0,
                              RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  } else {
    fd = UniqueFd(openat(entry.dir.get(), entry.name.c_str(), flags));
  }
  if (fd.valid() && fstat(fd.get(), st) != 0) { // no-input: system
    return UniqueFd();
  }
  return fd;
}

// --- Writing --------------------------------------------------------------------

// Runs the writer into `fd`, which the stream then owns, flushes, syncs where
// the file supports it, and closes, every step checked.
zev_file_result write_to(UniqueFd fd, zev_file_writer writer, const void *context) {
  const int raw = fd.get();
  // A terminal gets control bytes as escapes, as the process's own output does.
  FILE *out = !fd.valid() ? nullptr : isatty(raw) ? zev_output_stream(raw, true) : fdopen(raw, "w");
  if (out == nullptr) {
    return cannot_open();
  }
  fd.release();
  int error = 0;
  if (!writer(out, context) || fflush(out) != 0) {
    error = errno != 0 ? errno : EIO;
  } else if (fsync(raw) != 0 && errno != EINVAL && errno != EROFS) {
    error = errno; // a pipe or a terminal has nothing to sync: EINVAL
  }
  if (fclose(out) != 0 && error == 0) { // no-input: system
    error = errno;
  }
  return error == 0 ? DONE : cannot_write(error);
}

// A random name for a temporary file, hidden.
std::string temporary_name() {
  static constexpr char LETTERS[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<uint8_t, 8> random{};
  if (getrandom(random.data(), random.size(), GRND_NONBLOCK) !=
      static_cast<ssize_t>(random.size())) { // no-input: system
    const auto mixed =
        static_cast<uint64_t>(clock()) * 0x9e3779b97f4a7c15u ^ static_cast<uint64_t>(getpid());
    memcpy(random.data(), &mixed, random.size());
  }
  std::string name = ".zevsave-";
  for (const uint8_t byte : random) {
    name += LETTERS[byte % (sizeof LETTERS - 1)];
  }
  return name;
}

// The new file, made in `dir`: without a name where the file system allows
// it, so that nothing of it can outlive the process until it is linked in;
// elsewhere under a temporary name. 0600 either way.
class NewFile {
public:
  explicit NewFile(int dir) : dir_(dir) {}
  ~NewFile() {
    if (!temporary_.empty()) {
      unlinkat(dir_, temporary_.c_str(), 0);
    }
  }
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;

  bool make();
  int fd() const { return fd_.get(); }
  // A descriptor for the writer, which closes it; the file stays open here.
  UniqueFd for_writing() const { return UniqueFd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)); }
  // Gives the file `name`: over what is there, or never over anything.
  bool place(const std::string &name, bool replace);

private:
  bool name_temporarily();
  bool rename_over(const std::string &name, bool replace);

  int dir_;
  UniqueFd fd_;
  std::string temporary_; // the file's name while it has one of its own
};

bool NewFile::make() {
  fd_ = UniqueFd(openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd_.valid() || (errno != EOPNOTSUPP && errno != EISDIR)) {
    return fd_.valid();
  }
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) { // no-input: runner
    const std::string name = temporary_name();
    fd_ = UniqueFd(
        openat(dir_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_.valid()) {
      temporary_ = name;
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

// Links the nameless file in as `name`, never over an entry that is there.
bool link_nameless(int fd, int dir, const std::string &name) {
  if (linkat(AT_FDCWD, descriptor_link(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  // Without /proc, the descriptor itself (which needs CAP_DAC_READ_SEARCH).
  return errno == ENOENT && linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0;
}

bool NewFile::name_temporarily() {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    const std::string name = temporary_name();
    if (link_nameless(fd_.get(), dir_, name)) {
      temporary_ = name;
      return true;
    }
    if (errno != EEXIST) { // no-input: system
      return false;
    }
  }
  return false;
}

// Makes a rename or a new name durable. The new file is in place when this
// runs, so a failure here is not a failed save.
void sync_directory(int dir) {
  const UniqueFd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) {
    fsync(fd.get());
  }
}

bool NewFile::rename_over(const std::string &name, bool replace) {
  const char *from = temporary_.c_str();
  const bool renamed = replace ? renameat(dir_, from, dir_, name.c_str()) == 0
                               : renameat2(dir_, from, dir_, name.c_str(), RENAME_NOREPLACE) == 0;
  if (renamed) {
    temporary_.clear();
    return true;
  }
  // No RENAME_NOREPLACE here: a new link never replaces either, and the
  // temporary name goes with the destructor.
  return !replace && errno == EINVAL && linkat(dir_, from, dir_, name.c_str(), 0) == 0;
}

bool NewFile::place(const std::string &name, bool replace) {
  bool placed = false;
  if (temporary_.empty() && !replace) {
    placed = link_nameless(fd_.get(), dir_, name);
  } else {
    // A nameless file gets a name only now, right before the rename: a kill
    // between the two is the one moment that can leave it behind.
    placed = (!temporary_.empty() || name_temporarily()) && rename_over(name, replace);
  }
  if (placed) {
    sync_directory(dir_);
  }
  return placed;
}

// --- What a replaced file keeps -----------------------------------------------

// Who may use a file: its owner, group and bits, its access ACL, and the
// user.* attributes, which its owner chose. security.* and trusted.* are
// the kernel's to give.
struct Access {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool has_acl = false;
  std::string acl;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// Reads what `read` (flistxattr or fgetxattr on `fd`, with a name or not)
// gives into *value, however it grows meanwhile: false with errno set.
template <typename Read> bool read_sized(Read read, std::string *value) {
  for (;;) {
    const ssize_t size = read(nullptr, 0);
    if (size < 0) {
      return false;
    }
    value->resize(static_cast<size_t>(size));
    const ssize_t got = read(value->data(), value->size());
    if (got >= 0) {
      value->resize(static_cast<size_t>(got));
      return true;
    }
    if (errno != ERANGE) { // no-input: system
      return false;
    }
  }
}

bool read_access(int fd, const struct stat &st, Access *access) {
  access->uid = st.st_uid;
  access->gid = st.st_gid;
  access->mode = st.st_mode & 07777;
  std::string names;
  if (!read_sized([fd](char *to, size_t size) { return flistxattr(fd, to, size); }, &names)) {
    return errno == ENOTSUP; // a file system without attributes: none to keep
  }
  for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
    const std::string name(names.c_str() + at);
    const bool acl = name == ACCESS_ACL;
    if (!acl && !name.starts_with("user.")) {
      continue;
    }
    std::string value;
    const auto get = [&](char *to, size_t size) { return fgetxattr(fd, name.c_str(), to, size); };
    if (!read_sized(get, &value)) {
      if (errno == ENODATA) { // no-input: system
        continue;             // removed since it was listed
      }
      return false;
    }
    if (acl) {
      access->has_acl = true;
      access->acl = std::move(value);
    } else {
      access->attributes.emplace_back(name, std::move(value));
    }
  }
  return true;
}

// Gives the new file open on `fd` the access of the old one. The owner where
// the process may give it (root may; another user keeps at most the group,
// and must keep that); no ACL where the old file had none, whatever the
// directory's default ACL gave the new one; the bits last, since a change of
// owner clears set-id bits. False with errno set where one cannot be given.
bool give_access(int fd, const Access &access) {
  if (fchown(fd, access.uid, access.gid) != 0 &&
      fchown(fd, static_cast<uid_t>(-1), access.gid) != 0) {
    return false;
  }
  if (access.has_acl) {
    if (fsetxattr(fd, ACCESS_ACL, access.acl.data(), access.acl.size(), 0) != 0) {
      return false;
    }
  } else if (fremovexattr(fd, ACCESS_ACL) != 0 && errno != ENODATA &&
             errno != ENOTSUP) { // no-input: system
    return false;
  }
  for (const auto &[name, value] : access.attributes) {
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      return false;
    }
  }
  return fchmod(fd, access.mode) == 0;
}

// --- The three actions ------------------------------------------------------------

zev_file_result changed(int error) {
  return failed(zev_file_failure::changed, error);
}

// Takes the lock of the file about to be replaced, which every save holds
// from its last look at the name to its rename, so that two saves over one
// file take turns and the second sees the first one's file. A file system
// without locks is saved unlocked; a lock held longer than a second fails
// with EWOULDBLOCK.
bool lock_for_replacing(int fd) {
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) { // no-input: runner
      return true;
    }
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  errno = EWOULDBLOCK;
  return false;
}

// The regular file `entry` reached, replaced by a new one with the content
// and the old one's access, once that is complete on disk. With `read_from`,
// only the very file read is replaced.
zev_file_result replace_regular(const zev_root &root, const Entry &entry, zev_file_writer writer,
                                const void *context, const zev_file_stamp *read_from) {
  // Opened for writing, as a file that may not be written is not to be
  // replaced either; the descriptor carries the lock. Another file put at the
  // name since the walk looked is replaced instead, unless a read is held to.
  struct stat st;
  const UniqueFd old = open_reached(root, entry, WRITE_FLAGS, &st);
  if (!old.valid()) {
    return read_from != nullptr && errno == ENOENT ? changed(ENOENT) : cannot_open();
  }
  if (read_from != nullptr && !same_file(st, entry.st)) {
    return changed(ESTALE);
  }
  if (!S_ISREG(st.st_mode)) { // no-input: runner
    return cannot_write(EAGAIN);
  }
  Access access;
  if (!read_access(old.get(), st, &access)) {
    return cannot_write();
  }
  NewFile made(entry.dir.get());
  if (!made.make()) {
    return cannot_open();
  }
  if (!give_access(made.fd(), access)) {
    return cannot_write();
  }
  if (const zev_file_result written = write_to(made.for_writing(), writer, context);
      written.failure != zev_file_failure::none) {
    return written;
  }
  if (!lock_for_replacing(old.get())) { // no-input: runner
    return cannot_write();
  }
  struct stat now;
  const bool same = fstatat(entry.dir.get(), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(now.st_mode) && same_file(now, st);
  if (read_from != nullptr && (!same || !matches(*read_from, now))) {
    return changed(ESTALE);
  }
  if (!same) {                   // no-input: runner
    return cannot_write(EAGAIN); // another file took the name meanwhile: not ours
  }
  return made.place(entry.name, true) ? DONE : cannot_write();
}

// A new file at the name where nothing is, named only once complete on disk
// and never over a file that appeared there meanwhile.
zev_file_result make_new(const Entry &entry, zev_file_writer writer, const void *context) {
  NewFile made(entry.dir.get());
  if (!made.make()) {
    return cannot_open();
  }
  if (const zev_file_result written = write_to(made.for_writing(), writer, context);
      written.failure != zev_file_failure::none) {
    return written;
  }
  return made.place(entry.name, false) ? DONE : cannot_write();
}

// True when `fd` may be written: a standard output closed at start-up is
// /dev/null open for reading only, which is no output to save through.
bool writable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// The process's own output or error stream, and its descriptor, when `st` is
// the file it writes to; null otherwise.
FILE *standard_stream_of(const struct stat &st, int *fd) {
  for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
    if (is_own_stream(standard, st) && writable(standard)) {
      *fd = standard;
      return standard == STDOUT_FILENO ? stdout : stderr;
    }
  }
  return nullptr;
}

// Holds SIGPIPE back while a save writes into a pipe, FIFO or socket whose
// reader may leave: the write then fails with EPIPE, a failed save that keeps
// the store, instead of the signal ending the process. A SIGPIPE that the
// write raised is taken back before the mask is restored; one that was
// already pending is left for the process.
class SigpipeHeld {
public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (!pending_before_) {
      const timespec none = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld &) = delete;
  SigpipeHeld &operator=(const SigpipeHeld &) = delete;

private:
  sigset_t pipe_;
  sigset_t old_;
  bool pending_before_ = false;
};

// Through the process's own output or error stream, in order with the rest of
// what it writes there.
zev_file_result write_standard(FILE *stream, int fd, zev_file_writer writer, const void *context) {
  fflush(stdout);
  const SigpipeHeld held;
  if (!writer(stream, context) || fflush(stream) != 0) {
    return cannot_write(errno != 0 ? errno : EIO);
  }
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) { // no-input: system
    return cannot_write();
  }
  return DONE;
}

// A device, a FIFO or a pipe, written in place. A reader that is there gets
// the content at its own pace, except under a confined root, where no write
// waits.
zev_file_result write_in_place(const zev_root &root, const Entry &entry, zev_file_writer writer,
                               const void *context) {
  struct stat st;
  UniqueFd fd = open_reached(root, entry, WRITE_FLAGS, &st);
  if (!fd.valid()) {
    return cannot_open();
  }
  if (S_ISREG(st.st_mode) && entry.kind != Reached::descriptor) { // no-input: runner
    return cannot_write(EAGAIN); // a file put at the name meanwhile is not written in place
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  const int blocking = root.confined ? flags : flags & ~O_NONBLOCK;
  if (flags < 0 || fcntl(fd.get(), F_SETFL, blocking) != 0) { // no-input: system
    return cannot_open();
  }
  // What the process printed so far goes first to a terminal or pipe that it
  // shares with the file.
  fflush(stdout);
  const SigpipeHeld held;
  return write_to(std::move(fd), writer, context);
}

// What the save of a name that reached something to be written in place
// does: the process's own streams through themselves; refused, the session's
// own input and any other regular file behind a /proc link.
zev_file_result save_in_place(const zev_root &root, const Entry &entry, zev_file_writer writer,
                              const void *context) {
  if (S_ISFIFO(entry.st.st_mode) && is_own_stream(STDIN_FILENO, entry.st)) {
    return cannot_open(EDEADLK); // its only reader is the writer
  }
  if (entry.kind == Reached::descriptor) {
    int fd = -1;
    if (FILE *stream = standard_stream_of(entry.st, &fd); stream != nullptr) {
      return write_standard(stream, fd, writer, context);
    }
    if (S_ISREG(entry.st.st_mode)) {
      return failed(zev_file_failure::descriptor, EBADF);
    }
    if (S_ISSOCK(entry.st.st_mode)) {
      return cannot_open(ENXIO);
    }
  }
  return write_in_place(root, entry, writer, context);
}

// A pipe or FIFO that is one of the process's own standard streams: reading
// it would take the session's own commands or output.
bool is_own_pipe(const struct stat &st) {
  return S_ISFIFO(st.st_mode) &&
         (is_own_stream(STDIN_FILENO, st) || is_own_stream(STDOUT_FILENO, st) ||
          is_own_stream(STDERR_FILENO, st));
}

} // namespace

const zev_root &zev_names_root() {
  return names_root;
}

bool zev_confine_names(int dir) {
  // A probe of openat2 itself: without it there is no way to keep a name
  // beneath the directory, and nothing is confined.
  const int probe = zev_openat2(dir, ".", O_PATH | O_CLOEXEC, 0, RESOLVE_BENEATH);
  if (probe < 0) {
    return false;
  }
  close(probe);
  names_root = zev_root{dir, true};
  return true;
}

zev_file_result zev_file_read(const zev_root &root, const char *name, FILE **in,
                              zev_file_stamp *stamp) {
  *in = nullptr;
  Entry entry;
  if (!Walk(root).resolve(name, &entry)) {
    return cannot_open();
  }
  if (entry.kind == Reached::nothing || entry.kind == Reached::directory) {
    return cannot_open(entry.kind == Reached::nothing ? ENOENT : EISDIR);
  }
  struct stat st;
  UniqueFd fd = open_reached(root, entry, READ_FLAGS, &st);
  if (!fd.valid()) {
    return cannot_open();
  }
  if (is_own_pipe(st)) {
    return cannot_open(EDEADLK);
  }
  *in = fdopen(fd.get(), "r");
  if (*in == nullptr) { // no-input: alloc
    return cannot_open();
  }
  fd.release();
  *stamp = stamp_of(st);
  return DONE;
}

zev_file_result zev_file_save(const zev_root &root, const char *name, zev_file_writer writer,
                              const void *context, const zev_file_stamp *read_from) {
  // Only a regular file that was read has a stamp to hold the name to.
  const zev_file_stamp *held = read_from != nullptr && read_from->regular ? read_from : nullptr;
  Entry entry;
  if (!Walk(root).resolve(name, &entry)) {
    return held != nullptr && errno == ENOENT ? changed(ENOENT) : cannot_open();
  }
  const bool owned_kind = entry.kind == Reached::regular || S_ISFIFO(entry.st.st_mode);
  if (owned_kind && entry.kind != Reached::descriptor && !may_use(entry.dir.get(), entry.st)) {
    return cannot_open();
  }
  // A regular file is checked once more under its lock, right before the rename.
  if (held != nullptr && entry.kind != Reached::regular) {
    const bool same = entry.kind != Reached::nothing && matches(*held, entry.st);
    if (!same) {
      return changed(entry.kind == Reached::nothing ? ENOENT : ESTALE);
    }
  }
  switch (entry.kind) {
  case Reached::nothing:
    return make_new(entry, writer, context);
  case Reached::regular:
    return replace_regular(root, entry, writer, context, held);
  case Reached::directory:
    return cannot_open(EISDIR);
  case Reached::socket:
    return cannot_open(ENXIO);
  case Reached::special:
  case Reached::descriptor:
    break;
  }
  return save_in_place(root, entry, writer, context);
}

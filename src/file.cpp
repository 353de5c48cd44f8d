#include "file.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output.h"
#include "resolve.h"
#include "unique_fd.h"

namespace {

// Every open here opens the entry itself, never a link in its place, and
// cannot wait: a FIFO without a peer fails, or reads as empty, at once.
constexpr int WRITE_FLAGS = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

constexpr int NAME_ATTEMPTS = 100;  // for a temporary name of one's own
constexpr int LOCK_ATTEMPTS = 1000; // a millisecond apart: a second in all
constexpr int REPLACE_ATTEMPTS = 5; // of a file that others keep replacing
constexpr char ACCESS_ACL[] = "system.posix_acl_access";
// The largest attribute value and list of names the kernel keeps.
constexpr size_t ATTRIBUTE_ROOM = 65536;

// The failures of this layer, with the errno of the call just made unless
// given.
zev_result cannot_open(int error = errno) {
  return zev_failed(zev_step::open, error);
}
zev_result cannot_write(int error = errno) {
  return zev_failed(zev_step::write, error);
}
zev_result changed(int error) {
  return zev_failed(zev_step::changed, error);
}
// The regular file to replace changed hands meanwhile: the save is made anew.
zev_result moved() {
  return zev_failed(zev_step::again, EAGAIN);
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// True when `st` is still the file that `stamp` describes.
bool matches(const zev_file_stamp &stamp, const struct stat &st) {
  return S_ISREG(st.st_mode) && stamp.dev == st.st_dev && stamp.ino == st.st_ino &&
         stamp.size == st.st_size && same_time(stamp.mtime, st.st_mtim) &&
         same_time(stamp.ctime, st.st_ctim);
}

bool is_own_stream(int fd, const struct stat &st) {
  struct stat stream;
  return fstat(fd, &stream) == 0 && same_file(stream, st);
}

// Whether `fd` is the terminal that the session reads its commands from, by
// whichever device node it was opened (/dev/tty names the controlling one).
bool is_input_terminal(int fd) { // no-input: unconfined
  unsigned int opened = 0;
  unsigned int input = 0;
  return ioctl(fd, TIOCGDEV, &opened) == 0 && ioctl(STDIN_FILENO, TIOCGDEV, &input) == 0 &&
         opened == input;
}

// --- Writing --------------------------------------------------------------------

// Gives the new file `fd` the mode bits of the old file `old`, once its
// content is in: a write by a process without CAP_FSETID clears set-ID bits,
// and a mode change that may not keep one drops it unsaid. A set-user-ID
// bit goes only with the owner kept, a set-group-ID bit only with the group
// kept, and the bits are read back: EPERM where one is not kept.
zev_result keep_mode(int fd, const struct stat &old) {
  const mode_t bits = old.st_mode & 07777;
  struct stat now;
  if (fstat(fd, &now) != 0) { // no-input: system
    return cannot_write();
  }
  if (((bits & S_ISUID) != 0 && now.st_uid != old.st_uid) ||
      ((bits & S_ISGID) != 0 && now.st_gid != old.st_gid)) { // no-input: runner
    return cannot_write(EPERM);
  }
  if (fchmod(fd, bits) != 0 || fstat(fd, &now) != 0) { // no-input: system
    return cannot_write();
  }
  if ((now.st_mode & 07777) != bits) { // no-input: runner
    return cannot_write(EPERM);
  }
  return zev_done();
}

// Runs the writer into `fd`, which the stream then owns, flushes, gives the
// file the mode of `mode_of` where one is given, syncs where the file
// supports it (a pipe or a terminal does not: EINVAL), and closes, every step
// checked. The stream is the one the process's own output is written by, so
// that a terminal gets control bytes as escapes.
zev_result write_to(UniqueFd fd, zev_file_writer writer, const void *context,
                    const struct stat *mode_of = nullptr) {
  const int raw = fd.get();
  FILE *out = fd.valid() ? zev_output_stream(raw, true) : nullptr;
  if (out == nullptr) {
    return cannot_open();
  }
  fd.release();
  zev_result result = zev_done();
  if (!writer(out, context) || fflush(out) != 0) {
    result = cannot_write(errno != 0 ? errno : EIO);
  } else if (mode_of != nullptr) {
    result = keep_mode(raw, *mode_of);
  }
  if (result.ok() && fsync(raw) != 0 && errno != EINVAL && errno != EROFS) {
    result = cannot_write();
  }
  if (fclose(out) != 0 && result.ok()) { // no-input: system
    result = cannot_write();
  }
  return result;
}

// Tries `take` on fresh hidden names until one was not taken already (EEXIST):
// done with the name in *name, or the failure of the last try.
template <typename Take> zev_result take_fresh_name(Take take, std::string *name) {
  zev_result taken = cannot_write(EEXIST);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::array<uint8_t, 8> random{};
    if (getrandom(random.data(), random.size(), GRND_NONBLOCK) < 0) { // no-input: system
      const uint64_t mixed = static_cast<uint64_t>(clock()) * 0x9e3779b97f4a7c15u ^
                             static_cast<uint64_t>(getpid()) << 20 ^ static_cast<uint64_t>(attempt);
      memcpy(random.data(), &mixed, random.size());
    }
    *name = ".zevsave-";
    for (const uint8_t byte : random) {
      *name += "abcdefghijklmnopqrstuvwxyz0123456789"[byte % 36];
    }
    taken = take(name->c_str());
    if (taken.ok() || taken.error != EEXIST) {
      return taken;
    }
  }
  return taken;
}

// Makes a rename or a new name durable. The new file is in place when this
// runs, so a failure here is not a failed save.
void sync_directory(int dir) {
  const UniqueFd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) {
    fsync(fd.get());
  }
}

// Links the nameless file open on `fd` in as `name`, never over an entry.
zev_result link_nameless(int fd, int dir, const char *name) {
  if (linkat(AT_FDCWD, zev_descriptor_link(fd).c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) {
    return zev_done();
  }
  // No /proc: the descriptor itself, which needs CAP_DAC_READ_SEARCH.
  if (errno == ENOENT && linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) {
    return zev_done();
  }
  return cannot_write();
}

// Whether `dir` lets a name in it be renamed away or removed: not (`open`,
// EPERM) where it is append-only or immutable (chattr +a, +i), so that a
// temporary once named would stay. The flags are read through a descriptor
// open for reading, as the ioctl needs; a directory that cannot be opened
// so, or a file system without the flags, lets names go.
zev_result lets_names_go(int dir) {
  const UniqueFd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    return zev_done();
  }
  if ((flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) { // no-input: runner
    return cannot_open(EPERM);
  }
  return zev_done();
}

// The new file, 0600, in the directory of the entry it is to take: nameless
// where the file system allows it, so that nothing of it can outlive the
// process until it is placed; elsewhere under a temporary name, removed with
// the object unless placed.
class NewFile {
public:
  explicit NewFile(int dir) : dir_(dir) {}
  ~NewFile() { discard(); }
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;

  zev_result make();
  // Removes the temporary name the file has, if any: empty, or the path of
  // the temporary where it could not be removed.
  std::string discard();
  int fd() const { return fd_.get(); }
  // A descriptor for the writer's stream, which closes it.
  UniqueFd for_writing() const { return UniqueFd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)); }
  // Gives the file `name`: over what is there, or never over anything.
  zev_result place(const std::string &name, bool replace);

private:
  int dir_;
  UniqueFd fd_;
  std::string temporary_; // the file's own name, while it has one
};

// Whatever the umask, 0600.
zev_result only_for_owner(int fd) {
  return fchmod(fd, 0600) == 0 ? zev_done() : cannot_open();
}

zev_result NewFile::make() {
  fd_ = UniqueFd(openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd_.valid()) {
    return only_for_owner(fd_.get());
  }
  if (errno != EOPNOTSUPP && errno != EISDIR) {
    return cannot_open();
  }
  const auto create = [this](const char *name) { // no O_TMPFILE: a named temporary
    fd_ = UniqueFd(openat(dir_, name, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd_.valid() ? zev_done() : cannot_open();
  };
  zev_result named = lets_names_go(dir_);
  if (named.ok()) {
    named = take_fresh_name(create, &temporary_);
  }
  if (!named.ok()) {
    temporary_.clear();
    return named;
  }
  return only_for_owner(fd_.get());
}

std::string NewFile::discard() {
  std::string left;
  if (!temporary_.empty() && unlinkat(dir_, temporary_.c_str(), 0) != 0 &&
      errno != ENOENT) { // no-input: runner
    left = temporary_;
    std::array<char, 4096> path{};
    const ssize_t length =
        readlink(zev_descriptor_link(dir_).c_str(), path.data(), path.size() - 1);
    if (length > 0 && path[0] == '/') {
      left = std::string(path.data(), static_cast<size_t>(length)) + "/" + temporary_;
    }
  }
  temporary_.clear();
  return left;
}

zev_result NewFile::place(const std::string &name, bool replace) {
  const char *to = name.c_str();
  if (temporary_.empty() && !replace) {
    if (zev_result linked = link_nameless(fd_.get(), dir_, to); !linked.ok()) {
      return linked;
    }
  } else {
    // A nameless file is named only now, right before the rename: a kill
    // between the two is the one moment that can leave it behind.
    const auto link = [this](const char *temporary) {
      return link_nameless(fd_.get(), dir_, temporary);
    };
    if (temporary_.empty()) {
      if (zev_result named = take_fresh_name(link, &temporary_); !named.ok()) {
        temporary_.clear();
        return named;
      }
    }
    const char *from = temporary_.c_str();
    const bool renamed = replace ? renameat(dir_, from, dir_, to) == 0
                                 : renameat2(dir_, from, dir_, to, RENAME_NOREPLACE) == 0;
    // No RENAME_NOREPLACE here: a new link never replaces either.
    if (!renamed && (replace || errno != EINVAL || linkat(dir_, from, dir_, to, 0) != 0)) {
      return cannot_write();
    }
    if (renamed) {
      temporary_.clear();
    }
  }
  sync_directory(dir_);
  return zev_done();
}

// Gives the new file `to` the access of the old file `from` (status `old`):
// its access ACL exactly (none where it has none, whatever the directory's
// default ACL gave the new file) and its user.* attributes, which its owner
// chose; security.* and trusted.* are the kernel's to give. Then the owner
// where the process may give it (root may; another user keeps at most the
// group, and must keep that); the bits come once the content is in
// (keep_mode). Fails where one cannot be given.
zev_result keep_owner(int from, int to, const struct stat &old) {
  // Most files have no attribute at all: only those that do pay for room.
  const ssize_t any = flistxattr(from, nullptr, 0);
  std::string names(any > 0 ? ATTRIBUTE_ROOM : 0, '\0');
  std::string value(names.size(), '\0');
  const ssize_t listed = any > 0 ? flistxattr(from, names.data(), names.size()) : any;
  if (listed < 0 && errno != ENOTSUP) { // no-input: system
    return cannot_write();
  }
  bool acl = false;
  for (size_t at = 0; listed > 0 && at < static_cast<size_t>(listed);
       at += strlen(names.c_str() + at) + 1) {
    const char *name = names.c_str() + at;
    if (strcmp(name, ACCESS_ACL) != 0 && strncmp(name, "user.", 5) != 0) {
      continue;
    }
    acl = acl || strcmp(name, ACCESS_ACL) == 0;
    const ssize_t size = fgetxattr(from, name, value.data(), value.size());
    if (size < 0 || fsetxattr(to, name, value.data(), static_cast<size_t>(size), 0) != 0) {
      return cannot_write();
    }
  }
  if (!acl && fremovexattr(to, ACCESS_ACL) != 0 && errno != ENODATA &&
      errno != ENOTSUP) { // no-input: system
    return cannot_write();
  }
  return fchown(to, old.st_uid, old.st_gid) == 0 ||
                 fchown(to, static_cast<uid_t>(-1), old.st_gid) == 0
             ? zev_done()
             : cannot_write();
}

// Takes the lock of the file about to be replaced, which every save holds
// from its last look at the name to its rename, so that two saves over one
// file take turns and the second sees the first one's file. A file system
// without locks is saved unlocked; a lock held for a second fails with
// EWOULDBLOCK.
zev_result lock_for_replacing(int fd) {
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 ||
        (errno != EWOULDBLOCK && errno != EINTR)) { // no-input: runner
      return zev_done();
    }
    const timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return cannot_write(EWOULDBLOCK);
}

// --- The three actions ------------------------------------------------------------

// `result` of a save that made `made`: a failure also names the temporary
// that could not be removed, if any.
zev_result discarding_on_failure(NewFile &made, zev_result result) {
  if (!result.ok()) {
    result.left = made.discard();
  }
  return result;
}

// The replace of `old`, open as `held`, by `made` (see replace_regular).
zev_result fill_and_replace(NewFile &made, int held, const struct stat &old, const zev_entry &entry,
                            zev_file_writer writer, const void *context,
                            const zev_file_stamp *read_from) {
  if (zev_result made_new = made.make(); !made_new.ok()) {
    return made_new;
  }
  if (zev_result kept = keep_owner(held, made.fd(), old); !kept.ok()) {
    return kept;
  }
  if (zev_result written = write_to(made.for_writing(), writer, context, &old); !written.ok()) {
    return written;
  }
  if (zev_result locked = lock_for_replacing(held); !locked.ok()) { // no-input: runner
    return locked;
  }
  // Still the file opened, and, its access being copied from it, not changed
  // since (a store read by open is held to its whole stamp).
  struct stat now;
  const bool same = fstatat(entry.dir.get(), entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(now.st_mode) && same_file(now, old) &&
                    same_time(now.st_ctim, old.st_ctim);
  if (read_from != nullptr && (!same || !matches(*read_from, now))) { // no-input: runner
    return changed(ESTALE);
  }
  if (!same) { // no-input: runner
    return moved();
  }
  return made.place(entry.name, true);
}

// Replaces a regular file by a new one with the content and the old one's
// access, once the new one is complete on disk. With `read_from`, only the
// very file read is replaced; without, another file put at the name since
// the walk looked is replaced instead. Nothing is named in a directory that
// would keep the name. Without `read_from`, a file that changed hands
// meanwhile is to be replaced again (`again`).
zev_result replace_regular(const zev_root &root, const zev_entry &entry, zev_file_writer writer,
                           const void *context, const zev_file_stamp *read_from) {
  // Opened for writing, as a file that may not be written is not to be
  // replaced either; the descriptor carries the lock.
  struct stat old;
  UniqueFd held;
  if (zev_result opened = zev_open_entry(root, entry, WRITE_FLAGS, &held, &old); !opened.ok()) {
    return read_from != nullptr && opened.error == ENOENT ? changed(ENOENT)
                                                          : cannot_open(opened.error);
  }
  if (read_from != nullptr && !same_file(old, entry.st)) { // no-input: runner
    return changed(ESTALE);
  }
  if (!S_ISREG(old.st_mode)) { // no-input: runner
    return read_from == nullptr ? moved() : cannot_write(EAGAIN);
  }
  // The owner rule, for the file opened too.
  if (zev_result use = zev_may_use(entry.dir.get(), old); !use.ok()) { // no-input: runner
    return cannot_open(use.error);
  }
  if (zev_result go = lets_names_go(entry.dir.get()); !go.ok()) { // no-input: runner
    return go;
  }
  NewFile made(entry.dir.get());
  return discarding_on_failure(
      made, fill_and_replace(made, held.get(), old, entry, writer, context, read_from));
}

// The new file `made` filled and given the name (see make_new).
zev_result fill_and_name(NewFile &made, const zev_entry &entry, zev_file_writer writer,
                         const void *context) {
  if (zev_result made_new = made.make(); !made_new.ok()) {
    return made_new;
  }
  if (zev_result written = write_to(made.for_writing(), writer, context); !written.ok()) {
    return written;
  }
  return made.place(entry.name, false);
}

// Where nothing is at the name, makes a new file, which takes the name only
// once complete on disk and never over a file that appeared there meanwhile.
zev_result make_new(const zev_entry &entry, zev_file_writer writer, const void *context) {
  NewFile made(entry.dir.get());
  return discarding_on_failure(made, fill_and_name(made, entry, writer, context));
}

// Holds SIGPIPE back while a save writes into a pipe, FIFO or socket whose
// reader may leave: the write then fails with EPIPE, a failed save that keeps
// the store, instead of the signal ending the process. A SIGPIPE that the
// write raised is taken back; one that was pending before is left.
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
    const timespec none = {0, 0};
    while (!pending_before_ && sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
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

// The process's own output or error stream when `st` is what it writes to
// (a standard output closed at start-up is /dev/null open only for reading,
// no output to save through), with its descriptor in *fd; else null.
FILE *standard_stream_of(const struct stat &st, int *fd) { // no-input: unconfined
  for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
    const int flags = fcntl(standard, F_GETFL);
    if (is_own_stream(standard, st) && flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      *fd = standard;
      return standard == STDOUT_FILENO ? stdout : stderr;
    }
  }
  return nullptr;
}

// Writes a device, a FIFO or a pipe in place, and the process's own output
// or error through its own stream, in order with the rest of what it writes
// there. It refuses a pipe that is the process's own input, whose only
// reader is the writer, and any other regular file behind a /proc link. A reader
// that is there gets the content at its own pace, except under a confined
// root, where no write waits.
zev_result write_in_place(const zev_root &root, const zev_entry &entry, zev_file_writer writer,
                          const void *context) {
  if (S_ISFIFO(entry.st.st_mode) && is_own_stream(STDIN_FILENO, entry.st)) { // no-input: unconfined
    return cannot_open(EDEADLK);
  }
  // A descriptor that refuses writes refuses the save too, as a standard
  // stream closed at start-up does, open on /dev/null for reading only.
  const bool descriptor = entry.kind == zev_reached::descriptor;
  if (descriptor && !entry.open_for_writing && !S_ISREG(entry.st.st_mode)) { // no-input: unconfined
    return cannot_open(EBADF);
  }
  int standard = -1;
  FILE *stream = descriptor ? standard_stream_of(entry.st, &standard) : nullptr;
  if (stream == nullptr && descriptor && !S_ISCHR(entry.st.st_mode) && !S_ISBLK(entry.st.st_mode) &&
      !S_ISFIFO(entry.st.st_mode)) { // no-input: unconfined
    return S_ISREG(entry.st.st_mode) ? zev_failed(zev_step::descriptor, EBADF) : cannot_open(ENXIO);
  }
  fflush(stdout); // what was printed so far goes first, to a terminal shared
  const SigpipeHeld held;
  if (stream != nullptr) { // no-input: unconfined
    if (!writer(stream, context) || fflush(stream) != 0) {
      return cannot_write(errno != 0 ? errno : EIO);
    }
    return fsync(standard) == 0 || errno == EINVAL || errno == EROFS ? zev_done() : cannot_write();
  }
  struct stat st;
  UniqueFd fd;
  zev_result opened = zev_open_entry(root, entry, WRITE_FLAGS, &fd, &st);
  if (opened.ok() && !descriptor && S_ISFIFO(st.st_mode)) {
    opened = zev_may_use(entry.dir.get(), st); // what was opened is held to the owner rule too
  }
  if (!opened.ok()) {
    return cannot_open(opened.error);
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (S_ISREG(st.st_mode) || flags < 0 ||
      fcntl(fd.get(), F_SETFL, root.confined ? flags : flags & ~O_NONBLOCK) != 0) {
    return cannot_write(S_ISREG(st.st_mode) ? EAGAIN : errno); // a file put there meanwhile
  }
  return write_to(std::move(fd), writer, context);
}

// One save: the name resolved and its action taken; `again` when the
// regular file to replace changed or gave way to another meanwhile.
zev_result save_once(const zev_root &root, const char *name, zev_file_writer writer,
                     const void *context, const zev_file_stamp *held) {
  zev_entry entry;
  if (zev_result resolved = zev_resolve(root, name, &entry); !resolved.ok()) {
    return held != nullptr && resolved.error == ENOENT ? changed(ENOENT)
                                                       : cannot_open(resolved.error);
  }
  // The owner rule for a FIFO comes before its open, which its reader would
  // see; a regular file is held to it once opened, which changes nothing.
  if (entry.kind == zev_reached::special && S_ISFIFO(entry.st.st_mode)) {
    if (zev_result use = zev_may_use(entry.dir.get(), entry.st); !use.ok()) {
      return cannot_open(use.error);
    }
  }
  // A regular file is held to the stamp under its lock, right before the rename.
  if (held != nullptr && entry.kind != zev_reached::regular &&
      (entry.kind == zev_reached::nothing || !matches(*held, entry.st))) {
    return changed(entry.kind == zev_reached::nothing ? ENOENT : ESTALE);
  }
  switch (entry.kind) {
  case zev_reached::nothing:
    return make_new(entry, writer, context);
  case zev_reached::regular:
    return replace_regular(root, entry, writer, context, held);
  case zev_reached::directory:
    return cannot_open(EISDIR);
  case zev_reached::socket:
    return cannot_open(ENXIO);
  case zev_reached::special:
  case zev_reached::descriptor:
    break;
  }
  return write_in_place(root, entry, writer, context);
}

} // namespace

namespace {

zev_result read_entry(const zev_root &root, const char *name, FILE **in, zev_file_stamp *stamp) {
  zev_entry entry;
  if (zev_result resolved = zev_resolve(root, name, &entry); !resolved.ok()) {
    return cannot_open(resolved.error);
  }
  if (entry.kind == zev_reached::nothing || entry.kind == zev_reached::directory) {
    return cannot_open(entry.kind == zev_reached::nothing ? ENOENT : EISDIR);
  }
  // The session's own input named through a /proc link, whatever it is (a
  // regular file would give the script itself, a socket no store at all),
  // before anything is opened.
  if ((entry.kind == zev_reached::descriptor || entry.kind == zev_reached::special) &&
      is_own_stream(STDIN_FILENO, entry.st)) { // no-input: unconfined
    return cannot_open(EDEADLK);
  }
  struct stat st;
  UniqueFd fd;
  if (zev_result opened = zev_open_entry(root, entry, READ_FLAGS, &fd, &st); !opened.ok()) {
    return cannot_open(opened.error);
  }
  // The session's own input by any name where it is no regular file (a
  // terminal, a pipe), and a pipe that is its own output: reading it would
  // take the session's own commands or output.
  if (!S_ISREG(st.st_mode) &&
      (is_own_stream(STDIN_FILENO, st) || (S_ISCHR(st.st_mode) && is_input_terminal(fd.get())) ||
       (S_ISFIFO(st.st_mode) && (is_own_stream(STDOUT_FILENO, st) ||
                                 is_own_stream(STDERR_FILENO, st))))) { // no-input: unconfined
    return cannot_open(EDEADLK);
  }
  *in = fdopen(fd.get(), "r");
  if (*in == nullptr) { // no-input: alloc
    return cannot_open();
  }
  fd.release();
  *stamp = {S_ISREG(st.st_mode), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return zev_done();
}

// `result` with the name the caller gave, where it failed.
zev_result named(zev_result result, const char *name) {
  if (!result.ok()) {
    result.name = name;
  }
  return result;
}

} // namespace

zev_result zev_file_read(const zev_root &root, const char *name, FILE **in, zev_file_stamp *stamp) {
  *in = nullptr;
  return named(read_entry(root, name, in, stamp), name);
}

zev_result zev_file_save(const zev_root &root, const char *name, zev_file_writer writer,
                         const void *context, const zev_file_stamp *read_from) {
  // Only a regular file that was read has a stamp to hold the name to.
  const zev_file_stamp *held = read_from != nullptr && read_from->regular ? read_from : nullptr;
  // Without one, whatever another session put at the name meanwhile is
  // replaced in its turn: the save is made again, a few times at most, and
  // then fails as a write that could not be made.
  for (int attempt = 1;; ++attempt) {
    zev_result result = save_once(root, name, writer, context, held);
    if (result.step != zev_step::again) {
      return named(std::move(result), name);
    }
    if (attempt == REPLACE_ATTEMPTS) { // no-input: runner
      return named(zev_as_step(std::move(result), zev_step::write), name);
    }
  }
}

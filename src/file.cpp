#include "file.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "lookup.h"

namespace {

// Every open of a named file is made so that it cannot wait: a FIFO without a
// peer fails or reads as empty at once, instead of hanging the caller.
constexpr int WRITE_FLAGS = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The most symbolic links followed in a row, the kernel's own bound.
constexpr int MOST_LINKS = 40;

// Tries for a name of one's own for the new file in a shared directory.
constexpr int NAME_ATTEMPTS = 100;
// Tries, a millisecond apart, for the lock of a file that another save is
// replacing at that moment.
constexpr int LOCK_ATTEMPTS = 1000;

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

zev_save_result failed(zev_save_failure failure, int error) {
  return {failure, error};
}

constexpr zev_save_result SAVED = {zev_save_failure::none, 0};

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

bool read_from_file(const zev_file_stamp *read_from) {
  return read_from != nullptr && read_from->regular;
}

// --- Places: a directory, opened, and one name in it --------------------------
//
// A name is resolved once, by zev_open_name, to the directory that holds its
// last component. What follows acts on that one component in that directory,
// which no further lookup can lead outside the root: it is neither "." nor "..",
// and a link there is never followed (fstatat without following, renameat and
// linkat, which follow none).

struct Place {
  UniqueFd dir;
  std::string name;
};

// Opens the directory of `path` under `root`, links and all, and keeps the
// last component: true, or false with errno set.
bool open_place(const zev_root &root, std::string_view path, Place *place) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string_view::npos
                                    ? "."
                                    : (slash == 0 ? "/" : std::string(path.substr(0, slash)));
  place->name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (place->name.empty()) {
    errno = ENOENT; // "" or a name that ends in a slash: nothing to make
    return false;
  }
  if (place->name == "." || place->name == "..") {
    errno = EISDIR;
    return false;
  }
  place->dir =
      UniqueFd(zev_open_name(root, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  return place->dir.valid();
}

// The status of the entry itself, a link not followed: true, or false with
// errno set.
bool entry_status(const Place &place, struct stat *st) {
  return fstatat(place.dir.get(), place.name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// True when the entry is the file `st` itself, a regular file, not a link to it.
bool holds_file(const Place &place, const struct stat &st) {
  struct stat entry;
  if (!entry_status(place, &entry)) {
    return false;
  }
  if (!S_ISREG(entry.st_mode) || !same_file(entry, st)) {
    errno = ENOENT;
    return false;
  }
  return true;
}

// The /proc link that names what `fd` has open.
std::string descriptor_link(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The kernel's own name of what `fd` has open, from the machine's "/", or ""
// with errno set where there is none (no /proc, a deleted file).
std::string kernel_path_of(int fd) {
  std::array<char, 4096> path;
  const ssize_t length = readlink(descriptor_link(fd).c_str(), path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) == path.size() || path[0] != '/') {
    errno = length < 0 ? errno : ENOENT;
    return "";
  }
  return std::string(path.data(), static_cast<size_t>(length));
}

// The kernel's name of what `fd` has open as a name under `root`: the same
// name for the process's own view, the part below the root's directory for a
// confined root ("/" for that directory itself); "" with errno set when it
// has none there.
std::string path_under_root(const zev_root &root, int fd) {
  std::string path = kernel_path_of(fd);
  if (path.empty() || !root.confined) {
    return path;
  }
  const std::string top = kernel_path_of(root.dir);
  if (top.empty() || top == "/") {
    return top.empty() ? "" : path;
  }
  if (path == top) {
    return "/";
  }
  if (!path.starts_with(top) || path[top.size()] != '/') {
    errno = ENOENT;
    return "";
  }
  return path.substr(top.size());
}

// The directory entry that a rename may replace: that of the regular file open
// on `fd` (whose status is `st`), when the name leads to it by its own last
// component or by ordinary symbolic links, which the kernel has followed.
// False with errno set when there is none to be found.
bool find_place(const zev_root &root, int fd, const struct stat &st, const char *name,
                Place *place) {
  if (open_place(root, name, place) && holds_file(*place, st)) {
    return true;
  }
  place->dir = UniqueFd(); // its descriptor's room serves the second look
  const std::string path = path_under_root(root, fd);
  return !path.empty() && open_place(root, path, place) && holds_file(*place, st);
}

// Opens the existing file that `name` leads to for writing: the descriptor, or
// -1 with errno set. *proc_link tells whether a /proc link led there, which
// only the process's own view follows. A chain of more links than the kernel
// follows fails with ELOOP.
int open_existing_for_writing(const zev_root &root, const char *name, bool *proc_link) {
  *proc_link = false;
  const int fd = zev_open_name(root, name, WRITE_FLAGS, 0, RESOLVE_NO_MAGICLINKS);
  if (fd >= 0 || errno != ELOOP || root.confined) {
    return fd;
  }
  const int through_proc = zev_open_name(root, name, WRITE_FLAGS, 0);
  *proc_link = through_proc >= 0;
  return through_proc;
}

// --- Writing ------------------------------------------------------------------

// Closes a stream that has been written, `written` telling whether every write
// before succeeded. True when both did; otherwise false with *error the errno
// of the first failure, so that a failed write is not hidden by its close.
bool close_written(FILE *out, bool written, int *error) {
  *error = errno;
  if (fclose(out) != 0 && written) { // no-input: system
    *error = errno;
    return false;
  }
  return written;
}

// A write stream on `fd`, which it then owns; null with errno set, `fd` still
// owned by the caller.
FILE *stream_on(UniqueFd &fd) {
  FILE *out = fdopen(fd.get(), "w");
  if (out != nullptr) {
    fd.release();
  }
  return out;
}

// Writes the content into `out` and closes it: true, or false with *error
// set. `durable` adds an fsync before the close.
bool write_and_close(zev_file_writer writer, const void *context, FILE *out, bool durable,
                     int *error) {
  const bool written =
      writer(out, context) && fflush(out) == 0 && (!durable || fsync(fileno(out)) == 0);
  return close_written(out, written, error);
}

// A random name for a new file beside the one it is to replace, hidden.
std::string temporary_name() {
  static constexpr char LETTERS[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<uint8_t, 8> random{};
  if (getrandom(random.data(), random.size(), GRND_NONBLOCK) !=
      static_cast<ssize_t>(random.size())) { // no-input: system
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t mixed =
        static_cast<uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15u ^ static_cast<uint64_t>(getpid());
    memcpy(random.data(), &mixed, random.size());
  }
  std::string name = ".zevsave-";
  for (const uint8_t byte : random) {
    name += LETTERS[byte % (sizeof LETTERS - 1)];
  }
  return name;
}

// The new file, made in `dir` without a name where the file system allows it:
// then nothing of it can outlive the process until it is linked in. Elsewhere
// it is a named temporary file, *temp_name. 0600 either way. Invalid with
// errno set on failure.
UniqueFd make_new_file(int dir, std::string *temp_name) {
  UniqueFd fd(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR)) {
    return fd;
  }
  for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) { // no-input: runner
    const std::string name = temporary_name();
    fd = UniqueFd(
        openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid() || errno != EEXIST) {
      if (fd.valid()) {
        *temp_name = name;
      }
      return fd;
    }
  }
  return fd;
}

// Gives the nameless file open on `fd` the name `name` in `dir`; fails with
// EEXIST rather than replace anything.
bool link_nameless(int fd, int dir, const std::string &name) {
  if (linkat(AT_FDCWD, descriptor_link(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  // Without /proc, the descriptor itself (which needs CAP_DAC_READ_SEARCH).
  return errno == ENOENT && linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Links the nameless file in under a fresh temporary name, *temp_name.
bool link_as_temporary(int fd, int dir, std::string *temp_name) {
  for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
    *temp_name = temporary_name();
    if (link_nameless(fd, dir, *temp_name)) {
      return true;
    }
    if (errno != EEXIST) { // no-input: system
      break;
    }
  }
  temp_name->clear();
  return false;
}

// Renames `from` to `to` in `dir` unless `to` exists, which fails with EEXIST.
bool rename_without_replacing(int dir, const std::string &from, const std::string &to) {
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL) {
    return false;
  }
  // A file system without RENAME_NOREPLACE: a new link never replaces either.
  if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) { // no-input: runner
    return false;
  }
  unlinkat(dir, from.c_str(), 0);
  return true;
}

// Removes a named temporary file after a failure, keeping errno.
void remove_temporary(int dir, const std::string &temp_name) {
  if (!temp_name.empty()) { // no-input: runner
    const int error = errno;
    unlinkat(dir, temp_name.c_str(), 0);
    errno = error;
  }
}

// Makes a rename or a new name durable. The new file is in place when this
// runs, so a failure here is not a failed save.
void sync_directory(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Gives the new file the owner, group and permission bits of the one it
// replaces. Owner and group are given where the process may give them (root
// may; another user may at most choose one of its own groups); the bits
// always, and after the owner, whose change may clear set-id bits.
bool keep_owner_and_mode(int fd, const struct stat &old) {
  if (fchown(fd, old.st_uid, old.st_gid) != 0) { // no-input: runner
    fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return fchmod(fd, old.st_mode & 07777) == 0;
}

// Takes the lock of the file about to be replaced, which every save holds
// from its last look at the name to its rename, so that two saves over one
// file take turns and the second sees the first one's file. A file system
// without locks is saved unlocked; one held longer than a second fails with
// EWOULDBLOCK.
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
  return false;
}

// The new file, written and closed but not yet given its final name.
struct NewFile {
  std::string temp_name; // empty while the file has no name
  UniqueFd keep;         // the nameless file, held open to be linked in
};

// Writes the content into a new file in `dir` and closes it, complete on
// disk. With `old`, the file it is to replace, the new one takes its owner,
// group and bits first. Nothing is left behind on failure.
zev_save_result write_new_file(int dir, const struct stat *old, zev_file_writer writer,
                               const void *context, NewFile *made) {
  UniqueFd out = make_new_file(dir, &made->temp_name);
  if (!out.valid()) {
    return failed(zev_save_failure::open, errno);
  }
  if (old != nullptr && !keep_owner_and_mode(out.get(), *old)) { // no-input: system
    remove_temporary(dir, made->temp_name);
    return failed(zev_save_failure::write, errno);
  }
  // The stream closes its descriptor, so a nameless file is linked in through
  // a duplicate that lives on past the stream.
  if (made->temp_name.empty()) {
    made->keep = UniqueFd(fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
    if (!made->keep.valid()) { // no-input: system
      return failed(zev_save_failure::open, errno);
    }
  }
  FILE *stream = stream_on(out);
  if (stream == nullptr) { // no-input: system
    remove_temporary(dir, made->temp_name);
    return failed(zev_save_failure::open, errno);
  }
  int error = 0;
  if (!write_and_close(writer, context, stream, true, &error)) {
    remove_temporary(dir, made->temp_name);
    return failed(zev_save_failure::write, error);
  }
  return SAVED;
}

// Writes a new file in the place's directory and, once it is complete on
// disk, renames it over the entry, checked once more to hold the file `old`
// that `held` has open (and, with `read_from`, the very file read): a crash
// leaves the old file or the new one.
zev_save_result save_by_replacing(const Place &place, const struct stat &old, int held,
                                  zev_file_writer writer, const void *context,
                                  const zev_file_stamp *read_from) {
  const int dir = place.dir.get();
  NewFile made;
  if (const zev_save_result result = write_new_file(dir, &old, writer, context, &made);
      result.failure != zev_save_failure::none) {
    return result;
  }
  if (!lock_for_replacing(held)) { // no-input: runner
    remove_temporary(dir, made.temp_name);
    return failed(zev_save_failure::write, EWOULDBLOCK);
  }
  struct stat now;
  const bool same = holds_file(place, old) && entry_status(place, &now);
  if (read_from_file(read_from) && (!same || !matches(*read_from, now))) {
    remove_temporary(dir, made.temp_name);
    return failed(zev_save_failure::changed, ESTALE);
  }
  if (!same) { // no-input: system
    // Another name was put in its place meanwhile: that is not ours to replace.
    remove_temporary(dir, made.temp_name);
    return failed(zev_save_failure::write, EAGAIN);
  }
  // A nameless file gets a name only now, right before the rename: a kill
  // between the two is the one moment that can leave it behind.
  if (made.temp_name.empty() &&
      !link_as_temporary(made.keep.get(), dir, &made.temp_name)) { // no-input: system
    return failed(zev_save_failure::write, errno);
  }
  if (renameat(dir, made.temp_name.c_str(), dir, place.name.c_str()) != 0) { // no-input: system
    remove_temporary(dir, made.temp_name);
    return failed(zev_save_failure::write, errno);
  }
  sync_directory(dir);
  return SAVED;
}

// Makes the file at a name where nothing is; the name is given only once the
// file is complete on disk, and never over a file that appeared there
// meanwhile.
zev_save_result save_as_new(const Place &place, zev_file_writer writer, const void *context) {
  const int dir = place.dir.get();
  NewFile made;
  if (const zev_save_result result = write_new_file(dir, nullptr, writer, context, &made);
      result.failure != zev_save_failure::none) {
    return result;
  }
  const bool named = made.temp_name.empty()
                         ? link_nameless(made.keep.get(), dir, place.name)
                         : rename_without_replacing(dir, made.temp_name, place.name);
  if (!named) {
    remove_temporary(dir, made.temp_name);
    return failed(zev_save_failure::write, errno);
  }
  sync_directory(dir);
  return SAVED;
}

bool same_as_descriptor(int fd, const struct stat &st) {
  struct stat stream;
  return fstat(fd, &stream) == 0 && same_file(stream, st);
}

// True when `fd` may be written: a standard output closed at start-up is
// /dev/null open for reading only, which is no output to save through.
bool writable(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// True when `st` is a pipe or FIFO that is one of the process's own standard
// streams: reading it would take the session's own commands or output.
bool is_own_pipe(const struct stat &st) {
  return S_ISFIFO(st.st_mode) &&
         (same_as_descriptor(STDIN_FILENO, st) || same_as_descriptor(STDOUT_FILENO, st) ||
          same_as_descriptor(STDERR_FILENO, st));
}

// The process's own output or error stream when `st` is the file it writes
// to, else null. What is saved to that file goes through the stream, so that
// it lands in order with the rest of the output instead of over it.
FILE *standard_stream_of(const struct stat &st) {
  if (same_as_descriptor(STDOUT_FILENO, st) && writable(STDOUT_FILENO)) {
    return stdout;
  }
  if (same_as_descriptor(STDERR_FILENO, st) && writable(STDERR_FILENO)) {
    return stderr;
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

// The whole content, rendered into memory: false with errno set.
bool render(zev_file_writer writer, const void *context, std::string *content) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *memory = open_memstream(&buffer, &size);
  if (memory == nullptr) { // no-input: alloc
    return false;
  }
  bool rendered = writer(memory, context);
  int error = errno;
  if (fclose(memory) != 0 && rendered) { // no-input: alloc
    rendered = false;
    error = errno;
  }
  if (rendered) {
    content->assign(buffer, size);
  }
  free(buffer);
  errno = error;
  return rendered;
}

// Writes all of `bytes` into `fd` from its start: false with errno set.
bool write_all_at(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t wrote =
        pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (wrote < 0) { // no-input: system
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// The first `most` bytes of the regular file open on `fd` (for writing
// only), read through a descriptor of its own: false with errno set, where
// the file may not be read.
bool read_prefix(int fd, size_t most, std::string *content) {
  const UniqueFd in(open(descriptor_link(fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    return false;
  }
  content->resize(most);
  size_t done = 0;
  for (ssize_t got = 1; got > 0 && done < most; done += static_cast<size_t>(got)) {
    got = pread(in.get(), content->data() + done, most - done, static_cast<off_t>(done));
    if (got < 0) { // no-input: system
      return false;
    }
  }
  content->resize(done);
  return true;
}

// True when the process may make a file of `size` bytes (RLIMIT_FSIZE).
bool within_size_limit(off_t size) {
  rlimit limit{};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         static_cast<rlim_t>(size) <= limit.rlim_cur;
}

// Gives the file open on `fd` a modification time other than `before`, which
// a save that stamped it then would take for the file it read: a clock that
// ticks once a jiffy can leave an overwrite within the same tick unseen. The
// time moves on by the least step that the file system keeps (a nanosecond,
// a second, or the two seconds of FAT).
void mark_changed(int fd, const timespec &before) {
  constexpr std::array<timespec, 3> STEPS = {timespec{0, 1}, timespec{1, 0}, timespec{2, 0}};
  struct stat st;
  for (size_t i = 0; fstat(fd, &st) == 0 && same_time(st.st_mtim, before) && i < STEPS.size();
       ++i) {
    timespec later = {before.tv_sec + STEPS[i].tv_sec, before.tv_nsec + STEPS[i].tv_nsec};
    if (later.tv_nsec >= 1000000000) { // no-input: dead
      later = {later.tv_sec + 1, later.tv_nsec - 1000000000};
    }
    const std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, later};
    futimens(fd, times.data());
  }
}

// Writes the content over the regular file open on `fd`, which has no entry
// of its own to replace, and whose status was `before`. A file that cannot
// take it all (a size limit, a full disk, a failing device) is put back as
// it was: the limit is checked and room taken first, and over a write that
// fails all the same the old bytes it covered, kept in memory, are written
// back (where the file may be read). A file that nothing was written to is
// left untouched, so that a save can be tried again.
zev_save_result overwrite_regular(int fd, const struct stat &before, zev_file_writer writer,
                                  const void *context) {
  std::string content, old;
  if (!render(writer, context, &content)) { // no-input: alloc
    return failed(zev_save_failure::write, errno);
  }
  const auto size = static_cast<off_t>(content.size());
  if (!within_size_limit(size)) {
    return failed(zev_save_failure::write, EFBIG);
  }
  const bool kept = read_prefix(fd, content.size(), &old);
  if (size > 0 && fallocate(fd, 0, 0, size) != 0 && errno != EOPNOTSUPP) {
    // ext4 keeps what a failed fallocate added to the file's size.
    const int error = errno;
    struct stat now;
    if (fstat(fd, &now) == 0 && now.st_size != before.st_size) {
      ftruncate(fd, before.st_size);
    }
    return failed(zev_save_failure::write, error);
  }
  if (!write_all_at(fd, content) || ftruncate(fd, size) != 0) {
    const int error = errno;
    if (kept) {
      write_all_at(fd, old);
    }
    ftruncate(fd, before.st_size);
    return failed(zev_save_failure::write, error);
  }
  mark_changed(fd, before.st_mtim);
  return SAVED;
}

// Writes into what `fd` has open: a device, a pipe, or a regular file behind a
// /proc link to a descriptor, which has no directory entry to replace. Such a
// file is written under the lock that saves which replace it take, and only
// if it is still the one read. A reader that exists gets the content at its
// own pace, except under a confined root, where no write waits.
zev_save_result save_in_place(const zev_root &root, UniqueFd fd, const struct stat &st,
                              zev_file_writer writer, const void *context,
                              const zev_file_stamp *read_from) {
  if (S_ISFIFO(st.st_mode) && same_as_descriptor(STDIN_FILENO, st)) {
    return failed(zev_save_failure::open, EDEADLK); // its only reader is the writer
  }
  FILE *const standard = standard_stream_of(st);
  struct stat now = st;
  if (S_ISREG(st.st_mode) && standard == nullptr) {
    if (!lock_for_replacing(fd.get())) { // no-input: runner
      return failed(zev_save_failure::write, EWOULDBLOCK);
    }
    if (fstat(fd.get(), &now) != 0) { // no-input: system
      return failed(zev_save_failure::write, errno);
    }
  }
  if (read_from_file(read_from) && !matches(*read_from, now)) {
    return failed(zev_save_failure::changed, ESTALE); // not the file read, or not as read
  }
  // What the process printed so far goes first to a terminal or pipe that it
  // shares with the file.
  fflush(stdout);
  if (standard != nullptr) {
    if (!writer(standard, context) || fflush(standard) != 0) {
      return failed(zev_save_failure::write, errno);
    }
    return SAVED;
  }
  if (S_ISREG(st.st_mode)) {
    return overwrite_regular(fd.get(), now, writer, context);
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  const int blocking = root.confined ? flags : flags & ~O_NONBLOCK;
  if (flags < 0 || fcntl(fd.get(), F_SETFL, blocking) != 0) { // no-input: system
    return failed(zev_save_failure::write, errno);
  }
  FILE *stream = stream_on(fd);
  if (stream == nullptr) { // no-input: system
    return failed(zev_save_failure::open, errno);
  }
  const SigpipeHeld held;
  int error = 0;
  if (!write_and_close(writer, context, stream, false, &error)) {
    return failed(zev_save_failure::write, error);
  }
  return SAVED;
}

// True when the kernel would follow the link whose status is `link` in the
// directory `dir`: in a sticky directory that anyone may write, only a link
// of the process's own user or of the directory's owner is followed (the
// rule of fs.protected_symlinks, kept whatever the setting). EACCES if not.
bool may_follow(int dir, const struct stat &link) {
  struct stat st;
  if (fstat(dir, &st) != 0) { // no-input: system
    return false;
  }
  const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  if (shared && link.st_uid != geteuid() && link.st_uid != st.st_uid) {
    errno = EACCES;
    return false;
  }
  return true;
}

// Opens, in *next, the place that the symbolic link at `link` points to.
// The process's own view takes a relative target from the link's directory
// itself, as the kernel does; a confined root must look every name up from
// its top, so there it goes by that directory's kernel name (which needs
// /proc).
zev_save_result follow_link(const zev_root &root, const Place &link, Place *next) {
  std::array<char, 4096> to;
  const ssize_t length = readlinkat(link.dir.get(), link.name.c_str(), to.data(), to.size());
  if (length <= 0 || static_cast<size_t>(length) == to.size()) { // no-input: system
    return failed(zev_save_failure::open, length < 0 ? errno : ENAMETOOLONG);
  }
  std::string path(to.data(), static_cast<size_t>(length));
  zev_root from = root;
  if (path[0] != '/' && !root.confined) {
    from = zev_root{link.dir.get(), false};
  } else if (path[0] != '/') {
    const std::string directory = path_under_root(root, link.dir.get());
    if (directory.empty()) {
      return failed(zev_save_failure::write, errno);
    }
    path = directory + "/" + path;
  }
  if (!open_place(from, path, next)) {
    return failed(zev_save_failure::open, errno);
  }
  return SAVED;
}

// Finds, in *target, the place where the file that a dangling link names is
// to be made: the link read and followed, through any further links, as the
// kernel follows them to create a file.
zev_save_result place_of_dangling_link(const zev_root &root, Place link, Place *target) {
  for (int followed = 0; followed < MOST_LINKS; ++followed) {
    struct stat st;
    if (!entry_status(link, &st)) { // no-input: system
      return failed(zev_save_failure::open, errno);
    }
    if (!S_ISLNK(st.st_mode)) {                       // no-input: runner
      return failed(zev_save_failure::write, EEXIST); // a file appeared there meanwhile
    }
    if (!may_follow(link.dir.get(), st)) {
      return failed(zev_save_failure::open, errno);
    }
    Place next;
    if (const zev_save_result followed_to = follow_link(root, link, &next);
        followed_to.failure != zev_save_failure::none) {
      return followed_to;
    }
    if (!entry_status(next, &st)) {
      if (errno != ENOENT) { // no-input: system
        return failed(zev_save_failure::open, errno);
      }
      *target = std::move(next);
      return SAVED;
    }
    link = std::move(next);
  }
  return failed(zev_save_failure::open, ELOOP);
}

// True when `name`, in the process's own view, ends at a link of /proc (such
// as /proc/self/fd/N, or /dev/stdout, which leads to one), which names an
// open file rather than a directory entry; false when it ends at an entry,
// itself or through ordinary links (/proc/self/cwd/NAME).
bool names_a_descriptor(const zev_root &root, const char *name) {
  Place place;
  if (!open_place(root, name, &place)) {
    return true;
  }
  for (int followed = 0; followed < MOST_LINKS; ++followed) {
    struct statfs fs;
    struct stat st;
    if (fstatfs(place.dir.get(), &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC) {
      return true;
    }
    if (!entry_status(place, &st) || !S_ISLNK(st.st_mode)) {
      return false;
    }
    Place next;
    if (follow_link(root, place, &next).failure != zev_save_failure::none) {
      return true;
    }
    place = std::move(next);
  }
  return true;
}

// A dangling symbolic link: the file it names is made where the link leads,
// as a write through the link would make it, but only once complete on disk
// and never over a file that appeared there meanwhile, so that a crash
// leaves no empty or partial file behind.
zev_save_result save_through_dangling_link(const zev_root &root, Place link, zev_file_writer writer,
                                           const void *context) {
  Place target;
  if (const zev_save_result found = place_of_dangling_link(root, std::move(link), &target);
      found.failure != zev_save_failure::none) {
    return found;
  }
  return save_as_new(target, writer, context);
}

} // namespace

const zev_root &zev_names_root() {
  return names_root;
}

bool zev_confine_names(int dir) {
  // A probe of openat2 itself: without it there is no way to keep a name
  // beneath the directory, and nothing is confined.
  const int probe = zev_openat2(dir, ".", O_PATH | O_CLOEXEC, 0, RESOLVE_IN_ROOT);
  if (probe < 0) {
    return false;
  }
  close(probe);
  names_root = zev_root{dir, true};
  return true;
}

int zev_open_name(const zev_root &root, const char *name, int flags, mode_t mode,
                  uint64_t resolve) {
  if (root.confined) {
    resolve |= RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  }
  if (resolve == 0) {
    return openat(root.dir, name, flags, mode);
  }
  const int fd = zev_openat2(root.dir, name, flags, mode, resolve);
  if (fd < 0 && errno == ENOSYS && !root.confined) { // no-input: runner
    return openat(root.dir, name, flags, mode);      // kernels before openat2
  }
  return fd;
}

zev_file_stamp zev_stamp_of(const struct stat &st) {
  return {S_ISREG(st.st_mode), st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

FILE *zev_file_read(const zev_root &root, const char *name, zev_file_stamp *stamp) {
  UniqueFd fd(zev_open_name(root, name, READ_FLAGS, 0));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    return nullptr;
  }
  if (is_own_pipe(st)) {
    errno = EDEADLK;
    return nullptr;
  }
  *stamp = zev_stamp_of(st);
  FILE *in = fdopen(fd.get(), "r");
  if (in != nullptr) {
    fd.release();
  }
  return in;
}

zev_save_result zev_file_save(const zev_root &root, const char *name, zev_file_writer writer,
                              const void *context, const zev_file_stamp *read_from) {
  bool proc_link = false;
  UniqueFd fd(open_existing_for_writing(root, name, &proc_link));
  if (!fd.valid()) {
    if (errno != ENOENT) {
      // A file that may not be written, a FIFO that nobody reads, a
      // directory, a link loop: refused as opening it for writing is.
      return failed(zev_save_failure::open, errno);
    }
    if (read_from_file(read_from)) {
      return failed(zev_save_failure::changed, ENOENT); // the file read is gone
    }
    Place place;
    if (!open_place(root, name, &place)) {
      return failed(zev_save_failure::open, errno);
    }
    struct stat link;
    if (entry_status(place, &link)) {
      return save_through_dangling_link(root, std::move(place), writer, context);
    }
    return save_as_new(place, writer, context);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) { // no-input: system
    return failed(zev_save_failure::open, errno);
  }
  if (S_ISREG(st.st_mode) && proc_link && !names_a_descriptor(root, name)) {
    // A /proc link only on the way (/proc/self/cwd/NAME): the name ends at an
    // entry, or at ordinary links to one, to be replaced like any other.
    proc_link = false;
  }
  if (!S_ISREG(st.st_mode) || proc_link) {
    return save_in_place(root, std::move(fd), st, writer, context, read_from);
  }
  // A regular file is replaced or left alone: never written in place.
  Place place;
  if (!find_place(root, fd.get(), st, name, &place)) {
    return failed(zev_save_failure::write, errno);
  }
  return save_by_replacing(place, st, fd.get(), writer, context, read_from);
}

#include "core.h"

#include <array>
#include <bsd/string.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "validation.h"

namespace {

// Every open of a store file is made so that it cannot wait: a FIFO without a
// peer fails or reads as empty at once, instead of hanging the session.
constexpr int WRITE_FLAGS = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

constexpr char ADMIN[] = "admin";
constexpr char MASK[] = "********";

struct FileCloser {
  void operator()(FILE *file) const { fclose(file); }
};
using ReadFile = std::unique_ptr<FILE, FileCloser>;

void report_no_memory(const char *what) { // no-input: alloc
  perror(what);
  zev_error("Could not allocate memory!");
}

// The rule for a password that is about to be stored: 0, or 8 reported with the
// mask, since a message never shows a password.
int check_new_password(const char *password) {
  const int status = zev_is_valid_password(password);
  if (status != 0) {
    zev_error("Invalid password '%s'!", MASK);
  }
  return status;
}

// Returns a new entry with `next` null, or null (reported) when memory is out.
// A name longer than 10 characters, possible only from a store file, is cut.
zev_node *create_node(const char *user, const uint8_t *salt, const uint8_t *hash) {
  auto *node = static_cast<zev_node *>(malloc(sizeof(zev_node)));
  if (node == nullptr) { // no-input: alloc
    report_no_memory("malloc");
    return nullptr;
  }
  strlcpy(node->user, user, sizeof node->user);
  memcpy(node->salt.data(), salt, ZEV_SALT_SIZE);
  memcpy(node->hash.data(), hash, ZEV_HASH_SIZE);
  node->next = nullptr;
  return node;
}

// Draws a fresh salt into `salt` and the digest of it and `password` into
// `hash`: 0, or 13 when no salt can be drawn.
int draw_salted_hash(const char *password, uint8_t *salt, uint8_t *hash) {
  if (int status = zev_generate_salt(salt); status != 0) { // no-input: random
    return status;
  }
  return zev_hash_password(salt, password, hash);
}

// Makes an entry with a fresh salt and stores it in *link: 0, 13 or 15. On
// failure *link is not written.
int create_node_p(const char *user, const char *password, zev_node **link) {
  uint8_t salt[ZEV_SALT_SIZE];
  uint8_t hash[ZEV_HASH_SIZE];
  if (int status = draw_salted_hash(password, salt, hash); status != 0) { // no-input: random
    return status;
  }
  zev_node *node = create_node(user, salt, hash);
  if (node == nullptr) { // no-input: alloc
    return ZEV_NO_MEMORY;
  }
  *link = node;
  return 0;
}

// Reports a name that no entry has; returns 5.
int report_no_such_user(const char *user) {
  zev_error("User '%s' does not exist!", user);
  return ZEV_NO_SUCH_USER;
}

// The first entry named `user`, from `head` on, or null.
zev_node *find_user(const zev_data *store, const char *user) {
  for (zev_node *node = store->head; node != nullptr; node = node->next) {
    if (strcmp(node->user, user) == 0) {
      return node;
    }
  }
  return nullptr;
}

// --- Reading the store file -------------------------------------------------

// The store file as a stream, or null with errno set. The open cannot wait
// (a FIFO without a writer reads as empty), and neither can a read: one that
// would wait is an error, never the end of the file.
FILE *open_for_reading(const char *file) {
  const int fd = open(file, READ_FLAGS);
  if (fd < 0) {
    return nullptr;
  }
  FILE *in = fdopen(fd, "r");
  if (in == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return in;
}

void report_open_for_reading(const char *file) {
  perror(file);
  zev_error("Could not open file '%s' for reading!", file);
}

// Reports the first bad line of a store file, `what` naming the test it failed;
// returns 12.
int report_corrupt_line(const char *file, int line_number, const char *what) {
  zev_error("Corrupt file '%s' at line %d [%s] !", file, line_number, what);
  return ZEV_CORRUPT_FILE;
}

// Parses one store-file line into a new entry in *node: ZEV_OK, ZEV_CORRUPT_FILE
// (reported with the line's number) or ZEV_NO_MEMORY.
int parse_entry(char *line, const char *file, int line_number, zev_node **node) {
  char *line_fields[3];
  uint8_t salt[ZEV_SALT_SIZE];
  uint8_t hash[ZEV_HASH_SIZE];
  if (zev_split_line(line, ':', line_fields, 3) != 3) {
    return report_corrupt_line(file, line_number, "entries");
  }
  if (zev_decode_hex_string(line_fields[1], salt, ZEV_SALT_SIZE) == 0) {
    return report_corrupt_line(file, line_number, "salt");
  }
  if (zev_decode_hex_string(line_fields[2], hash, ZEV_HASH_SIZE) == 0) {
    return report_corrupt_line(file, line_number, "hash");
  }
  *node = create_node(line_fields[0], salt, hash);
  return *node == nullptr ? ZEV_NO_MEMORY : ZEV_OK;
}

// The first line must be "admin", and `password` must give its digest. The
// entry's name is the line's field whole: a field is cut only past 10
// characters, so no longer field reads as "admin".
int admit_administrator(const zev_node *first, const char *password, const char *file) {
  if (strcmp(first->user, ADMIN) != 0) {
    return report_corrupt_line(file, 1, "must start with admin user");
  }
  uint8_t vhash[ZEV_HASH_SIZE];
  zev_hash_password(first->salt.data(), password, vhash);
  if (memcmp(vhash, first->hash.data(), ZEV_HASH_SIZE) != 0) {
    zev_error("Password mismatch for admin user!");
    return ZEV_PASSWORD_MISMATCH;
  }
  return 0;
}

// Appends one entry per line of `in` to the empty record `store`, keeping the
// tail so that a file of n lines costs O(n). On failure the entries linked so
// far stay in the record for the caller to free.
int read_entries(FILE *in, const char *password, zev_data *store) {
  char line[1024];
  int line_number = 0;
  zev_node **tail = &store->head;
  while (fgets(line, sizeof line, in) != nullptr) {
    ++line_number;
    zev_node *node = nullptr;
    if (int status = parse_entry(line, store->file, line_number, &node); status != 0) {
      return status;
    }
    if (line_number == 1) {
      if (int status = admit_administrator(node, password, store->file); status != 0) {
        free(node);
        return status;
      }
    }
    *tail = node;
    tail = &node->next;
  }
  // A read error is not the end of the file: admitting the entries read so far
  // would let the next save drop the rest.
  if (ferror(in)) {
    report_open_for_reading(store->file);
    return ZEV_CANNOT_READ;
  }
  if (line_number == 0) {
    return report_corrupt_line(store->file, 1, "must start with admin user");
  }
  return 0;
}

// --- Writing the store file -------------------------------------------------

// Tries for a name of one's own for the new file in a shared directory.
constexpr int NAME_ATTEMPTS = 100;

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

void report_open_for_writing(const char *file) {
  perror(file);
  zev_error("Could not open file '%s' for writing!", file);
}

// Reports a failure whose errno was saved before cleaning up; returns 13.
int report_open_failure(const char *file, int error) {
  errno = error;
  report_open_for_writing(file);
  return ZEV_CANNOT_WRITE;
}

int report_write_failure(const char *file, int error) {
  errno = error;
  perror(file);
  zev_error("Could not write file '%s'!", file);
  return ZEV_CANNOT_WRITE;
}

// Writes every entry as "name:salt:hash\n"; false (with errno set by the
// failing write) as soon as the stream reports an error.
bool write_entries(const zev_data *store, FILE *out) {
  for (const zev_node *node = store->head; node != nullptr; node = node->next) {
    zev_print_entry(out, node->user, node->salt.data(), node->hash.data());
    if (ferror(out)) {
      return false;
    }
  }
  return true;
}

// Closes a stream that a save has written, `written` telling whether every
// write before succeeded. True when both did; otherwise false with *error the
// errno of the first failure, so a failed write is not hidden by its close.
bool close_written(FILE *out, bool written, int *error) {
  *error = errno;
  if (fclose(out) != 0 && written) { // no-input: system
    *error = errno;
    return false;
  }
  return written;
}

// A write stream on `fd`, which it then owns; null with errno set, `fd`
// still owned by the caller.
FILE *stream_on(UniqueFd &fd) {
  FILE *out = fdopen(fd.get(), "w");
  if (out != nullptr) {
    fd.release();
  }
  return out;
}

// Writes the store into `out` and closes it: true, or false with *error set.
// `durable` adds an fsync before the close.
bool write_and_close(const zev_data *store, FILE *out, bool durable, int *error) {
  const bool written =
      write_entries(store, out) && fflush(out) == 0 && (!durable || fsync(fileno(out)) == 0);
  return close_written(out, written, error);
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory entry: the directory, opened, and a name in it.
struct Place {
  UniqueFd dir;
  std::string name;
};

// Opens the directory of `path` as the kernel would look it up, links and
// all, and keeps the last component: true, or false with errno set.
bool open_place(const std::string &path, Place *place) {
  const size_t slash = path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  place->name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (place->name.empty()) {
    errno = ENOENT; // "" or a name that ends in a slash: nothing to make
    return false;
  }
  place->dir = UniqueFd(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return place->dir.valid();
}

// True when the entry is the file `st` itself, a regular file, not a link to it.
bool holds_file(const Place &place, const struct stat &st) {
  struct stat entry;
  return fstatat(place.dir.get(), place.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(entry.st_mode) && same_file(entry, st);
}

// The kernel's own name of the file open on `fd`, or "" where there is none.
// Only ever used once the entry it names is checked to be that very file.
std::string kernel_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::array<char, 4096> path;
  const ssize_t length = readlink(link.c_str(), path.data(), path.size());
  if (length <= 0 || static_cast<size_t>(length) == path.size() || path[0] != '/') {
    return "";
  }
  return std::string(path.data(), static_cast<size_t>(length));
}

// The directory entry that a rename may replace: the file open on `fd` (whose
// status is `st`) when the name leads to it by its own last component, or by
// ordinary symbolic links, which the kernel has followed. A file reached
// through a /proc link (/dev/stdout, /proc/self/fd/N) is the file behind an
// open descriptor, not a name in a directory, and has no such entry; neither
// has a deleted file nor one whose entry is not the file any more.
bool find_place(int fd, const struct stat &st, const char *file, bool proc_link, Place *place) {
  if (open_place(file, place) && holds_file(*place, st)) {
    return true;
  }
  if (proc_link) {
    return false;
  }
  const std::string path = kernel_path_of(fd);
  return !path.empty() && open_place(path, place) && holds_file(*place, st);
}

// Opens `file` as open(2) does, except that a /proc link on the way fails it
// with ELOOP, so that such a name can be told apart. Kernels before openat2
// open it as open(2) does.
int open_without_proc_links(const char *file, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, AT_FDCWD, file, &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) {
    return open(file, flags, mode);
  }
  return static_cast<int>(fd);
}

// Opens the existing file that `file` leads to for writing: the descriptor, or
// -1 with errno set. *proc_link tells whether a /proc link led there. A chain
// of more links than the kernel follows fails with ELOOP.
int open_for_writing(const char *file, int flags, bool *proc_link) {
  *proc_link = false;
  const int fd = open_without_proc_links(file, flags, 0600);
  if (fd >= 0 || errno != ELOOP) {
    return fd;
  }
  const int through_proc = open(file, flags, 0600);
  *proc_link = through_proc >= 0;
  return through_proc;
}

// A random name for the new file beside the store, hidden like the store's
// own temporary files have always been.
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

// The new store file, made in `dir` without a name where the file system
// allows it: then nothing of it can outlive the process until it is linked
// in. Elsewhere it is a named temporary file, *temp_name. 0600 either way,
// for it holds digests. Invalid with errno set on failure.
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
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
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

// Removes a named temporary file after a failure, keeping errno.
void remove_temporary(int dir, const std::string &temp_name) {
  if (!temp_name.empty()) { // no-input: runner
    const int error = errno;
    unlinkat(dir, temp_name.c_str(), 0);
    errno = error;
  }
}

// Makes a rename or a new name durable. The new store is in place when this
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

// The new store file, written and closed but not yet given its store name.
struct NewFile {
  std::string temp_name; // empty while the file has no name
  UniqueFd keep;         // the nameless file, held open to be linked in
};

// Writes the store into a new file in `dir` and closes it, complete on disk.
// With `old`, the file it is to replace, the new one takes its owner, group
// and bits first. ZEV_OK, or ZEV_CANNOT_WRITE reported with nothing left
// behind.
int write_new_file(const zev_data *store, int dir, const struct stat *old, NewFile *made) {
  const char *file = store->file;
  UniqueFd out = make_new_file(dir, &made->temp_name);
  if (!out.valid()) {
    return report_open_failure(file, errno);
  }
  if (old != nullptr && !keep_owner_and_mode(out.get(), *old)) { // no-input: system
    remove_temporary(dir, made->temp_name);
    return report_write_failure(file, errno);
  }
  // The stream closes its descriptor, so a nameless file is linked in through
  // a duplicate that lives on past the stream.
  if (made->temp_name.empty()) {
    made->keep = UniqueFd(dup(out.get()));
    if (!made->keep.valid()) { // no-input: system
      return report_open_failure(file, errno);
    }
  }
  FILE *stream = stream_on(out);
  if (stream == nullptr) { // no-input: system
    remove_temporary(dir, made->temp_name);
    return report_open_failure(file, errno);
  }
  int error = 0;
  if (!write_and_close(store, stream, true, &error)) {
    remove_temporary(dir, made->temp_name);
    return report_write_failure(file, error);
  }
  return ZEV_OK;
}

// Writes the store into a new file in the place's directory and, once it is
// complete on disk, renames it over the entry, checked once more to hold the
// file `old` that was opened: a crash leaves the old store or the new one.
int save_by_replacing(const zev_data *store, const Place &place, const struct stat &old) {
  const char *file = store->file;
  const int dir = place.dir.get();
  NewFile made;
  if (int status = write_new_file(store, dir, &old, &made); status != ZEV_OK) {
    return status;
  }
  if (!holds_file(place, old)) { // no-input: system
    // Another name was put in its place meanwhile: that is not ours to replace.
    errno = EAGAIN;
    remove_temporary(dir, made.temp_name);
    return report_open_failure(file, errno);
  }
  // A nameless file gets a name only now, right before the rename: a kill
  // between the two is the one moment that can leave it behind.
  if (made.temp_name.empty() &&
      !link_as_temporary(made.keep.get(), dir, &made.temp_name)) { // no-input: system
    return report_open_failure(file, errno);
  }
  if (renameat(dir, made.temp_name.c_str(), dir, place.name.c_str()) != 0) { // no-input: system
    remove_temporary(dir, made.temp_name);
    return report_open_failure(file, errno);
  }
  sync_directory(dir);
  return ZEV_OK;
}

// Makes the store file at a name where nothing is, in a directory that the
// kernel finds by the name; the name is given only once the file is complete
// on disk, and never over a file that appeared there meanwhile.
int save_as_new(const zev_data *store) {
  const char *file = store->file;
  Place place;
  if (!open_place(file, &place)) {
    return report_open_failure(file, errno);
  }
  const int dir = place.dir.get();
  NewFile made;
  if (int status = write_new_file(store, dir, nullptr, &made); status != ZEV_OK) {
    return status;
  }
  const bool named = made.temp_name.empty()
                         ? link_nameless(made.keep.get(), dir, place.name)
                         : renameat(dir, made.temp_name.c_str(), dir, place.name.c_str()) == 0;
  if (!named) { // no-input: system
    remove_temporary(dir, made.temp_name);
    return report_open_failure(file, errno);
  }
  sync_directory(dir);
  return ZEV_OK;
}

// The session's own output or error stream when `st` is the file it writes
// to, else null. A store saved to that file goes through the stream, so that
// it lands in order with the session's output instead of over it.
FILE *standard_stream_of(const struct stat &st) {
  struct stat stream;
  if (fstat(STDOUT_FILENO, &stream) == 0 && same_file(stream, st)) {
    return stdout;
  }
  if (fstat(STDERR_FILENO, &stream) == 0 && same_file(stream, st)) {
    return stderr;
  }
  return nullptr;
}

// Writes the store into what `fd` has open: a device, a pipe, or a regular
// file without a directory entry to replace, which is emptied first. A peer
// that exists gets the store at its own pace: only the open could not wait.
int save_in_place(const zev_data *store, UniqueFd fd, const struct stat &st) {
  const char *file = store->file;
  // What the session printed so far goes first to a terminal or pipe that it
  // shares with the store.
  fflush(stdout);
  if (FILE *stream = standard_stream_of(st)) {
    if (!write_entries(store, stream) || fflush(stream) != 0) {
      return report_write_failure(file, errno);
    }
    return 0;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (S_ISREG(st.st_mode) && ftruncate(fd.get(), 0) != 0)) {
    return report_write_failure(file, errno);
  }
  FILE *stream = stream_on(fd);
  if (stream == nullptr) {
    return report_open_failure(file, errno);
  }
  int error = 0;
  if (!write_and_close(store, stream, false, &error)) {
    return report_write_failure(file, error);
  }
  return 0;
}

// A dangling symbolic link: the kernel makes the file it points to, as any
// write through the link does (and as the kernel's rules for links in shared
// directories allow). The new empty file is then replaced like any
// other, and removed again if that fails.
int save_through_dangling_link(const zev_data *store) {
  const char *file = store->file;
  UniqueFd fd(open_without_proc_links(file, WRITE_FLAGS | O_CREAT, 0600));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    return report_open_failure(file, errno);
  }
  Place place;
  if (!S_ISREG(st.st_mode) || !find_place(fd.get(), st, file, false, &place)) {
    return save_in_place(store, std::move(fd), st);
  }
  fd = UniqueFd();
  const int status = save_by_replacing(store, place, st);
  if (status != 0 && holds_file(place, st)) {
    unlinkat(place.dir.get(), place.name.c_str(), 0);
  }
  return status;
}
} // namespace

void zev_print_entry(FILE *stream, const char *user, const uint8_t *salt, const uint8_t *hash) {
  fprintf(stream, "%s:", user);
  zev_print_hex_string(stream, salt, ZEV_SALT_SIZE);
  fputc(':', stream);
  zev_print_hex_string(stream, hash, ZEV_HASH_SIZE);
  fputc('\n', stream);
}

int zev_free(zev_data *store) {
  zev_node *node = store->head;
  while (node != nullptr) {
    zev_node *next = node->next;
    free(node);
    node = next;
  }
  free(store->file);
  free(store);
  return 0;
}

int zev_alloc(const char *file, zev_data **store) {
  auto *record = static_cast<zev_data *>(malloc(sizeof(zev_data)));
  if (record == nullptr) { // no-input: alloc
    report_no_memory("malloc");
    return ZEV_NO_MEMORY;
  }
  record->file = strdup(file);
  if (record->file == nullptr) { // no-input: alloc
    report_no_memory("strdup");
    free(record);
    return ZEV_NO_MEMORY;
  }
  record->head = nullptr;
  *store = record;
  return 0;
}

int zev_init(const char *file, const char *password, zev_data **store) {
  *store = nullptr;
  if (int status = check_new_password(password); status != 0) {
    return status;
  }
  if (int status = zev_alloc(file, store); status != 0) { // no-input: alloc
    return status;
  }
  const int status = create_node_p(ADMIN, password, &(*store)->head);
  if (status != 0) { // no-input: alloc
    zev_free(*store);
    *store = nullptr;
  }
  return status;
}

int zev_open(const char *file, const char *password, zev_data **store) {
  *store = nullptr;
  const ReadFile in(open_for_reading(file));
  if (in == nullptr) {
    report_open_for_reading(file);
    return ZEV_CANNOT_READ;
  }
  if (int status = zev_alloc(file, store); status != 0) { // no-input: alloc
    return status;
  }
  const int status = read_entries(in.get(), password, *store);
  if (status != 0) {
    zev_free(*store);
    *store = nullptr;
  }
  return status;
}

int zev_save(const zev_data *store) {
  const char *file = store->file;
  bool proc_link = false;
  UniqueFd fd(open_for_writing(file, WRITE_FLAGS, &proc_link));
  if (!fd.valid()) {
    if (errno != ENOENT) {
      // A store that may not be written, a FIFO that nobody reads, a
      // directory, a link loop: refused as opening it for writing is.
      return report_open_failure(file, errno);
    }
    struct stat link;
    return lstat(file, &link) == 0 ? save_through_dangling_link(store) : save_as_new(store);
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return report_open_failure(file, errno);
  }
  Place place;
  if (!S_ISREG(st.st_mode) || !find_place(fd.get(), st, file, proc_link, &place)) {
    return save_in_place(store, std::move(fd), st);
  }
  fd = UniqueFd(); // the write access has been shown; the file is replaced
  return save_by_replacing(store, place, st);
}

int zev_add(zev_data *store, const char *user, const char *password) {
  if (strcmp(user, ADMIN) == 0) {
    zev_error("User '%s' cannot be added!", user);
    return ZEV_ADMIN_RESERVED;
  }
  if (int status = zev_is_valid_user(user); status != 0) {
    zev_error("Invalid user id '%s'!", user);
    return status;
  }
  if (int status = check_new_password(password); status != 0) {
    return status;
  }
  zev_node *last = store->head;
  for (; last->next != nullptr; last = last->next) {
    if (strcmp(last->next->user, user) == 0) {
      zev_error("User '%s' already exists!", user);
      return ZEV_USER_EXISTS;
    }
  }
  return create_node_p(user, password, &last->next);
}

int zev_delete(zev_data *store, const char *user) {
  if (strcmp(user, ADMIN) == 0) {
    zev_error("User '%s' cannot be deleted!", user);
    return ZEV_ADMIN_RESERVED;
  }
  for (zev_node *before = store->head; before->next != nullptr; before = before->next) {
    zev_node *found = before->next;
    if (strcmp(found->user, user) == 0) {
      before->next = found->next;
      free(found);
      return 0;
    }
  }
  return report_no_such_user(user);
}

int zev_update(zev_data *store, const char *user, const char *password) {
  if (int status = check_new_password(password); status != 0) {
    return status;
  }
  zev_node *node = find_user(store, user);
  if (node == nullptr) {
    return report_no_such_user(user);
  }
  // Drawn into locals first, so that a failed draw leaves the entry as it was.
  uint8_t salt[ZEV_SALT_SIZE];
  uint8_t hash[ZEV_HASH_SIZE];
  if (int status = draw_salted_hash(password, salt, hash); status != 0) { // no-input: random
    return status;
  }
  memcpy(node->salt.data(), salt, ZEV_SALT_SIZE);
  memcpy(node->hash.data(), hash, ZEV_HASH_SIZE);
  return 0;
}

int zev_match(const zev_data *store, const char *user, const char *password) {
  const zev_node *node = find_user(store, user);
  if (node == nullptr) {
    return report_no_such_user(user);
  }
  uint8_t hash[ZEV_HASH_SIZE];
  if (int status = zev_hash_password(node->salt.data(), password, hash);
      status != 0) { // no-input: dead
    return status;
  }
  if (memcmp(hash, node->hash.data(), ZEV_HASH_SIZE) != 0) {
    zev_error("Password mismatch for user '%s'!", user);
    return ZEV_PASSWORD_MISMATCH;
  }
  return 0;
}

int zev_iterate(const zev_data *store, zev_iterator callback, void *context) {
  int result = 0;
  for (const zev_node *node = store->head; node != nullptr && result == 0; node = node->next) {
    result = callback(node->user, node->salt.data(), node->hash.data(), context);
  }
  return result;
}

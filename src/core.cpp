#include "core.h"

#include <bsd/string.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "validation.h"

namespace {

constexpr int ADMIN_RESERVED = 3;
constexpr int NO_SUCH_USER = 5;
constexpr int USER_EXISTS = 6;
constexpr int PASSWORD_MISMATCH = 9;
constexpr int CANNOT_READ = 10;
constexpr int CORRUPT_FILE = 12;
constexpr int CANNOT_WRITE = 13;
constexpr int NO_MEMORY = 15;

constexpr char ADMIN[] = "admin";
constexpr char MASK[] = "********";

// As many symbolic links as Linux follows in resolving one path.
constexpr int MAX_LINK_HOPS = 40;

struct FileCloser {
  void operator()(FILE *file) const { fclose(file); }
};
using ReadFile = std::unique_ptr<FILE, FileCloser>;

void report_no_memory(const char *what) {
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
  if (node == nullptr) {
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
  if (int status = zev_generate_salt(salt); status != 0) {
    return status;
  }
  return zev_hash_password(salt, password, hash);
}

// Makes an entry with a fresh salt and stores it in *link: 0, 13 or 15. On
// failure *link is not written.
int create_node_p(const char *user, const char *password, zev_node **link) {
  uint8_t salt[ZEV_SALT_SIZE];
  uint8_t hash[ZEV_HASH_SIZE];
  if (int status = draw_salted_hash(password, salt, hash); status != 0) {
    return status;
  }
  zev_node *node = create_node(user, salt, hash);
  if (node == nullptr) {
    return NO_MEMORY;
  }
  *link = node;
  return 0;
}

// Reports a name that no entry has; returns 5.
int report_no_such_user(const char *user) {
  zev_error("User '%s' does not exist!", user);
  return NO_SUCH_USER;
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

void report_open_for_reading(const char *file) {
  perror(file);
  zev_error("Could not open file '%s' for reading!", file);
}

// Reports the first bad line of a store file, `what` naming the test it failed;
// returns 12.
int report_corrupt_line(const char *file, int line_number, const char *what) {
  zev_error("Corrupt file '%s' at line %d [%s] !", file, line_number, what);
  return CORRUPT_FILE;
}

// Parses one store-file line into a new entry in *node: 0, 12 (reported with
// the line's number) or 15. `name` receives the line's user-name field.
int parse_entry(char *line, const char *file, int line_number, zev_node **node, const char **name) {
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
  if (*node == nullptr) {
    return NO_MEMORY;
  }
  *name = line_fields[0];
  return 0;
}

// The first line must be "admin", and `password` must give its digest.
int admit_administrator(const zev_node *first, const char *name, const char *password,
                        const char *file) {
  if (strcmp(name, ADMIN) != 0) {
    return report_corrupt_line(file, 1, "must start with admin user");
  }
  uint8_t vhash[ZEV_HASH_SIZE];
  zev_hash_password(first->salt.data(), password, vhash);
  if (memcmp(vhash, first->hash.data(), ZEV_HASH_SIZE) != 0) {
    zev_error("Password mismatch for admin user!");
    return PASSWORD_MISMATCH;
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
    const char *name = nullptr;
    if (int status = parse_entry(line, store->file, line_number, &node, &name); status != 0) {
      return status;
    }
    if (line_number == 1) {
      if (int status = admit_administrator(node, name, password, store->file); status != 0) {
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
    return CANNOT_READ;
  }
  if (line_number == 0) {
    return report_corrupt_line(store->file, 1, "must start with admin user");
  }
  return 0;
}

// --- Writing the store file -------------------------------------------------

void report_open_for_writing(const char *file) {
  perror(file);
  zev_error("Could not open file '%s' for writing!", file);
}

void report_write_failure(const char *file, int error) {
  errno = error;
  perror(file);
  zev_error("Could not write file '%s'!", file);
}

// Writes every entry as "name:salt:hash\n"; false (with errno set by the
// failing write) as soon as the stream reports an error.
bool write_entries(const zev_data *store, FILE *out) {
  for (const zev_node *node = store->head; node != nullptr; node = node->next) {
    fprintf(out, "%s:", node->user);
    zev_print_hex_string(out, node->salt.data(), ZEV_SALT_SIZE);
    fputc(':', out);
    zev_print_hex_string(out, node->hash.data(), ZEV_HASH_SIZE);
    fputc('\n', out);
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
  if (fclose(out) != 0 && written) {
    *error = errno;
    return false;
  }
  return written;
}

// Follows symbolic links one at a time, so that a dangling link resolves to the
// file that writing through it would create. A loop stops after MAX_LINK_HOPS,
// and zev_save's stat of the result reports it.
std::string resolve_links(const char *file) {
  std::string path = file;
  for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      break;
    }
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0) {
      break;
    }
    target[length] = '\0';
    if (target[0] == '/') {
      path = target;
    } else {
      path = path.substr(0, path.rfind('/') + 1) + target;
    }
  }
  return path;
}

std::string directory_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename durable. The new store is already in place when this runs,
// so a failure here is not a failed save.
void sync_directory(const std::string &directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Devices and pipes cannot be replaced by a rename: they are written in place.
int save_in_place(const zev_data *store) {
  FILE *out = fopen(store->file, "w");
  if (out == nullptr) {
    report_open_for_writing(store->file);
    return CANNOT_WRITE;
  }
  const bool written = write_entries(store, out) && fflush(out) == 0;
  int error = 0;
  if (!close_written(out, written, &error)) {
    report_write_failure(store->file, error);
    return CANNOT_WRITE;
  }
  return 0;
}

// Writes a new file beside `target` and renames it over `target` once it is
// complete on disk, so a crash leaves either the old store or the new one.
// `existing` is the target's status when it exists, else null.
int save_by_rename(const zev_data *store, const std::string &target, const struct stat *existing) {
  const std::string directory = directory_of(target);
  std::string temp = directory + "/.zevsave-XXXXXX";
  const int fd = mkstemp(temp.data()); // created 0600: it holds digests
  if (fd < 0) {
    report_open_for_writing(store->file);
    return CANNOT_WRITE;
  }
  FILE *out = fdopen(fd, "w");
  if (out == nullptr) {
    const int error = errno;
    close(fd);
    unlink(temp.c_str());
    errno = error;
    report_open_for_writing(store->file);
    return CANNOT_WRITE;
  }
  const bool written = (existing == nullptr || fchmod(fd, existing->st_mode & 07777) == 0) &&
                       write_entries(store, out) && fflush(out) == 0 && fsync(fd) == 0;
  int error = 0;
  if (!close_written(out, written, &error)) {
    unlink(temp.c_str());
    report_write_failure(store->file, error);
    return CANNOT_WRITE;
  }
  // The rename is what creates or replaces the store's name, so its failure
  // (an empty name, one too long, a read-only file system) is the one that
  // opening the file for writing would have met.
  if (rename(temp.c_str(), target.c_str()) != 0) {
    const int rename_error = errno;
    unlink(temp.c_str());
    errno = rename_error;
    report_open_for_writing(store->file);
    return CANNOT_WRITE;
  }
  sync_directory(directory);
  return 0;
}

} // namespace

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
  if (record == nullptr) {
    report_no_memory("malloc");
    return NO_MEMORY;
  }
  record->file = strdup(file);
  if (record->file == nullptr) {
    report_no_memory("strdup");
    free(record);
    return NO_MEMORY;
  }
  record->head = nullptr;
  *store = record;
  return 0;
}

int zev_init(const char *file, const char *password, zev_data **store) {
  if (int status = check_new_password(password); status != 0) {
    return status;
  }
  if (int status = zev_alloc(file, store); status != 0) {
    return status;
  }
  const int status = create_node_p(ADMIN, password, &(*store)->head);
  if (status != 0) {
    zev_free(*store);
    *store = nullptr;
  }
  return status;
}

int zev_open(const char *file, const char *password, zev_data **store) {
  const ReadFile in(fopen(file, "r"));
  if (in == nullptr) {
    *store = nullptr;
    report_open_for_reading(file);
    return CANNOT_READ;
  }
  if (int status = zev_alloc(file, store); status != 0) {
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
  const std::string target = resolve_links(store->file);
  struct stat st;
  const bool exists = stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    // A link loop, a path through a file, a directory that may not be searched:
    // the name cannot be written, and a rename must not replace a link of it.
    report_open_for_writing(store->file);
    return CANNOT_WRITE;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    return save_in_place(store);
  }
  if (exists) {
    // The rename needs no write access to the file, but a store that may not
    // be written is refused as it always was.
    const int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      report_open_for_writing(store->file);
      return CANNOT_WRITE;
    }
    close(fd);
  }
  return save_by_rename(store, target, exists ? &st : nullptr);
}

int zev_add(zev_data *store, const char *user, const char *password) {
  if (strcmp(user, ADMIN) == 0) {
    zev_error("User '%s' cannot be added!", user);
    return ADMIN_RESERVED;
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
      return USER_EXISTS;
    }
  }
  return create_node_p(user, password, &last->next);
}

int zev_delete(zev_data *store, const char *user) {
  if (strcmp(user, ADMIN) == 0) {
    zev_error("User '%s' cannot be deleted!", user);
    return ADMIN_RESERVED;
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
  if (int status = draw_salted_hash(password, salt, hash); status != 0) {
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
  if (int status = zev_hash_password(node->salt.data(), password, hash); status != 0) {
    return status;
  }
  if (memcmp(hash, node->hash.data(), ZEV_HASH_SIZE) != 0) {
    zev_error("Password mismatch for user '%s'!", user);
    return PASSWORD_MISMATCH;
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

#include "core.h"

#include <array>
#include <bsd/string.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "validation.h"

namespace {

constexpr char ADMIN[] = "admin";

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
    zev_error("Invalid password '%s'!", ZEV_PASSWORD_MASK);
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

enum class LineRead { line, end, too_long };

// Reads the next line of `in`, its line feed kept, into `line` as a string. A
// line is read whole or not at all: one longer than ZEV_STORE_LINE_MAX bytes
// before its line feed or the end of the file is `too_long`, and no more of
// it is read. Bytes are counted as read, so a NUL cannot hide a line's length
// (the line's string then ends at the NUL).
LineRead read_store_line(FILE *in, std::array<char, ZEV_STORE_LINE_MAX + 2> &line) {
  size_t length = 0;
  int c = 0;
  while ((c = getc_unlocked(in)) != EOF) {
    if (length == ZEV_STORE_LINE_MAX && c != '\n') {
      return LineRead::too_long;
    }
    line[length++] = static_cast<char>(c);
    if (c == '\n') {
      break;
    }
  }
  line[length] = '\0';
  return length == 0 ? LineRead::end : LineRead::line;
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
  std::array<char, ZEV_STORE_LINE_MAX + 2> line;
  int line_number = 0;
  zev_node **tail = &store->head;
  LineRead read = LineRead::end;
  while ((read = read_store_line(in, line)) != LineRead::end) {
    ++line_number;
    if (read == LineRead::too_long) {
      return report_corrupt_line(store->file, line_number, "entries");
    }
    zev_node *node = nullptr;
    if (int status = parse_entry(line.data(), store->file, line_number, &node); status != 0) {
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

// Writes every entry as "name:salt:hash\n"; false (with errno set by the
// failing write) as soon as the stream reports an error.
bool write_entries(FILE *out, const void *context) {
  const auto *store = static_cast<const zev_data *>(context);
  for (const zev_node *node = store->head; node != nullptr; node = node->next) {
    zev_print_entry(out, node->user, node->salt.data(), node->hash.data());
    if (ferror(out)) {
      return false;
    }
  }
  return true;
}

// Reports a failed save as what failed: the system error first, then one line.
// A copy of the store that the save could not take away is named in the
// system error, which such a failure always has.
int report_save_failure(const char *file, const zev_result &result) {
  errno = result.error;
  if (!result.left.empty()) { // no-input: runner
    perror((std::string(file) + ": a copy is left as " + result.left).c_str());
  } else if (result.step == zev_step::open || result.step == zev_step::write) {
    perror(file);
  }
  switch (result.step) {
  case zev_step::changed:
    zev_error("File '%s' changed since it was opened!", file);
    break;
  case zev_step::descriptor:
    zev_error("File '%s' names an open descriptor: save to the file's own name!", file);
    break;
  case zev_step::open:
    zev_error("Could not open file '%s' for writing!", file);
    break;
  default: // write, the one other step a save fails at
    zev_error("Could not write file '%s'!", file);
    break;
  }
  return ZEV_CANNOT_WRITE;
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
  record->opened = zev_file_stamp{};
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
  zev_file_stamp stamp{};
  FILE *opened = nullptr;
  const zev_result result = zev_file_read(zev_names_root(), file, &opened, &stamp);
  const ReadFile in(opened);
  if (in == nullptr) {
    errno = result.error;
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
    return status;
  }
  (*store)->opened = stamp;
  return 0;
}

int zev_save(const zev_data *store) {
  const zev_result result =
      zev_file_save(zev_names_root(), store->file, write_entries, store, &store->opened);
  if (!result.ok()) {
    return report_save_failure(store->file, result);
  }
  return 0;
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

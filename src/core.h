// The password store: its records, their creation and release, the entry
// operations and the store file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "file.h"
#include "utils.h"

// The longest store-file line that is read, without its line feed; a longer
// one makes the file corrupt at that line.
inline constexpr size_t ZEV_STORE_LINE_MAX = 1022;

// One user entry.
struct zev_node {
  char user[11];                           // at most 10 characters and a NUL
  std::array<uint8_t, ZEV_SALT_SIZE> salt; // drawn when the password was set
  std::array<uint8_t, ZEV_HASH_SIZE> hash; // MD5 of salt then password
  zev_node *next;                          // null at the end of the list
};

// The store in memory.
//
// Invariants:
//  (1) A store handed to a caller begins with the administrator entry "admin";
//      `head` is null only while a record is being built.
//  (2) The list keeps creation order: file order for an opened store, then each
//      added entry at the tail. Nothing sorts or moves entries.
//  (3) zev_add never makes two entries of one name; a store read from a file
//      may hold repeats, and every lookup finds the first.
//
// Ownership: the record owns `file` and every entry; each entry is its own
// heap block, and the link that points to it (`head` or a `next`) is its only
// reference. Strings passed in stay the caller's: the store copies them.
struct zev_data {
  char *file;            // the store's own copy of its file name
  zev_node *head;        // the administrator entry
  zev_file_stamp opened; // the file the store was read from; not regular after init
};

// Per-entry callback of zev_iterate: 0 to go on, anything else to stop. The
// pointers lead into the entry and are valid during the call only; a callback
// must not add, remove or free entries.
using zev_iterator = int (*)(const char *user, const uint8_t *salt, const uint8_t *hash,
                             void *context);

// Writes one entry as a store-file line, "user:salt:hash" in lower-case
// hexadecimal and a line feed: what save writes and list prints.
void zev_print_entry(FILE *stream, const char *user, const uint8_t *salt, const uint8_t *hash);

// Releases `store`, its file name and every entry; returns 0. The caller's
// pointer dangles afterwards.
int zev_free(zev_data *store);

// Makes an empty record holding a copy of `file`: ZEV_OK with the record in
// *store, or ZEV_NO_MEMORY with *store not written.
int zev_alloc(const char *file, zev_data **store);

// Makes a store whose only entry is "admin" with `password`: ZEV_OK with the
// store in *store; ZEV_INVALID_PASSWORD, ZEV_NO_SALT or ZEV_NO_MEMORY with no
// store left and *store null. No file is touched.
int zev_init(const char *file, const char *password, zev_data **store);

// Reads the store file `file`, admitting it when `password` gives the digest of
// its first line, "admin": ZEV_OK with the store in *store; ZEV_PASSWORD_MISMATCH,
// ZEV_CANNOT_READ, ZEV_CORRUPT_FILE or ZEV_NO_MEMORY with no store left and
// *store null. A line longer than ZEV_STORE_LINE_MAX makes the file corrupt at
// that line. The file is closed in every case.
int zev_open(const char *file, const char *password, zev_data **store);

// Writes `store` to its file under the process's root, by the rules of
// zev_file_save: a regular file is replaced by a new one only once that is
// complete on disk, keeping owner, group and bits; anything else (a device, a
// pipe, a file behind a /proc link) is written in place. A store read by
// zev_open replaces only the very file it was read from. ZEV_OK, or
// ZEV_CANNOT_WRITE with the file at the name untouched and nothing left
// behind. The store is not changed either way.
int zev_save(const zev_data *store);

// Appends a user: ZEV_OK, or ZEV_ADMIN_RESERVED, ZEV_USER_EXISTS,
// ZEV_INVALID_USER, ZEV_INVALID_PASSWORD, ZEV_NO_SALT or ZEV_NO_MEMORY with the
// store exactly as it was.
int zev_add(zev_data *store, const char *user, const char *password);

// Removes a user: ZEV_OK, or ZEV_ADMIN_RESERVED or ZEV_NO_SUCH_USER with the
// store exactly as it was.
int zev_delete(zev_data *store, const char *user);

// Gives a user a new salt and password: ZEV_OK, or ZEV_NO_SUCH_USER,
// ZEV_INVALID_PASSWORD or ZEV_NO_SALT with the store exactly as it was.
int zev_update(zev_data *store, const char *user, const char *password);

// Tests a user's password: ZEV_OK, ZEV_NO_SUCH_USER or ZEV_PASSWORD_MISMATCH.
// Changes nothing.
int zev_match(const zev_data *store, const char *user, const char *password);

// Calls `callback` on each entry in list order until one returns non-zero;
// returns that value, or 0 when every entry was visited.
int zev_iterate(const zev_data *store, zev_iterator callback, void *context);

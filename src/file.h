// The file layer: names resolved beneath a root, and whole files written so
// that a failure leaves what was at the name as it was. It knows nothing of
// stores: the caller says what to write, and reports what went wrong.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

// Where names resolve.
//
// The process's own view (`zev`) resolves a name as the kernel resolves it for
// any command: from the working directory, through every link, /proc links
// included. A confined root (the fuzz targets') resolves every name beneath
// `dir` as if it were "/": absolute names, ".." and symbolic links, absolute
// or relative, stay inside it, /proc links are refused, and no save waits for
// a reader, since the only one a FIFO inside it can have is the process
// itself.
struct zev_root {
  int dir;       // AT_FDCWD for the process's own view
  bool confined; // names stay beneath `dir`
};

// The root every store file is read and written under: the process's own view,
// unless zev_confine_names() has been called.
const zev_root &zev_names_root();

// From now on every name resolves beneath `dir`, which the caller keeps open
// for the life of the process. Called once, at start-up, by the fuzz targets.
// False with errno ENOSYS where the kernel cannot confine names (openat2
// came with Linux 5.6); nothing changes then.
bool zev_confine_names(int dir);

// The one way a name becomes a descriptor: openat2 from the root, with the
// root's rules and `resolve` (RESOLVE_* flags) on top. -1 with errno set.
int zev_open_name(const zev_root &root, const char *name, int flags, mode_t mode,
                  uint64_t resolve = 0);

// What a regular file was when it was read, so that a later save can tell
// whether the file at the name is still that one.
struct zev_file_stamp {
  bool regular; // false: not a regular file, nothing to compare
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
};

// The stamp of a file read from a descriptor whose status is `st`.
zev_file_stamp zev_stamp_of(const struct stat &st);

// Opens `name` under `root` for reading as a stream; neither the open nor a
// read can wait (a FIFO without a writer reads as empty). A pipe that is one
// of the process's own standard streams is refused (EDEADLK): reading it
// would take the session's own input or output. Null with errno set.
// *stamp is the file as opened.
FILE *zev_file_read(const zev_root &root, const char *name, zev_file_stamp *stamp);

// Writes the whole content to `out`: false as soon as the stream has failed.
using zev_file_writer = bool (*)(FILE *out, const void *context);

enum class zev_save_failure {
  none,
  open,    // the name cannot be written: nothing was written
  write,   // writing, flushing, syncing or renaming failed: the old file is intact
  changed, // the file at the name is not the one the content was read from
};

struct zev_save_result {
  zev_save_failure failure;
  int error; // the errno of the failure
};

// Saves what `writer` writes to `name` under `root`:
//  - a regular file that the name reaches, by its own entry or through
//    ordinary symbolic links, is replaced by a new file in its directory,
//    complete on disk before a rename puts it in place, with the old file's
//    owner, group and bits; a regular file is never written in place, unless
//    the name is a /proc link to a descriptor, which has no entry to replace:
//    then it is overwritten under the same lock and checks, with room for the
//    whole content taken first;
//  - where nothing is, a new 0600 file takes the name, never over a file that
//    appeared there meanwhile; a dangling link is written through;
//  - anything else (a device, a pipe or FIFO, the process's own standard
//    output or error) is written in place; a pipe that is the process's own
//    standard input is refused (EDEADLK), since the save would wait for
//    itself, and a reader that leaves fails the save with EPIPE.
// With `read_from`, the stamp of a regular file the content was read from,
// the save replaces only that very file, and fails with `changed` when the
// name holds another or none. On any failure the file at the name is as it
// was and no temporary file is left.
zev_save_result zev_file_save(const zev_root &root, const char *name, zev_file_writer writer,
                              const void *context, const zev_file_stamp *read_from);

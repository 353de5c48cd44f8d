// The file layer reads what a name reaches (as resolve.h follows it), or
// writes it by one of three actions, each chosen so that a failure leaves
// what was at the name as it was. It knows nothing of stores: the caller says
// what to write, and reports what went wrong as the result (result.h) gives
// it: the step (`open`, `write`, `changed` or `descriptor`), its errno and
// the name given.
#pragma once

#include <cstdio>
#include <ctime>
#include <sys/types.h>

#include "resolve.h"
#include "result.h"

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

// Opens `name` under `root` for reading as a stream, in *in, with *stamp the
// file as opened. Neither the open nor a read can wait (a FIFO without a
// writer reads as empty). The session's own input, named through a /proc
// link (/dev/stdin) whatever it is, or by any name where it is no regular
// file, and a pipe that is the process's own output, are refused (EDEADLK):
// reading them would take the session's own commands or output. On failure
// *in is null, and the failure is `open`.
zev_result zev_file_read(const zev_root &root, const char *name, FILE **in, zev_file_stamp *stamp);

// Writes the whole content to `out`; returns false as soon as the stream has
// failed.
using zev_file_writer = bool (*)(FILE *out, const void *context);

// Saves what `writer` writes to `name` under `root`. What the name reaches
// decides:
//  - a regular file is replaced by a new file in its directory, complete on
//    disk before one rename puts it in place, with the old file's owner (where
//    it can be given), group, mode bits, access ACL and user.* attributes;
//  - nothing: a new 0600 file takes the name, never over a file that appeared
//    there meanwhile (a dangling link is followed to where its file would be);
//  - a device, a FIFO or pipe, or the process's own standard output or error
//    named through a /proc link: written in place, in full, synced where the
//    file supports it; a reader that leaves fails the save with EPIPE.
// Refused: another user's regular file or FIFO in a sticky directory that
// anyone may write (EACCES), unless the directory is theirs; a directory
// (EISDIR); a socket (ENXIO); a pipe that is the process's own standard input
// (EDEADLK); a /proc link to any other regular file (`descriptor`), or to a
// descriptor not open for writing (EBADF); a replace in an append-only or
// immutable directory (EPERM), before anything is named there; a replace
// whose set-user-ID or set-group-ID bit, or any other mode bit, cannot be
// given to the new file (EPERM; set-user-ID only with the owner kept,
// set-group-ID only with the group kept).
// With `read_from`, the stamp of a regular file the content was read from,
// the save writes only over that very file, and fails with `changed` whenever
// the name holds another or none. On any failure the file at the name is as
// it was and no temporary file is left, or, where one named could not be
// removed after all, `left` says where it is.
zev_result zev_file_save(const zev_root &root, const char *name, zev_file_writer writer,
                         const void *context, const zev_file_stamp *read_from);

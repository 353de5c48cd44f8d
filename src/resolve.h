// The resolver follows a name one component at a time, under one set of
// rules, to the entry it reaches and the directory that holds that entry.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "result.h"
#include "unique_fd.h"

// Where names resolve.
//
// The process's own view (`zev`) starts a relative name at the working
// directory and an absolute one at "/". A confined root (the fuzz targets')
// starts every name at `dir` and treats it as "/": absolute names, ".." and
// symbolic links, absolute or relative, stay beneath it, every step is also
// held beneath it by the kernel, /proc links are refused, and no save waits
// for a reader, since the only one a FIFO inside it can have is the process
// itself.
//
// Both follow symbolic links themselves, at most 40 in a row (then ELOOP),
// and in a sticky directory that anyone may write follow only a link of the
// process's own user or of the directory's owner (EACCES), whatever the
// host's settings. In the process's own view a /proc link (/proc/self/cwd,
// /proc/self/fd/N) is opened by the kernel: on the way, the walk goes on from
// what it opened; at the end, the name is an open descriptor, not an entry.
struct zev_root {
  int dir;       // AT_FDCWD for the process's own view
  bool confined; // names stay beneath `dir`
};

// The root every store file is read and written under: the process's own view,
// unless zev_confine_names() has been called.
const zev_root &zev_names_root();

// From now on every name resolves beneath `dir`, which the caller keeps open
// for the life of the process. Called once, at start-up, by the fuzz targets.
// Fails (`confine`, ENOSYS) where the kernel cannot confine names (openat2
// came with Linux 5.6); nothing changes then.
zev_result zev_confine_names(int dir);

// A directory names are looked up in: one of its own, or one it borrows (the
// root's, or AT_FDCWD), which outlives the lookup.
class DirFd {
public:
  DirFd() = default;
  explicit DirFd(int borrowed) : fd_(borrowed) {}
  explicit DirFd(UniqueFd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0 || fd_ == AT_FDCWD; }

private:
  UniqueFd owned_;
  int fd_ = -1;
};

enum class zev_reached : uint8_t {
  nothing,    // no entry: `dir` and `name` say where one would be made
  regular,    // a regular file
  directory,  // a directory, the name's end
  special,    // a device or a FIFO
  socket,     // a named socket
  descriptor, // the file a /proc link at the end names: `at` and `st` only
};

// What a name reached: its last entry and the directory that holds it.
struct zev_entry {
  zev_reached kind = zev_reached::nothing;
  DirFd dir;
  std::string name;
  UniqueFd at; // a descriptor's file, as a path (O_PATH)
  struct stat st {};
  // A descriptor's: whether it is open for writing, as its /proc link's own
  // mode shows (a standard stream closed at start-up stands in read-only).
  bool open_for_writing = false;
};

// Resolves `name` under `root` into *entry, or fails (`look_up`, with the
// name: ENOENT for a missing directory on the way, ENOTDIR for a file on the
// way, ELOOP past 40 links or for a /proc link under a confined root, EACCES
// for a link the sticky-directory rule refuses).
zev_result zev_resolve(const zev_root &root, std::string_view name, zev_entry *entry);

// Opens what `entry` reached with `flags`, into *fd: the entry by its name,
// or a descriptor's file through its /proc link. *st is what was opened,
// which another process may have put at the name since the lookup. Fails as
// `open`, with the entry's name.
zev_result zev_open_entry(const zev_root &root, const zev_entry &entry, int flags, UniqueFd *fd,
                          struct stat *st);

// The rule of fs.protected_symlinks, fs.protected_regular and
// fs.protected_fifos, kept whatever the host's settings: in a sticky directory
// that anyone may write (/tmp), what belongs to neither the process's user
// nor the directory's owner is neither followed nor written. Fails
// (`look_up`, EACCES) for such an entry of `dir`.
zev_result zev_may_use(int dir, const struct stat &entry);

// The /proc link that names what `fd` has open.
std::string zev_descriptor_link(int fd);

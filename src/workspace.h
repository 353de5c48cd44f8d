// The fuzz targets' workspace: one directory per process, made at start-up
// and removed at exit, holding the inputs' root and, beside it, out of any
// name's reach, each input's temporary file.
//
//   <parent>/zevfuzz-XXXXXX/  locked (flock) while its process lives
//     root/                   the "/" of every name an input gives, laid out
//                             as ZEV_ROOT_LAYOUT (root_layout.h) says
//     input-XXXXXX            an input's file, nameless once opened
//
// <parent> is /dev/shm, or /tmp where that cannot hold it.
#pragma once

#include <array>
#include <climits>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "root_layout.h"

class Workspace {
public:
  // The process's workspace, made on first use, with every store-file name
  // confined to its root from then on. Stops the process with a message when
  // it cannot be made, when the kernel cannot confine names, or when no
  // inotify instance or watch is left to see what an input changes.
  static Workspace &instance();

  ~Workspace();
  Workspace(const Workspace &) = delete;
  Workspace &operator=(const Workspace &) = delete;

  // The inputs' root, held open.
  int root() const { return root_; }
  // The workspace directory, where an input's temporary file goes.
  const char *directory() const { return path_.data(); }

  // Puts the root back as it was made, whatever earlier inputs (or an input
  // killed in a forked child) did to it. Before every input.
  void restore();

private:
  // A file of the root as the workspace made it, held open from then until it
  // is made again (see is_own).
  struct Made {
    zev_root_file file;
    size_t parent;   // index of its directory in made_, or ROOT
    int held = -1;   // O_PATH; a FIFO's reading end; a directory, read-only
    ino_t inode = 0; // of what `held` holds
    int watch = -1;  // a directory's inotify watch
  };
  static constexpr size_t ROOT = SIZE_MAX;

  Workspace();
  bool make_in(const char *parent);
  [[noreturn]] void refuse(const char *what);
  bool put_back_all();
  bool put_back_directory(size_t directory);
  void put_back(size_t directory, std::string_view name, bool touched);
  int make(size_t index);
  void hold(size_t index);
  void release(Made &made);
  bool is_own(const Made &made, ino_t inode) const;
  int directory_fd(size_t directory) const;
  int add_watch(size_t directory);
  size_t find(size_t directory, std::string_view name) const;
  size_t directory_of_watch(int wd) const;
  void drain_fifo(const Made &made) const;
  void discard_events() const;
  void remove_all();

  std::array<char, PATH_MAX> path_{};
  int lock_ = -1;       // the workspace directory, locked for the life of the process
  int root_ = -1;       // the inputs' root
  int changes_ = -1;    // inotify, watching the root and every directory in it
  int root_watch_ = -1; // the root's watch
  pid_t owner_ = 0;     // the process that made it, and alone removes it
  bool ignoring_xfsz_ = false;
  std::vector<Made> made_; // every file of the root, in the layout's order
};

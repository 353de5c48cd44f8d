// The fuzz targets' workspace is one directory per process, made at start-up
// and removed at exit. It holds the inputs' root and, beside the root and out
// of any name's reach, each input's temporary file.
//
//   <parent>/zevfuzz-XXXXXX/  locked (flock) while its process lives
//     root/                   the "/" of every name an input gives, laid out
//                             as ZEV_ROOT_LAYOUT (root_layout.h) says
//     input-XXXXXX            an input's file, nameless once opened
//
// <parent> is /dev/shm, or /tmp where that cannot hold it.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "execution_count.h"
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
  int root() const { return made_.front().held; }
  // The workspace directory, where an input's temporary file goes.
  const char *directory() const { return path_.data(); }

  // Puts the root back as it was made, whatever earlier inputs (or an input
  // killed in a forked child) did to it. Before every input, which it counts.
  void restore();

private:
  static constexpr size_t NONE = SIZE_MAX;
  // A file of the root as the workspace made it (the first, the root itself),
  // held open from then until it is made again (see is_own).
  struct Made {
    zev_root_file file;
    size_t parent;   // the index of its directory, or NONE for the root
    int held = -1;   // a FIFO's reading end; a directory, read-only; else O_PATH
    ino_t inode = 0; // of what `held` holds
    int watch = -1;  // a directory's inotify watch
  };

  Workspace();
  bool make_in(const char *parent);
  [[noreturn]] void refuse(const char *why);
  int put_back_directory(size_t directory);
  void put_back(size_t directory, std::string_view name, uint32_t mask);
  int make(size_t index);
  static bool is_own(const Made &made, ino_t inode);
  static void release(Made &made);
  size_t find(size_t directory, std::string_view name) const;
  // The index of the first file that `match` takes, or NONE.
  template <typename Match> size_t index_of(Match match) const {
    const auto found = std::find_if(made_.begin(), made_.end(), match);
    return found == made_.end() ? NONE : static_cast<size_t>(found - made_.begin());
  }
  void remove_all();

  std::array<char, PATH_MAX> path_{};
  int lock_ = -1;    // the workspace directory, locked for the life of the process
  int changes_ = -1; // inotify, watching every directory of the root
  pid_t owner_ = 0;  // the process that made it, and alone removes it
  bool ignoring_xfsz_ = false;
  std::vector<Made> made_;    // the root, then every file in it in the layout's order
  ExecutionCount executions_; // the inputs put back for, read by the fuzzing runs
};

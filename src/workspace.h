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
#include "result.h"
#include "root_layout.h"
#include "unique_fd.h"

class Workspace {
public:
  // The process's workspace, made on first use, with every store-file name
  // confined to its root from then on: see made().
  static Workspace &instance();

  ~Workspace();
  Workspace(const Workspace &) = delete;
  Workspace &operator=(const Workspace &) = delete;

  // Done, or why the workspace could not be made, and nothing of it is
  // left: no directory had room (`room`), or the machine cannot run the
  // targets: no inotify instance (`changes`) or watch (`watch`) is left to
  // see what an input changes, or the kernel cannot confine names
  // (`confine`).
  const zev_result &made() const { return result_; }
  // The inputs' root, held open.
  int root() const { return made_.front().held.get(); }
  // The workspace directory, where an input's temporary file goes.
  const char *directory() const { return path_.data(); }

  // Puts the root back as it was made, whatever earlier inputs (or an input
  // killed in a forked child) did to it. Before every input, which it counts.
  // Done, or why the targets cannot go on: the workspace was never made, or
  // no inotify watch is left for a directory made again. A file that cannot
  // be made now (no room) is left out, and made again when its name next
  // changes.
  [[nodiscard]] zev_result restore();

private:
  static constexpr size_t NONE = SIZE_MAX;
  // A file of the root as the workspace made it (the first, the root itself),
  // held open from then until it is made again (see is_own).
  struct Made {
    zev_root_file file;
    size_t parent;        // the index of its directory, or NONE for the root
    UniqueFd held{};      // a FIFO's reading end; a directory, read-only; else O_PATH
    ino_t inode = 0;      // of what `held` holds
    int watch = -1;       // a directory's inotify watch
    uint64_t made_in = 0; // the put-back that made it last (see restore)
  };

  Workspace();
  zev_result make_in(const char *parent);
  zev_result put_back_directory(size_t directory);
  zev_result put_back(size_t directory, std::string_view name, uint32_t mask);
  zev_result make(size_t index);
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
  UniqueFd lock_;    // the workspace directory, locked for the life of the process
  UniqueFd changes_; // inotify, watching every directory of the root
  pid_t owner_ = 0;  // the process that made it, and alone removes it
  bool ignoring_xfsz_ = false;
  uint64_t put_backs_ = 0;    // restores that found changes, counted from 1
  zev_result result_;         // of the making
  std::vector<Made> made_;    // the root, then every file in it in the layout's order
  ExecutionCount executions_; // the inputs put back for, read by the fuzzing runs
};

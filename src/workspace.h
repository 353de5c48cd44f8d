// The fuzz targets' workspace: one directory per process, made at start-up
// and removed at exit, holding the inputs' root and, beside it, out of any
// name's reach, each input's temporary file.
//
//   <parent>/zevfuzz-XXXXXX/      locked (flock) while its process lives
//     root/                       the "/" of every name an input gives
//       *.zev                     the store-file fixtures, read-only
//       link.zev -> dir/good.zev  a link to the one writable store
//       dangling.zev -> nowhere.zev
//       fifo.zev                  a FIFO the workspace reads, drained per input
//       dir/good.zev              a directory with a store in it
//     input-XXXXXX                an input's file, nameless once opened
//
// <parent> is /dev/shm, or /tmp where that cannot hold it.
#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// What the root holds beside the fixtures: the kinds of file that the saves
// and opens of the store treat apart, each reachable by name from inside it.
struct zev_root_entry {
  enum class Kind { link, fifo, directory };
  std::string_view name;
  Kind kind;
  const char *target; // of a link
};

// The directory's one entry is a copy of the fixture of the same name, and,
// unlike the fixtures, writable: a save through the link replaces it.
inline constexpr std::string_view ZEV_ROOT_DIRECTORY_STORE = "good.zev";

inline constexpr std::array<zev_root_entry, 4> ZEV_ROOT_SPECIALS = {{
    {"link.zev", zev_root_entry::Kind::link, "dir/good.zev"},
    {"dangling.zev", zev_root_entry::Kind::link, "nowhere.zev"},
    {"fifo.zev", zev_root_entry::Kind::fifo, nullptr},
    {"dir", zev_root_entry::Kind::directory, nullptr},
}};

class Workspace {
public:
  // The process's workspace, made on first use, with every store-file name
  // confined to its root from then on. Stops the process with a message when
  // it cannot be made, or when the kernel cannot confine names.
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
  Workspace();
  bool make_in(const char *parent);
  void watch_changes();
  void discard_events();
  void drain_fifo();
  // What an event says of one entry of the root (`top`) or of its directory.
  struct Change {
    bool top;
    uint32_t mask;
    std::string name;
  };
  void mend(const Change &change);
  void restore_if_changed(int fd, bool top);
  bool restore_directory(int fd, bool top);
  int make_entry(int directory, size_t index);
  bool is_own(size_t index, ino_t inode) const;
  void release(size_t index);
  void hold(int directory, const char *name, size_t index);
  void remove_all();

  std::array<char, PATH_MAX> path_{};
  int lock_ = -1;   // the workspace directory, locked for the life of the process
  int root_ = -1;   // the inputs' root
  int sub_ = -1;    // the directory inside the root
  int reader_ = -1; // the FIFO's reading end
  int watch_ = -1;  // inotify, watching the root and its directory
  int root_watch_ = -1;
  int sub_watch_ = -1;
  pid_t owner_ = 0; // the process that made it, and alone removes it
  bool ignoring_xfsz_ = false;
  std::vector<ino_t> inodes_; // of every laid-out entry, by its index
  std::vector<int> held_;     // each laid-out entry, held open (O_PATH), or -1
};

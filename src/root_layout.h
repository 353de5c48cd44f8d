// The inputs' root, entry by entry. The fuzz targets' workspace makes it from
// this table before each input, and zevfuzz_layout (fuzz/layout.sh) lays it
// out from the same table for `zev`, so that an input replays through `zev`
// as through a target. The store's saves and opens treat each of these kinds
// of file in a way of its own.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "result.h"

struct zev_root_entry {
  enum class Kind {
    fixtures,  // every store-file fixture of tests/stores, at its own name
    store,     // a copy of the fixture `source`
    link,      // a symbolic link to `source`
    fifo,      // a FIFO; the workspace holds it open for reading
    directory, // the entries whose path starts with its own lie in it
  };
  std::string_view path; // from the root; for the fixtures, the root itself
  Kind kind;
  std::string_view source; // a link's target, or the fixture a store copies
  mode_t mode;             // none for a link
};

// The rows, in the order they are made: a directory comes before what it
// holds. The fixtures are read-only, so that only root can change one, and
// only by replacing it. Anyone may save over the directory's store, the one
// writable store, and a save through the link replaces it.
inline constexpr std::array ZEV_ROOT_LAYOUT = {
    zev_root_entry{"", zev_root_entry::Kind::fixtures, "", 0444},
    zev_root_entry{"link.zev", zev_root_entry::Kind::link, "dir/good.zev", 0},
    zev_root_entry{"dangling.zev", zev_root_entry::Kind::link, "nowhere.zev", 0},
    zev_root_entry{"loop.zev", zev_root_entry::Kind::link, "loop.zev", 0},
    zev_root_entry{"fifo.zev", zev_root_entry::Kind::fifo, "", 0600},
    zev_root_entry{"dir", zev_root_entry::Kind::directory, "", 0700},
    zev_root_entry{"dir/good.zev", zev_root_entry::Kind::store, "good.zev", 0600},
};

// One file of the root to make: a row of the layout, or one fixture of its
// fixtures row.
struct zev_root_file {
  std::string_view path;     // from the root
  std::string_view name;     // the last part of `path`
  std::string_view parent;   // `path` without its last part: "" for the root
  std::string_view contents; // of a fixture or a store
  const zev_root_entry *entry;
};

// Every file of the root, a directory before what it holds.
std::vector<zev_root_file> zev_root_files();

// Makes `file` under `name` in `parent` (a directory's descriptor), where
// nothing of that name is, or fails (`make`, with `name`) leaving nothing
// behind. One whose contents are larger than the process's file-size limit
// is left out, with EFBIG, rather than written short or ended by SIGXFSZ.
zev_result zev_make_root_file(int parent, const char *name, const zev_root_file &file);

struct zev_listed {
  std::string name;
  ino_t inode;
};

// The entries of the directory that `fd` has open, but "." and "..", read in
// full into *listed, so that the caller may remove some; fails (`look_up`)
// where the directory cannot be read. The caller keeps `fd`.
zev_result zev_list_directory(int fd, std::vector<zev_listed> *listed);

// Removes `name` in `directory`, a whole tree if it is one. Errors are left
// for the caller's next look to find.
void zev_remove_tree(int directory, const char *name);

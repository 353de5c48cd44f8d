// zevfuzz_layout DIR: lays out DIR as the fuzz targets lay out their inputs'
// root (ZEV_ROOT_LAYOUT, src/root_layout.h), from the same table and the same
// fixtures, built in, so that an input replays through `zev` run in DIR as
// through a target. fuzz/layout.sh runs it.
//
// DIR is made if missing. Whatever an earlier layout, or a session, left
// under a name of the layout is removed first; other names are left alone.
// The fixtures have no write bit: fuzz/confine.sh binds such files read-only,
// so that no input can damage one inside the confinement, not even as root.
//
// A target holds fifo.zev open for reading, so its saves there succeed; `zev`
// finds no reader and reports that.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "root_layout.h"
#include "unique_fd.h"

namespace {

int fail(const char *what, const std::string &path, int error) {
  fprintf(stderr, "zevfuzz_layout: %s %s: %s\n", what, path.c_str(), strerror(error));
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2 || argv[1][0] == '\0') {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail("cannot make", dir, errno);
  }
  const UniqueFd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return fail("cannot open", dir, errno);
  }
  for (const zev_root_file &file : zev_root_files()) {
    // Each file's directory comes before it, so its path from DIR names it.
    const std::string path(file.path);
    zev_remove_tree(root.get(), path.c_str());
    if (const zev_result made = zev_make_root_file(root.get(), path.c_str(), file); !made.ok()) {
      return fail("cannot make", dir + "/" + path, made.error);
    }
  }
  return 0;
}

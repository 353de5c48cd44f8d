/*
 * Flattens the layout table into a list of files, makes one such file in an open directory, and
 * lists or removes what a directory holds. The list keeps the table's order, so a caller that
 * makes the files front to back finds each parent already there. Each listed file points at its
 * row, whose kind picks the call that makes it.
 */
#include "root_layout.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"

namespace {

#include "zev_fixtures.inc"

using Kind = zev_root_entry::Kind;

// An unknown name gives an empty view, not an error. Rows of every kind but fixtures pass their
// source through here, yet only a store's result is written out.
std::string_view fixture_contents(std::string_view name) {
  for (const zev_fixture &fixture : ZEV_FIXTURES) {
    if (fixture.name == name) {
      return {reinterpret_cast<const char *>(fixture.contents), fixture.size};
    }
  }
  return {};
}

zev_root_file file_at(std::string_view path, std::string_view contents,
                      const zev_root_entry &entry) {
  // "dir/good.zev" splits into parent "dir" and name "good.zev"; "link.zev" has no slash, so its
  // parent is empty, which stands for the root.
  const size_t slash = path.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? "" : path.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return {path, name, parent, contents, &entry};
}

bool over_file_size_limit(size_t size) {
  rlimit limit{};
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         size > limit.rlim_cur;
}

zev_result make_regular(int parent, const char *name, std::string_view contents, mode_t mode) {
  if (over_file_size_limit(contents.size())) {
    return zev_failed(zev_step::make, EFBIG);
  }
  // O_EXCL refuses a name already taken, so the unlinkat below is reached only once this call has
  // created the file. The mode binds later opens: a 0444 fixture can still be written through this
  // descriptor.
  UniqueFd fd(openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) { // no-input: system
    return zev_failed(zev_step::make, errno);
  }
  zev_result made = zev_write_all(fd.get(), contents, zev_step::make).result;
  // The close runs even after a failed write, but its error is kept only when the write succeeded,
  // so the first failure is the one reported.
  if (zev_result closed = fd.close(zev_step::make); made.ok()) {
    made = std::move(closed);
  }
  if (!made.ok()) { // no-input: system
    unlinkat(parent, name, 0);
  }
  return made;
}

// `result` with the name of the file it made, where it failed.
zev_result named(zev_result result, const char *name) {
  if (!result.ok()) {
    result.name = name;
  }
  return result;
}

} // namespace

std::vector<zev_root_file> zev_root_files() {
  std::vector<zev_root_file> files;
  for (const zev_root_entry &entry : ZEV_ROOT_LAYOUT) {
    if (entry.kind != Kind::fixtures) {
      files.push_back(file_at(entry.path, fixture_contents(entry.source), entry));
      continue;
    }
    for (const zev_fixture &fixture : ZEV_FIXTURES) {
      files.push_back(file_at(fixture.name, fixture_contents(fixture.name), entry));
    }
  }
  return files;
}

zev_result zev_make_root_file(int parent, const char *name, const zev_root_file &file) {
  const zev_root_entry &entry = *file.entry;
  int made = 0;
  switch (entry.kind) {
  case Kind::fixtures:
  case Kind::store:
    return named(make_regular(parent, name, file.contents, entry.mode), name);
  case Kind::link:
    made = symlinkat(std::string(entry.source).c_str(), parent, name);
    break;
  case Kind::fifo:
    made = mkfifoat(parent, name, entry.mode);
    break;
  case Kind::directory:
    made = mkdirat(parent, name, entry.mode);
    break;
  }
  return named(made == 0 ? zev_done() : zev_failed(zev_step::make, errno), name);
}

zev_result zev_list_directory(int fd, std::vector<zev_listed> *listed) {
  listed->clear();
  // A fresh open of the directory has a read position of its own; a duplicate would share the
  // caller's, and a second listing would start where the first ended.
  UniqueFd copy(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR *dir = copy.valid() ? fdopendir(copy.get()) : nullptr;
  if (dir == nullptr) { // no-input: system
    return zev_failed(zev_step::look_up, errno);
  }
  copy.release(); // the stream's now, closed with it
  while (const dirent *entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      listed->push_back({std::string(name), entry->d_ino});
    }
  }
  closedir(dir);
  return zev_done();
}

void zev_remove_tree(int directory, const char *name) {
  // Files, FIFOs and links go here, a link without its target. Linux answers EISDIR for a
  // directory and POSIX allows EPERM; any other error ends the attempt.
  if (unlinkat(directory, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) {
    return;
  }
  {
    const UniqueFd fd(openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      return;
    }
    // What cannot be listed is left, and the directory with it.
    std::vector<zev_listed> listed;
    if (zev_list_directory(fd.get(), &listed).ok()) {
      for (const zev_listed &entry : listed) {
        zev_remove_tree(fd.get(), entry.name.c_str());
      }
    }
  }
  unlinkat(directory, name, AT_REMOVEDIR);
}

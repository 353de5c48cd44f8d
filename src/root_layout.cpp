#include "root_layout.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#include "zev_fixtures.inc"

using Kind = zev_root_entry::Kind;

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

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written <= 0) {
      return written < 0 ? errno : EIO;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

int make_regular(int parent, const char *name, std::string_view contents, mode_t mode) {
  if (over_file_size_limit(contents.size())) {
    return EFBIG;
  }
  const int fd = openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) { // no-input: system
    return errno;
  }
  int error = write_all(fd, contents);
  if (close(fd) != 0 && error == 0) { // no-input: system
    error = errno;
  }
  if (error != 0) { // no-input: system
    unlinkat(parent, name, 0);
  }
  return error;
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

int zev_make_root_file(int parent, const char *name, const zev_root_file &file) {
  const zev_root_entry &entry = *file.entry;
  int made = 0;
  switch (entry.kind) {
  case Kind::fixtures:
  case Kind::store:
    return make_regular(parent, name, file.contents, entry.mode);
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
  return made == 0 ? 0 : errno;
}

std::vector<zev_listed> zev_list_directory(int fd) {
  std::vector<zev_listed> listed;
  const int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) { // no-input: system
    if (copy >= 0) {
      close(copy);
    }
    return listed;
  }
  while (const dirent *entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      listed.push_back({std::string(name), entry->d_ino});
    }
  }
  closedir(dir);
  return listed;
}

void zev_remove_tree(int directory, const char *name) {
  if (unlinkat(directory, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) {
    return;
  }
  const int fd = openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  for (const zev_listed &entry : zev_list_directory(fd)) {
    zev_remove_tree(fd, entry.name.c_str());
  }
  close(fd);
  unlinkat(directory, name, AT_REMOVEDIR);
}

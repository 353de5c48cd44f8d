#include "resolve.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <string>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <vector>

namespace {

constexpr int DIRECTORY_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int MOST_LINKS = 40; // followed in a row: the kernel's own bound

constinit zev_root names_root{AT_FDCWD, false};

// openat2(2), which the C library does not wrap. No lookup here holds "..",
// so none is ever refused with EAGAIN for a rename elsewhere on the machine.
int openat2_beneath(int dir, const char *name, int flags, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = resolve | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dir, name, &how, sizeof how));
}

bool on_proc(int dir) {
  struct statfs fs;
  const int found = dir == AT_FDCWD ? statfs(".", &fs) : fstatfs(dir, &fs);
  return found == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

zev_reached kind_of(const struct stat &st) {
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    return S_ISREG(st.st_mode) ? zev_reached::regular : zev_reached::directory;
  }
  return S_ISSOCK(st.st_mode) ? zev_reached::socket : zev_reached::special;
}

// Splits the next component off `rest`, and the slashes before it.
std::string next_component(std::string *rest) {
  const size_t begin = std::min(rest->find_first_not_of('/'), rest->size());
  const size_t end = std::min(rest->find('/', begin), rest->size());
  std::string component = rest->substr(begin, end - begin);
  rest->erase(0, end);
  return component;
}

// A failure of a step of the walk: the errno that the call just made set.
zev_result lost(int error = errno) {
  return zev_failed(zev_step::look_up, error);
}

// The directory `dir` now holds, or the failure of its open.
zev_result opened(const DirFd &dir) {
  return dir.valid() ? zev_done() : lost();
}

// One walk over a name, a component at a time, from where the root starts it.
class Walk {
public:
  explicit Walk(const zev_root &root) : root_(root) {}

  // Resolves `name` into *entry.
  zev_result resolve(std::string_view name, zev_entry *entry);

private:
  zev_result start(bool absolute);
  zev_result step_up();
  zev_result follow(const std::string &component, std::string *rest);
  zev_result through_proc(const std::string &component, const struct stat &link, bool last,
                          bool slash_after, zev_entry *entry);
  int open_beneath(int dir, const char *name, int flags, uint64_t resolve = 0) const;

  const zev_root &root_;
  DirFd dir_;
  // Confined only: the directories from the root down to `dir_`, by name, so
  // that ".." is found from the root again, and stops there.
  std::vector<std::string> under_;
  int links_ = 0;
};

int Walk::open_beneath(int dir, const char *name, int flags, uint64_t resolve) const {
  if (!root_.confined) { // no-input: unconfined
    return openat(dir, name, flags);
  }
  return openat2_beneath(dir, name, flags, resolve);
}

zev_result Walk::start(bool absolute) {
  under_.clear();
  dir_ = DirFd(root_.confined ? root_.dir : AT_FDCWD);
  if (!root_.confined && absolute) { // no-input: unconfined
    dir_ = DirFd(UniqueFd(open("/", DIRECTORY_FLAGS)));
  }
  return opened(dir_);
}

// ".." of the process's own view is the kernel's; a confined one climbs the
// names it came down.
zev_result Walk::step_up() {
  if (!root_.confined) { // no-input: unconfined
    dir_ = DirFd(UniqueFd(openat(dir_.get(), "..", DIRECTORY_FLAGS)));
    return opened(dir_);
  }
  if (!under_.empty()) {
    under_.pop_back();
  }
  std::string path = ".";
  for (const std::string &name : under_) {
    path += "/" + name;
  }
  dir_ =
      DirFd(UniqueFd(open_beneath(root_.dir, path.c_str(), DIRECTORY_FLAGS, RESOLVE_NO_SYMLINKS)));
  return opened(dir_);
}

// Puts the target of the link `component` in front of `rest`, from the top
// again for an absolute one.
zev_result Walk::follow(const std::string &component, std::string *rest) {
  std::array<char, 4096> target;
  const ssize_t length = readlinkat(dir_.get(), component.c_str(), target.data(), target.size());
  if (++links_ > MOST_LINKS || length <= 0 || static_cast<size_t>(length) == target.size()) {
    return lost(links_ > MOST_LINKS ? ELOOP : (length < 0 ? errno : ENAMETOOLONG));
  }
  rest->insert(0, target.data(), static_cast<size_t>(length));
  return target[0] != '/' ? zev_done() : start(true);
}

// A link of /proc leads to what a process has open, out of any root. In the
// process's own view the kernel opens it: on the way the walk goes on from
// there; at the end it is that open file (or the directory the walk ends at).
zev_result Walk::through_proc(const std::string &component, const struct stat &link, bool last,
                              bool slash_after, zev_entry *entry) { // no-input: unconfined
  if (root_.confined) {
    return lost(ELOOP);
  }
  UniqueFd at(openat(dir_.get(), component.c_str(), O_PATH | O_CLOEXEC));
  if (!at.valid() || fstat(at.get(), &entry->st) != 0) {
    return lost();
  }
  if (!S_ISDIR(entry->st.st_mode) && (!last || slash_after)) {
    return lost(ENOTDIR); // an open file on the way, or "/dev/stdout/"
  }
  if (!last) {
    dir_ = DirFd(std::move(at));
    return zev_done();
  }
  entry->kind = S_ISDIR(entry->st.st_mode) ? zev_reached::directory : zev_reached::descriptor;
  entry->at = std::move(at);
  entry->open_for_writing = (link.st_mode & S_IWUSR) != 0;
  return zev_done();
}

zev_result Walk::resolve(std::string_view name, zev_entry *entry) {
  if (name.empty()) {
    return lost(ENOENT);
  }
  if (zev_result started = start(name[0] == '/'); !started.ok()) {
    return started;
  }
  std::string rest(name);
  for (;;) {
    const std::string component = next_component(&rest);
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    const bool slash_after = !rest.empty(); // "name/": a directory or nothing
    if (component.empty() || component == "." || component == "..") {
      if (component == "..") {
        if (zev_result up = step_up(); !up.ok()) {
          return up;
        }
      }
      if (last) {
        entry->kind = zev_reached::directory; // "/", "dir/.", "dir/..": the directory itself
        return zev_done();
      }
      continue;
    }
    struct stat st {};
    const bool found = fstatat(dir_.get(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && (errno != ENOENT || !last || slash_after)) {
      return lost(); // a missing directory on the way, or "missing/"
    }
    if (found && S_ISLNK(st.st_mode)) {
      if (on_proc(dir_.get())) { // no-input: unconfined
        zev_result through = through_proc(component, st, last, slash_after, entry);
        if (!through.ok() || last) {
          return through;
        }
      } else if (zev_result use = zev_may_use(dir_.get(), st); !use.ok()) {
        return use;
      } else if (zev_result followed = follow(component, &rest); !followed.ok()) {
        return followed;
      }
    } else if (found && S_ISDIR(st.st_mode) && !last) {
      dir_ = DirFd(UniqueFd(open_beneath(dir_.get(), component.c_str(), DIRECTORY_FLAGS)));
      under_.push_back(component);
      if (zev_result into = opened(dir_); !into.ok()) {
        return into;
      }
    } else if (!last || (slash_after && !S_ISDIR(st.st_mode) && found)) {
      return lost(ENOTDIR); // a file on the way, or "file/"
    } else {
      entry->kind = found ? kind_of(st) : zev_reached::nothing;
      entry->dir = std::move(dir_);
      entry->name = component;
      entry->st = st;
      return zev_done();
    }
  }
}

} // namespace

const zev_root &zev_names_root() {
  return names_root;
}

zev_result zev_confine_names(int dir) {
  // A probe of openat2 itself: without it nothing can be kept beneath the
  // directory, and nothing is confined.
  const UniqueFd probe(openat2_beneath(dir, ".", O_PATH | O_CLOEXEC, 0));
  if (!probe.valid()) {
    return zev_failed(zev_step::confine, errno);
  }
  names_root = zev_root{dir, true};
  return zev_done();
}

std::string zev_descriptor_link(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

zev_result zev_may_use(int dir, const struct stat &entry) {
  struct stat st;
  if (fstatat(dir, "", &st, AT_EMPTY_PATH) != 0) { // no-input: system
    return lost();
  }
  const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  if (shared && entry.st_uid != geteuid() && entry.st_uid != st.st_uid) { // no-input: runner
    return lost(EACCES);
  }
  return zev_done();
}

zev_result zev_resolve(const zev_root &root, std::string_view name, zev_entry *entry) {
  zev_result resolved = Walk(root).resolve(name, entry);
  if (!resolved.ok()) {
    resolved.name = name;
  }
  return resolved;
}

// Opens what `entry` reached: the entry by its name, or a descriptor's file
// through its /proc link. *st is what was opened, which another process may
// have put at the name since the walk looked.
zev_result zev_open_entry(const zev_root &root, const zev_entry &entry, int flags, UniqueFd *fd,
                          struct stat *st) {
  if (root.confined) {
    *fd = UniqueFd(openat2_beneath(entry.dir.get(), entry.name.c_str(), flags, 0));
  } else if (entry.kind == zev_reached::descriptor) { // no-input: unconfined
    *fd = UniqueFd(open(zev_descriptor_link(entry.at.get()).c_str(), flags & ~O_NOFOLLOW));
  } else { // no-input: unconfined
    *fd = UniqueFd(openat(entry.dir.get(), entry.name.c_str(), flags));
  }
  int error = errno;
  if (fd->valid() && fstat(fd->get(), st) != 0) { // no-input: system
    error = errno;
    *fd = UniqueFd();
  }
  return fd->valid() ? zev_done() : zev_failed(zev_step::open, error, entry.name);
}

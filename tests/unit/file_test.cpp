// The file layer by itself: known bytes saved to names of every kind, under
// the process's own view and under confined roots, with the faults a save
// meets; what each save returns and what the file system holds afterwards,
// entry by entry. This executable links src/file.cpp and nothing else of the
// program: the layer needs no store to be built or tested.
#include "file.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "support/files.h"
#include "support/openat_shim.h"

// The layer's openat calls come here first (the executable is linked with
// --wrap=openat), so that a case can refuse nameless files and make the save
// fall back to a named temporary file.
extern "C" int __real_openat(int dir, const char *path, int flags, ...);

namespace {

bool refuse_nameless = false;
int nameless_refused = 0; // O_TMPFILE opens refused since the process began

bool count_nameless_refusal() {
  if (refuse_nameless) {
    ++nameless_refused;
  }
  return refuse_nameless;
}

} // namespace

ZEV_OPENAT_SHIM(__wrap_openat, __real_openat, count_nameless_refusal)

namespace {

namespace fs = std::filesystem;

// What every save writes: more than one buffer of stdio's, so that the content
// reaches the file in several writes.
const std::string NEW = [] {
  std::string bytes;
  for (int i = 0; bytes.size() < 3 * BUFSIZ; i++) {
    bytes += "new line " + std::to_string(i) + "\n";
  }
  return bytes;
}();
const std::string OLD = "old content\n";
const std::string INTRUDER = "another writer's content\n";

// --- What a directory holds -----------------------------------------------------

// An entry as a layout makes it and as tree_of describes it (support/files.h);
// a layout may also make "same file as <name>", a hard link, which tree_of
// shows as the file.
std::string file(unsigned mode, const std::string &content) {
  return file_entry(mode, content);
}
std::string link_to(const std::string &target) {
  return "link to " + target;
}
const std::string DIRECTORY = "directory";
const std::string FIFO = "fifo";

// "@/" at the start of a name or link target stands for the scratch
// directory's absolute path.
std::string in_scratch(const std::string &text, const fs::path &scratch) {
  return text.starts_with("@/") ? (scratch / text.substr(2)).string() : text;
}

// One entry of a layout at `path` in the scratch directory `dir`.
void make_entry(const fs::path &path, const std::string &what, const fs::path &dir) {
  if (what == DIRECTORY) {
    fs::create_directory(path);
  } else if (what == FIFO) {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  } else if (what.starts_with("link to ")) {
    fs::create_symlink(in_scratch(what.substr(8), dir), path);
  } else if (what.starts_with("same file as ")) {
    fs::create_hard_link(dir / what.substr(13), path);
  } else if (what.starts_with("file ")) {
    write_file(path, what.substr(10));
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(std::stoul(what.substr(5, 4), nullptr, 8))),
              0);
  } else {
    FAIL() << "no such layout entry: " << what;
  }
}

// In name order, which puts a directory before its entries; hard links last,
// once the files they link to are there.
void make_layout(const Tree &layout, const fs::path &dir) {
  for (const bool links : {false, true}) {
    for (const auto &[name, what] : layout) {
      if (what.starts_with("same file as ") == links) {
        make_entry(dir / name, what, dir);
      }
    }
  }
}

// The layout as tree_of will see it: a hard link shows as its file.
Tree as_seen(const Tree &layout, const fs::path &scratch) {
  Tree seen;
  for (const auto &[name, what] : layout) {
    std::string shown = what.starts_with("same file as ") ? layout.at(what.substr(13)) : what;
    if (shown.starts_with("link to ")) {
      shown = link_to(in_scratch(shown.substr(8), scratch));
    }
    seen[name] = shown;
  }
  return seen;
}

std::string shorten(const std::string &text) {
  return text.size() <= 60 ? text
                           : text.substr(0, 60) + "... (" + std::to_string(text.size()) + " bytes)";
}

void expect_tree(const Tree &found, const Tree &expected, const std::string &label) {
  std::set<std::string> names;
  for (const auto &[name, what] : found) {
    names.insert(name);
  }
  for (const auto &[name, what] : expected) {
    names.insert(name);
  }
  for (const std::string &name : names) {
    const auto f = found.find(name);
    const auto e = expected.find(name);
    const std::string got = f == found.end() ? "nothing" : f->second;
    const std::string want = e == expected.end() ? "nothing" : e->second;
    EXPECT_EQ(got, want) << label << ": " << name << " holds " << shorten(got) << ", not "
                         << shorten(want);
  }
}

// --- One save -------------------------------------------------------------------

// What the writer does besides writing: run `meanwhile` on the scratch
// directory first, as another process could while the save is under way.
struct Writing {
  void (*meanwhile)(const fs::path &scratch) = nullptr;
  fs::path scratch;
  bool fail = false; // the writer itself fails, with EIO
};

bool write_known_bytes(FILE *out, const void *context) {
  const auto *writing = static_cast<const Writing *>(context);
  if (writing->meanwhile != nullptr) {
    writing->meanwhile(writing->scratch);
  }
  if (writing->fail) {
    errno = EIO;
    return false;
  }
  return fwrite(NEW.data(), 1, NEW.size(), out) == NEW.size() && ferror(out) == 0;
}

enum class Where : uint8_t {
  own,      // the process's own view, from the scratch directory
  confined, // beneath scratch/root
  top,      // beneath "/", confined: /proc links refused, all else as usual
};

// What the saving process is, or what it lacks.
enum class Setting : uint8_t {
  plain,
  nobody,          // not root: the user nobody
  no_proc,         // a mount namespace whose /proc is gone
  bind_mounted,    // store.zev bind-mounted over itself: no rename replaces it
  one_descriptor,  // one descriptor left under the limit
  two_descriptors, // two left
  size_limited,    // files may not grow past the old content (RLIMIT_FSIZE)
  narrow_umask,    // a umask that would leave a new file only readable by its owner
};

struct SaveCase {
  const char *label;
  Tree layout;
  std::string name; // "@/" and "{fd}": see run_case
  Where where = Where::own;
  void (*prepare)(const fs::path &scratch) = nullptr; // after the layout: owners, ACLs
  bool read_first = false; // the save has the stamp of `name`, read before
  void (*before)(const fs::path &scratch) = nullptr; // between the read and the save
  void (*meanwhile)(const fs::path &scratch) = nullptr;
  bool writer_fails = false;
  Setting setting = Setting::plain;
  zev_step failure = zev_step::none;
  int error = 0;
  Tree changes; // entries that differ from the layout afterwards; "" for gone
};

// What the child sends back through a pipe, byte for byte.
struct Report {
  int setup_error = 0; // the setting could not be made: errno
  zev_step failure = zev_step::none;
  int error = 0;
  bool left = false; // a temporary file named that could not be removed
  int nameless_refused = 0;
};

const char *failure_name(zev_step failure) {
  switch (failure) {
  case zev_step::none:
    return "none";
  case zev_step::open:
    return "open";
  case zev_step::write:
    return "write";
  case zev_step::changed:
    return "changed";
  case zev_step::descriptor:
    return "descriptor";
  default: // a step of the resolver or the workspace, never the file layer's
    return "?";
  }
}

// Puts the child that saves into `setting`: 0, or the errno of what failed.
int enter_setting(Setting setting, const fs::path &scratch) {
  switch (setting) {
  case Setting::plain:
    return 0;
  case Setting::nobody: {
    constexpr uid_t NOBODY = 65534;
    return setgroups(0, nullptr) == 0 && setgid(NOBODY) == 0 && setuid(NOBODY) == 0 ? 0 : errno;
  }
  case Setting::no_proc:
  case Setting::bind_mounted: {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return errno;
    }
    if (setting == Setting::no_proc) {
      return umount2("/proc", MNT_DETACH) == 0 && access("/proc/self", F_OK) != 0 ? 0 : errno;
    }
    const std::string store = (scratch / "store.zev").string();
    return mount(store.c_str(), store.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : errno;
  }
  case Setting::one_descriptor:
  case Setting::two_descriptors: {
    const int lowest_free = dup(STDIN_FILENO);
    close(lowest_free);
    const rlim_t left = setting == Setting::one_descriptor ? 1 : 2;
    const rlimit limit = {static_cast<rlim_t>(lowest_free) + left,
                          static_cast<rlim_t>(lowest_free) + left};
    return lowest_free >= 0 && setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
  }
  case Setting::narrow_umask:
    umask(0277);
    return 0;
  case Setting::size_limited: {
    const rlimit limit = {OLD.size(), OLD.size()};
    return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : errno;
  }
  }
  return EINVAL;
}

// Lays the case out in a fresh scratch directory, saves in a child process
// put into the case's setting, and checks what the save returned and what
// the directory holds afterwards. The name's "@/" stands for the scratch
// directory, "{fd}" for a descriptor open on fd.zev in the test and the child.
void run_case(const SaveCase &c, bool nameless) {
  const std::string label = std::string(c.label) + (nameless ? ", nameless" : ", named temporary");
  const ScratchDir scratch;
  make_layout(c.layout, scratch.path());
  if (c.prepare != nullptr) {
    c.prepare(scratch.path());
  }
  if (c.setting == Setting::nobody) {
    fs::permissions(scratch.path(), fs::perms::all);
  }
  const WorkingDirectory cwd(scratch.path());

  int top = -1;
  if (c.where == Where::confined) {
    top = open((scratch / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } else if (c.where == Where::top) {
    top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  const zev_root root = c.where == Where::own ? zev_root{AT_FDCWD, false} : zev_root{top, true};
  ASSERT_TRUE(c.where == Where::own || top >= 0) << label;
  std::string name = in_scratch(c.name, scratch.path());
  int held = -1; // open on fd.zev in the test and the child alike
  if (const size_t at = name.find("{fd}"); at != std::string::npos) {
    held = open("fd.zev", O_RDWR);
    ASSERT_GE(held, 0) << label;
    name.replace(at, 4, std::to_string(held));
  }

  zev_file_stamp stamp{};
  if (c.read_first) {
    FILE *in = nullptr;
    const zev_result read = zev_file_read(root, name.c_str(), &in, &stamp);
    ASSERT_NE(in, nullptr) << label << ": " << std::strerror(read.error);
    fclose(in);
  }
  if (c.before != nullptr) {
    c.before(scratch.path());
  }

  int channel[2];
  ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
  refuse_nameless = !nameless;
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Report report;
    report.setup_error = enter_setting(c.setting, scratch.path());
    if (report.setup_error == 0) {
      const Writing writing{c.meanwhile, scratch.path(), c.writer_fails};
      const zev_result result = zev_file_save(root, name.c_str(), write_known_bytes, &writing,
                                              c.read_first ? &stamp : nullptr);
      report.failure = result.step;
      report.error = result.error;
      report.left = !result.left.empty();
      report.nameless_refused = nameless_refused;
    }
    const bool sent = write(channel[1], &report, sizeof report) == sizeof report;
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  refuse_nameless = false;
  Report report;
  const bool received = read(channel[0], &report, sizeof report) == sizeof report;
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  for (const int fd : {top, held}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  ASSERT_TRUE(received && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << label << ": the child died";
  ASSERT_EQ(report.setup_error, 0)
      << label << ": setting up: " << std::strerror(report.setup_error);

  EXPECT_STREQ(failure_name(report.failure), failure_name(c.failure)) << label;
  EXPECT_FALSE(report.left) << label << ": a temporary file was left";
  if (c.failure != zev_step::none) {
    EXPECT_EQ(report.error, c.error)
        << label << ": " << std::strerror(report.error) << ", not " << std::strerror(c.error);
  }
  Tree expected = as_seen(c.layout, scratch.path());
  for (const auto &[entry, what] : c.changes) {
    if (what.empty()) {
      expected.erase(entry);
    } else {
      expected[entry] =
          what.starts_with("link to ") ? link_to(in_scratch(what.substr(8), scratch.path())) : what;
    }
  }
  expect_tree(tree_of(scratch.path()), expected, label);
  // A save that made a new file made it nameless, or, where that was refused,
  // tried to first.
  if (!nameless && c.failure == zev_step::none && c.name.find("{fd}") == std::string::npos) {
    EXPECT_GE(report.nameless_refused, 1) << label << ": the named temporary file was never tried";
  }
}

void run_table(const std::vector<SaveCase> &cases) {
  for (const bool nameless : {true, false}) {
    for (const SaveCase &c : cases) {
      run_case(c, nameless);
    }
  }
}

bool is_root() {
  return geteuid() == 0;
}

// --- Names under the process's own view -----------------------------------------

TEST(FileSave, EachKindOfNameIsReplacedMadeOrRefused) {
  const Tree store = {{"store.zev", file(0640, OLD)}, {"other.zev", "same file as store.zev"}};
  run_table({
      {.label = "regular file: replaced, its other hard link keeps the old file",
       .layout = store,
       .name = "store.zev",
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "regular file by an absolute name",
       .layout = store,
       .name = "@/store.zev",
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "regular file that was read and is as it was",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "new name", .name = "new.zev", .changes = {{"new.zev", file(0600, NEW)}}},
      {.label = "new name in a subdirectory",
       .layout = {{"sub", DIRECTORY}},
       .name = "sub/new.zev",
       .changes = {{"sub/new.zev", file(0600, NEW)}}},
      {.label = "dangling link: the file it names is made, the link stays",
       .layout = {{"sub", DIRECTORY}, {"link.zev", link_to("sub/target.zev")}},
       .name = "link.zev",
       .changes = {{"sub/target.zev", file(0600, NEW)}}},
      {.label = "chain of links: the file at its end is replaced",
       .layout = {{"sub", DIRECTORY},
                  {"a.zev", link_to("sub/b.zev")},
                  {"sub/b.zev", link_to("../c.zev")},
                  {"c.zev", link_to("@/real.zev")},
                  {"real.zev", file(0640, OLD)},
                  {"other.zev", "same file as real.zev"}},
       .name = "a.zev",
       .changes = {{"real.zev", file(0640, NEW)}}},
      {.label = "link into another directory",
       .layout = {{"sub", DIRECTORY},
                  {"link.zev", link_to("sub/real.zev")},
                  {"sub/real.zev", file(0604, OLD)}},
       .name = "link.zev",
       .changes = {{"sub/real.zev", file(0604, NEW)}}},
      {.label = "/proc link to a descriptor of a regular file: refused, nothing written",
       .layout = {{"fd.zev", file(0640, OLD)}, {"fd-other.zev", "same file as fd.zev"}},
       .name = "/proc/self/fd/{fd}",
       .failure = zev_step::descriptor,
       .error = EBADF},
      {.label = "/dev/fd, a link to /proc, on the way to a new name",
       .layout = {{"sub", DIRECTORY}},
       .name = "/dev/fd/../cwd/sub/new.zev",
       .changes = {{"sub/new.zev", file(0600, NEW)}}},
      {.label = "a /proc link on the way to the file's own entry: replaced",
       .layout = store,
       .name = "/proc/self/cwd/store.zev",
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "a /proc link on the way to an ordinary link: the file at its end replaced",
       .layout = {{"store.zev", file(0640, OLD)},
                  {"other.zev", "same file as store.zev"},
                  {"link.zev", link_to("store.zev")}},
       .name = "/proc/self/cwd/link.zev",
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "directory",
       .layout = {{"sub", DIRECTORY}},
       .name = "sub",
       .failure = zev_step::open,
       .error = EISDIR},
      {.label = "link to a directory",
       .layout = {{"sub", DIRECTORY}, {"link.zev", link_to("sub")}},
       .name = "link.zev",
       .failure = zev_step::open,
       .error = EISDIR},
      {.label = "FIFO without a reader: nothing waits",
       .layout = {{"pipe.zev", FIFO}},
       .name = "pipe.zev",
       .failure = zev_step::open,
       .error = ENXIO},
      {.label = "directory that does not exist",
       .name = "missing/new.zev",
       .failure = zev_step::open,
       .error = ENOENT},
      {.label = "a path through a file",
       .layout = store,
       .name = "store.zev/new.zev",
       .failure = zev_step::open,
       .error = ENOTDIR},
      {.label = "a file's name with a slash after it",
       .layout = store,
       .name = "store.zev/",
       .failure = zev_step::open,
       .error = ENOTDIR},
      {.label = "a new name with a slash after it",
       .name = "new.zev/",
       .failure = zev_step::open,
       .error = ENOENT},
      {.label = "the working directory", .name = ".", .failure = zev_step::open, .error = EISDIR},
      {.label = "a directory by .. at its end",
       .layout = {{"sub", DIRECTORY}},
       .name = "sub/..",
       .failure = zev_step::open,
       .error = EISDIR},
      {.label = "a /proc link to a file with a slash after it",
       .layout = {{"fd.zev", file(0640, OLD)}},
       .name = "/proc/self/fd/{fd}/",
       .failure = zev_step::open,
       .error = ENOTDIR},
      {.label = "a /proc link to a file on the way",
       .layout = {{"fd.zev", file(0640, OLD)}},
       .name = "/proc/self/fd/{fd}/.",
       .failure = zev_step::open,
       .error = ENOTDIR},
      {.label = "a new name is 0600 whatever the umask",
       .name = "new.zev",
       .setting = Setting::narrow_umask,
       .changes = {{"new.zev", file(0600, NEW)}}},
      {.label = "a replaced file keeps its bits whatever the umask",
       .layout = store,
       .name = "store.zev",
       .setting = Setting::narrow_umask,
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "the empty name", .name = "", .failure = zev_step::open, .error = ENOENT},
      {.label = "a link with .. in its target, followed from the link's own directory",
       .layout = {{"sub", DIRECTORY},
                  {"sub/deep", DIRECTORY},
                  {"sub/link.zev", link_to("deep/../../store.zev")},
                  {"store.zev", file(0640, OLD)}},
       .name = "sub/link.zev",
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "a link to a directory on the way",
       .layout = {{"sub", DIRECTORY},
                  {"to-sub", link_to("sub")},
                  {"sub/real.zev", file(0640, OLD)}},
       .name = "to-sub/real.zev",
       .changes = {{"sub/real.zev", file(0640, NEW)}}},
      {.label = "link loop",
       .layout = {{"a.zev", link_to("b.zev")}, {"b.zev", link_to("a.zev")}},
       .name = "a.zev",
       .failure = zev_step::open,
       .error = ELOOP},
      {.label = "the writer fails: the old file stays",
       .layout = store,
       .name = "store.zev",
       .writer_fails = true,
       .failure = zev_step::write,
       .error = EIO},
      {.label = "the writer fails on a new name: nothing is made",
       .name = "new.zev",
       .writer_fails = true,
       .failure = zev_step::write,
       .error = EIO},
  });
}

// --- Other writers ----------------------------------------------------------------

void write_intruder(const fs::path &scratch) {
  write_file(scratch / "new.zev", INTRUDER);
  chmod((scratch / "new.zev").c_str(), 0640);
}

void append_to_store(const fs::path &scratch) {
  const std::string path = (scratch / "store.zev").string();
  FILE *out = fopen(path.c_str(), "a");
  fputs("more\n", out);
  fclose(out);
}

// Another file, of the same content and bits, renamed over the store.
void replace_store(const fs::path &scratch) {
  write_file(scratch / "copy.zev", OLD);
  chmod((scratch / "copy.zev").c_str(), 0640);
  fs::rename(scratch / "copy.zev", scratch / "store.zev");
}

void remove_store(const fs::path &scratch) {
  fs::remove(scratch / "store.zev");
}

// The store rewritten with other bytes of the same length and its
// modification time put back: only the change time tells.
void rewrite_store_keeping_size_and_time(const fs::path &scratch) {
  const std::string path = (scratch / "store.zev").string();
  struct stat before {};
  stat(path.c_str(), &before);
  std::string other = OLD;
  other[0] = 'O';
  write_file(path, other);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // The clock that stamps a change can be coarse: put the time back until the
  // change time has moved on.
  struct stat after {};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    stat(path.c_str(), &after);
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
      break;
    }
    usleep(1000);
  }
}

void touch_store(const fs::path &scratch) {
  const std::string path = (scratch / "store.zev").string();
  struct stat st {};
  stat(path.c_str(), &st);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 100;
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST(FileSave, NeverReplacesAFileItDidNotRead) {
  const Tree store = {{"store.zev", file(0640, OLD)}, {"other.zev", "same file as store.zev"}};
  const std::string rewritten = "Old content\n";
  run_table({
      {.label = "a file appeared at the new name meanwhile",
       .name = "new.zev",
       .meanwhile = write_intruder,
       .failure = zev_step::write,
       .error = EEXIST,
       .changes = {{"new.zev", file(0640, INTRUDER)}}},
      {.label = "a dangling link appeared at the new name meanwhile",
       .name = "new.zev",
       .meanwhile =
           [](const fs::path &scratch) {
             fs::create_symlink("elsewhere.zev", scratch / "new.zev");
           },
       .failure = zev_step::write,
       .error = EEXIST,
       .changes = {{"new.zev", link_to("elsewhere.zev")}}},
      {.label = "read, then appended to",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .before = append_to_store,
       .failure = zev_step::changed,
       .error = ESTALE,
       .changes = {{"store.zev", file(0640, OLD + "more\n")},
                   {"other.zev", file(0640, OLD + "more\n")}}},
      {.label = "read, then rewritten with its size and modification time kept",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .before = rewrite_store_keeping_size_and_time,
       .failure = zev_step::changed,
       .error = ESTALE,
       .changes = {{"store.zev", file(0640, rewritten)}, {"other.zev", file(0640, rewritten)}}},
      {.label = "read, then its modification time changed",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .before = touch_store,
       .failure = zev_step::changed,
       .error = ESTALE},
      {.label = "read, then replaced by another file of the same content",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .before = replace_store,
       .failure = zev_step::changed,
       .error = ESTALE},
      {.label = "read, then removed: not made again",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .before = remove_store,
       .failure = zev_step::changed,
       .error = ENOENT,
       .changes = {{"store.zev", ""}}},
      {.label = "read, then appended to while the new file is written",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .meanwhile = append_to_store,
       .failure = zev_step::changed,
       .error = ESTALE,
       .changes = {{"store.zev", file(0640, OLD + "more\n")},
                   {"other.zev", file(0640, OLD + "more\n")}}},
      {.label = "read, then replaced while the new file is written",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .meanwhile = replace_store,
       .failure = zev_step::changed,
       .error = ESTALE},
      {.label = "read through a link, then the file at its end replaced",
       .layout = {{"link.zev", link_to("store.zev")}, {"store.zev", file(0640, OLD)}},
       .name = "link.zev",
       .read_first = true,
       .meanwhile = replace_store,
       .failure = zev_step::changed,
       .error = ESTALE},
      {.label = "read through a /proc link, then appended to",
       .layout = {{"fd.zev", file(0640, OLD)}},
       .name = "/proc/self/fd/{fd}",
       .read_first = true,
       .before =
           [](const fs::path &scratch) {
             const std::string path = (scratch / "fd.zev").string();
             FILE *out = fopen(path.c_str(), "a");
             fputs("more\n", out);
             fclose(out);
           },
       .failure = zev_step::changed,
       .error = ESTALE,
       .changes = {{"fd.zev", file(0640, OLD + "more\n")}}},
      {.label = "read, then a link to a device put in its place",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .before =
           [](const fs::path &scratch) {
             fs::remove(scratch / "store.zev");
             fs::create_symlink("/dev/null", scratch / "store.zev");
           },
       .failure = zev_step::changed,
       .error = ESTALE,
       .changes = {{"store.zev", link_to("/dev/null")}}},
      {.label = "a store that was not read replaces whatever is there",
       .layout = store,
       .name = "store.zev",
       .before = replace_store,
       .changes = {{"store.zev", file(0640, NEW)}}},
  });
}

// --- Faults of the system -----------------------------------------------------

TEST(FileSave, WhereNoRenameCanReplaceTheFileItStaysAsItWas) {
  if (!is_root()) {
    GTEST_SKIP() << "mount namespaces, other users and bind mounts need root";
  }
  const Tree store = {{"store.zev", file(0640, OLD)}, {"other.zev", "same file as store.zev"}};
  run_table({
      {.label = "not root: a file that may not be written, in a directory that may be",
       .layout = {{"store.zev", file(0444, OLD)}},
       .name = "store.zev",
       .setting = Setting::nobody,
       .failure = zev_step::open,
       .error = EACCES},
      {.label = "no /proc: a link's file is found all the same, and replaced",
       .layout = {{"store.zev", file(0640, OLD)},
                  {"other.zev", "same file as store.zev"},
                  {"link.zev", link_to("store.zev")}},
       .name = "link.zev",
       .setting = Setting::no_proc,
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "no /proc: a chain of links",
       .layout = {{"store.zev", file(0640, OLD)},
                  {"sub", DIRECTORY},
                  {"sub/link.zev", link_to("../store.zev")},
                  {"link.zev", link_to("sub/link.zev")}},
       .name = "link.zev",
       .setting = Setting::no_proc,
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "no /proc: the file by its own name is replaced",
       .layout = store,
       .name = "store.zev",
       .setting = Setting::no_proc,
       .changes = {{"store.zev", file(0640, NEW)}}},
      {.label = "no /proc: a new name is made",
       .name = "new.zev",
       .setting = Setting::no_proc,
       .changes = {{"new.zev", file(0600, NEW)}}},
      {.label = "no /proc: a dangling link's file is made where it leads",
       .layout = {{"sub", DIRECTORY},
                  {"link.zev", link_to("target.zev")},
                  {"sub/link.zev", link_to("../link.zev")}},
       .name = "sub/link.zev",
       .setting = Setting::no_proc,
       .changes = {{"target.zev", file(0600, NEW)}}},
      {.label = "bind-mounted file: the rename is refused",
       .layout = store,
       .name = "store.zev",
       .setting = Setting::bind_mounted,
       .failure = zev_step::write,
       .error = EBUSY},
      {.label = "bind-mounted file, read first",
       .layout = store,
       .name = "store.zev",
       .read_first = true,
       .setting = Setting::bind_mounted,
       .failure = zev_step::write,
       .error = EBUSY},
      {.label = "one descriptor left: the name cannot be looked up",
       .layout = store,
       .name = "store.zev",
       .setting = Setting::one_descriptor,
       .failure = zev_step::open,
       .error = EMFILE},
      {.label = "one descriptor left, through a link",
       .layout = {{"store.zev", file(0640, OLD)},
                  {"other.zev", "same file as store.zev"},
                  {"link.zev", link_to("store.zev")}},
       .name = "link.zev",
       .setting = Setting::one_descriptor,
       .failure = zev_step::open,
       .error = EMFILE},
      {.label = "two descriptors left: the new file cannot be made",
       .layout = store,
       .name = "store.zev",
       .setting = Setting::two_descriptors,
       .failure = zev_step::open,
       .error = EMFILE},
      {.label = "no room for the content: the file by its name is left as it was",
       .layout = store,
       .name = "store.zev",
       .setting = Setting::size_limited,
       .failure = zev_step::write,
       .error = EFBIG},
      {.label = "one descriptor left, a new name: the new file cannot be made",
       .name = "new.zev",
       .setting = Setting::one_descriptor,
       .failure = zev_step::open,
       .error = EMFILE},
  });
}

// A process killed while it saves through a dangling link leaves nothing at
// the link's end: no empty file, no part of the content.
bool write_then_die(FILE *out, const void * /*context*/) {
  fwrite(NEW.data(), 1, NEW.size() / 2, out);
  fflush(out);
  raise(SIGKILL);
  return false;
}

TEST(FileSave, KilledSaveThroughADanglingLinkLeavesNothing) {
  const ScratchDir scratch;
  make_layout({{"sub", DIRECTORY}, {"link.zev", link_to("sub/target.zev")}}, scratch.path());
  const WorkingDirectory cwd(scratch.path());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The writer kills the process: no result comes back.
    static_cast<void>(
        zev_file_save(zev_names_root(), "link.zev", write_then_die, nullptr, nullptr));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "sub/target.zev")));
  EXPECT_TRUE(fs::is_symlink(scratch / "link.zev"));
}

// A dangling link whose new file cannot be made or named: nothing is left
// at its end.
TEST(FileSave, DanglingLinkWhoseFileCannotBeReplacedLeavesNothing) {
  const Tree layout = {{"sub", DIRECTORY}, {"link.zev", link_to("sub/target.zev")}};
  std::vector<SaveCase> cases = {
      {.label = "one descriptor left",
       .layout = layout,
       .name = "link.zev",
       .setting = Setting::one_descriptor,
       .failure = zev_step::open,
       .error = EMFILE},
  };
  run_table(cases);
}

// --- Other users' links and files ---------------------------------------------

constexpr uid_t NOBODY = 65534;

void give_to_nobody(const fs::path &path) {
  ASSERT_EQ(lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
}

// shared/ becomes a sticky directory that anyone may write, as /tmp is.
void share(const fs::path &scratch) {
  fs::permissions(scratch / "shared", fs::perms::all | fs::perms::sticky_bit);
}

// In a sticky directory that anyone may write, what belongs to neither the
// saving user nor the directory's owner is not followed or written, however
// the host sets fs.protected_symlinks, fs.protected_regular and
// fs.protected_fifos: a save as root would otherwise go wherever another
// user's link points, or hand that user a file they can read and write.
TEST(FileSave, InASharedDirectoryOtherUsersLinksAndFilesAreLeftAlone) {
  if (!is_root()) {
    GTEST_SKIP() << "giving entries to another user needs root";
  }
  const Tree mine = {{"shared", DIRECTORY}, {"mine.zev", file(0640, OLD)}};
  const auto with = [&](Tree more) {
    more.insert(mine.begin(), mine.end());
    return more;
  };
  const std::string theirs = "file 0666 (uid 65534) (gid 65534) " + OLD;
  run_table({
      {.label = "another user's link to my file",
       .layout = with({{"shared/s.zev", link_to("../mine.zev")}}),
       .name = "shared/s.zev",
       .prepare = [](const fs::path &d) { share(d), give_to_nobody(d / "shared/s.zev"); },
       .failure = zev_step::open,
       .error = EACCES},
      {.label = "another user's link on the way",
       .layout = with({{"sub", DIRECTORY}, {"shared/dir", link_to("../sub")}}),
       .name = "shared/dir/new.zev",
       .prepare = [](const fs::path &d) { share(d), give_to_nobody(d / "shared/dir"); },
       .failure = zev_step::open,
       .error = EACCES},
      {.label = "another user's dangling link",
       .layout = with({{"shared/s.zev", link_to("../chosen.zev")}}),
       .name = "shared/s.zev",
       .prepare = [](const fs::path &d) { share(d), give_to_nobody(d / "shared/s.zev"); },
       .failure = zev_step::open,
       .error = EACCES},
      {.label = "my own link is followed",
       .layout = with({{"shared/s.zev", link_to("../mine.zev")}}),
       .name = "shared/s.zev",
       .prepare = share,
       .changes = {{"mine.zev", file(0640, NEW)}}},
      {.label = "the directory owner's link is followed",
       .layout = with({{"shared/s.zev", link_to("../mine.zev")}}),
       .name = "shared/s.zev",
       .prepare =
           [](const fs::path &d) {
             share(d), give_to_nobody(d / "shared"), give_to_nobody(d / "shared/s.zev");
           },
       .changes = {{"mine.zev", file(0640, NEW)}}},
      {.label = "another user's file is not replaced, and stays theirs",
       .layout = with({{"shared/s.zev", file(0666, OLD)}}),
       .name = "shared/s.zev",
       .prepare = [](const fs::path &d) { share(d), give_to_nobody(d / "shared/s.zev"); },
       .failure = zev_step::open,
       .error = EACCES,
       .changes = {{"shared/s.zev", theirs}}},
      {.label = "another user's FIFO is not written",
       .layout = with({{"shared/s.zev", FIFO}}),
       .name = "shared/s.zev",
       .prepare = [](const fs::path &d) { share(d), give_to_nobody(d / "shared/s.zev"); },
       .failure = zev_step::open,
       .error = EACCES},
      {.label = "the directory owner's file is replaced, and stays theirs",
       .layout = with({{"shared/s.zev", file(0640, OLD)}}),
       .name = "shared/s.zev",
       .prepare =
           [](const fs::path &d) {
             share(d), give_to_nobody(d / "shared"), give_to_nobody(d / "shared/s.zev");
           },
       .changes = {{"shared/s.zev", "file 0640 (uid 65534) (gid 65534) " + NEW}}},
      {.label = "a new name is mine, 0600",
       .layout = mine,
       .name = "shared/new.zev",
       .prepare = share,
       .changes = {{"shared/new.zev", file(0600, NEW)}}},
      {.label = "outside a shared directory another user's link is followed",
       .layout = with({{"sub", DIRECTORY}, {"sub/s.zev", link_to("../mine.zev")}}),
       .name = "sub/s.zev",
       .prepare = [](const fs::path &d) { give_to_nobody(d / "sub/s.zev"); },
       .changes = {{"mine.zev", file(0640, NEW)}}},
  });
}

// --- What a replaced file keeps --------------------------------------------------

// An access ACL as the kernel stores it: version 2, then (tag, permissions,
// id) for each entry, in the order of their tags.
std::string acl_bytes(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::string bytes;
  const auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
      bytes += static_cast<char>(value >> (8 * i) & 0xff);
    }
  };
  put(2, 4);
  for (const auto &[tag, perm, id] : entries) {
    put(tag, 2), put(perm, 2), put(id, 4);
  }
  return bytes;
}

constexpr uint32_t ANY = 0xffffffff; // the id of an entry that names no one
const std::string NOBODY_MAY_READ =
    acl_bytes({{0x01, 6, ANY}, {0x02, 4, NOBODY}, {0x04, 4, ANY}, {0x10, 4, ANY}, {0x20, 0, ANY}});
const std::string NOBODY_MAY_ALL =
    acl_bytes({{0x01, 7, ANY}, {0x02, 7, NOBODY}, {0x04, 5, ANY}, {0x10, 7, ANY}, {0x20, 0, ANY}});

void set_attribute(const fs::path &path, const char *name, const std::string &value) {
  ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

// A replaced file keeps its access ACL exactly and its user.* attributes, and
// gets none that the old one did not have, whatever the directory's default
// ACL would give a new file: the new file is never more widely open.
TEST(FileSave, AReplacedFileKeepsItsAclAndAttributesExactly) {
  const std::string acl = "[acl u::rw-,u:65534:r--,g::r--,m::r--,o::---]";
  run_table({
      {.label = "an access ACL and a user attribute",
       .layout = {{"store.zev", file(0640, OLD)}},
       .name = "store.zev",
       .prepare =
           [](const fs::path &d) {
             set_attribute(d / "store.zev", "system.posix_acl_access", NOBODY_MAY_READ);
             set_attribute(d / "store.zev", "user.tag", "blue");
           },
       .changes = {{"store.zev", "file 0640 " + acl + " [user.tag=blue] " + NEW}}},
      {.label = "no ACL, in a directory whose default ACL gives one to new files",
       .layout = {{"sub", DIRECTORY}, {"sub/store.zev", file(0640, OLD)}},
       .name = "sub/store.zev",
       .prepare =
           [](const fs::path &d) {
             set_attribute(d / "sub", "system.posix_acl_default", NOBODY_MAY_ALL);
           },
       .changes = {{"sub/store.zev", file(0640, NEW)}}},
      {.label = "an ACL, in a directory with a default ACL",
       .layout = {{"sub", DIRECTORY}, {"sub/store.zev", file(0640, OLD)}},
       .name = "sub/store.zev",
       .prepare =
           [](const fs::path &d) {
             set_attribute(d / "sub", "system.posix_acl_default", NOBODY_MAY_ALL);
             set_attribute(d / "sub/store.zev", "system.posix_acl_access", NOBODY_MAY_READ);
           },
       .changes = {{"sub/store.zev", "file 0640 " + acl + " " + NEW}}},
      {.label = "several user attributes, one of them empty",
       .layout = {{"store.zev", file(0604, OLD)}},
       .name = "store.zev",
       .prepare =
           [](const fs::path &d) {
             set_attribute(d / "store.zev", "user.a", "1");
             set_attribute(d / "store.zev", "user.empty", "");
           },
       .changes = {{"store.zev", "file 0604 [user.a=1] [user.empty=] " + NEW}}},
  });
}

// Where the old file's group cannot be given to the new one (a user who is
// not in it), the new file would be open to the user's own group instead:
// the save fails and the old file stays.
TEST(FileSave, AGroupThatCannotBeKeptFailsTheSave) {
  if (!is_root()) {
    GTEST_SKIP() << "a file of another group needs root";
  }
  run_table({
      {.label = "nobody's file of group root",
       .layout = {{"store.zev", file(0660, OLD)}},
       .name = "store.zev",
       .prepare =
           [](const fs::path &d) { ASSERT_EQ(chown((d / "store.zev").c_str(), NOBODY, 0), 0); },
       .setting = Setting::nobody,
       .failure = zev_step::write,
       .error = EPERM,
       .changes = {{"store.zev", "file 0660 (uid 65534) " + OLD}}},
      {.label = "nobody's own file is replaced",
       .layout = {{"store.zev", file(0660, OLD)}},
       .name = "store.zev",
       .prepare = [](const fs::path &d) { give_to_nobody(d / "store.zev"); },
       .setting = Setting::nobody,
       .changes = {{"store.zev", "file 0660 (uid 65534) (gid 65534) " + NEW}}},
  });
}

// A terminal named as a store file is written in place, and, as with the
// process's own output, gets no raw control byte: an escape sequence in a
// user name read from a planted store would act on the terminal.
bool write_controls(FILE *out, const void * /*context*/) {
  return fputs("a\x1b]0;title\x07\tb\x7f\n", out) >= 0;
}

TEST(FileSave, ATerminalIsWrittenInPlaceWithItsControlBytesEscaped) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  }
  const std::string terminal = ptsname(master);
  const int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  const zev_result result =
      zev_file_save(zev_names_root(), terminal.c_str(), write_controls, nullptr, nullptr);
  EXPECT_STREQ(failure_name(result.step), "none") << std::strerror(result.error);
  std::string shown;
  std::array<char, 256> buffer{};
  while (!shown.ends_with('\n')) {
    const ssize_t got = read(master, buffer.data(), buffer.size());
    ASSERT_GT(got, 0);
    shown.append(buffer.data(), static_cast<size_t>(got));
  }
  EXPECT_EQ(shown, "a\\x1b]0;title\\x07\\x09b\\x7f\n");
  close(slave);
  close(master);
}

// --- Confined roots -------------------------------------------------------------

TEST(FileSave, ConfinedNamesStayBeneathTheRoot) {
  const Tree layout = {
      {"outside.zev", file(0640, OLD)},
      {"fd.zev", file(0640, OLD)},
      {"root", DIRECTORY},
      {"root/sub", DIRECTORY},
      {"root/inside.zev", file(0640, OLD)},
      {"root/sub/real.zev", file(0640, OLD)},
      {"root/top.zev", link_to("/sub/real.zev")},
      {"root/up.zev", link_to("../../../outside.zev")},
      {"root/real-path.zev", link_to("@/outside.zev")},
  };
  const auto confined = [&](const char *label, const char *name, Tree changes,
                            zev_step failure = zev_step::none, int error = 0) {
    return SaveCase{.label = label,
                    .layout = layout,
                    .name = name,
                    .where = Where::confined,
                    .failure = failure,
                    .error = error,
                    .changes = std::move(changes)};
  };
  run_table({
      confined("absolute name", "/new.zev", {{"root/new.zev", file(0600, NEW)}}),
      confined("climbing name", "../../../../new.zev", {{"root/new.zev", file(0600, NEW)}}),
      confined("climbing from a subdirectory", "sub/../../../new.zev",
               {{"root/new.zev", file(0600, NEW)}}),
      confined("absolute name of a file in the root", "/inside.zev",
               {{"root/inside.zev", file(0640, NEW)}}),
      confined("absolute link: the root's file at its end", "top.zev",
               {{"root/sub/real.zev", file(0640, NEW)}}),
      confined("climbing link: dangling inside the root", "up.zev",
               {{"root/outside.zev", file(0600, NEW)}}),
      confined("link to the outside file's real path: nothing there in the root", "real-path.zev",
               {}, zev_step::open, ENOENT),
      confined("the real path itself", "@/outside.zev", {}, zev_step::open, ENOENT),
      confined("/proc: not in the root", "/proc/self/fd/{fd}", {}, zev_step::open, ENOENT),
      confined("the root itself", "/", {}, zev_step::open, EISDIR),
      confined("above the root", "..", {}, zev_step::open, EISDIR),
  });
}

// Confined at "/", every name reaches what it reaches for the process, but
// the links of /proc, which would lead to any open file, are refused.
TEST(FileSave, ConfinedRootRefusesProcLinks) {
  const Tree layout = {{"fd.zev", file(0640, OLD)}, {"store.zev", file(0640, OLD)}};
  const auto at_top = [&](const char *label, const char *name, Tree changes,
                          zev_step failure = zev_step::none, int error = 0) {
    return SaveCase{.label = label,
                    .layout = layout,
                    .name = name,
                    .where = Where::top,
                    .failure = failure,
                    .error = error,
                    .changes = std::move(changes)};
  };
  run_table({
      at_top("/proc link to an open file", "/proc/self/fd/{fd}", {}, zev_step::open, ELOOP),
      at_top("/proc/self/cwd/...", "/proc/self/cwd/store.zev", {}, zev_step::open, ELOOP),
      at_top("/dev/stdout", "/dev/stdout", {}, zev_step::open, ELOOP),
      at_top("a file by its absolute name", "@/store.zev", {{"store.zev", file(0640, NEW)}}),
      at_top("a new file by its absolute name", "@/new.zev", {{"new.zev", file(0600, NEW)}}),
  });
}

// --- Reading --------------------------------------------------------------------

// What a read opens, and the stamp it takes: the file's own identity, or
// nothing to compare for what is not a regular file. Nothing waits, and a
// confined root refuses /proc links here too.
TEST(FileRead, OpensWhatTheNameReachesWithoutWaiting) {
  struct ReadCase {
    const char *label;
    std::string name;
    Where where;
    int error;         // 0: opened
    std::string bytes; // what is read to the end
    bool regular;
  };
  const ScratchDir scratch;
  make_layout({{"store.zev", file(0640, OLD)},
               {"link.zev", link_to("store.zev")},
               {"pipe.zev", FIFO},
               {"root", DIRECTORY},
               {"root/inside.zev", file(0640, INTRUDER)},
               {"root/up.zev", link_to("../../store.zev")}},
              scratch.path());
  const WorkingDirectory cwd(scratch.path());
  const int held = open("store.zev", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string proc_link = "/proc/self/fd/" + std::to_string(held);
  const ReadCase cases[] = {
      {"regular file", "store.zev", Where::own, 0, OLD, true},
      {"through a link", "link.zev", Where::own, 0, OLD, true},
      {"/proc link", proc_link, Where::own, 0, OLD, true},
      {"FIFO without a writer: empty at once", "pipe.zev", Where::own, 0, "", false},
      {"missing", "missing.zev", Where::own, ENOENT, "", false},
      {"confined: absolute name", "/inside.zev", Where::confined, 0, INTRUDER, true},
      {"confined: climbing link stays inside", "up.zev", Where::confined, ENOENT, "", false},
      {"confined at /: /proc link", proc_link, Where::top, ELOOP, "", false},
      {"confined at /: /dev/stdin", "/dev/stdin", Where::top, ELOOP, "", false},
  };
  const int confined_fd = open((scratch / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int top_fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(confined_fd, 0);
  ASSERT_GE(top_fd, 0);
  for (const ReadCase &c : cases) {
    const zev_root root = c.where == Where::own        ? zev_root{AT_FDCWD, false}
                          : c.where == Where::confined ? zev_root{confined_fd, true}
                                                       : zev_root{top_fd, true};
    zev_file_stamp stamp{};
    FILE *in = nullptr;
    const zev_result read = zev_file_read(root, c.name.c_str(), &in, &stamp);
    if (c.error != 0) {
      EXPECT_EQ(in, nullptr) << c.label;
      EXPECT_STREQ(failure_name(read.step), "open") << c.label;
      EXPECT_EQ(read.error, c.error) << c.label << ": " << std::strerror(read.error);
      if (in != nullptr) {
        fclose(in);
      }
      continue;
    }
    ASSERT_NE(in, nullptr) << c.label << ": " << std::strerror(errno);
    std::string bytes;
    for (int ch; (ch = getc(in)) != EOF;) {
      bytes += static_cast<char>(ch);
    }
    EXPECT_FALSE(ferror(in)) << c.label;
    fclose(in);
    EXPECT_EQ(bytes, c.bytes) << c.label;
    EXPECT_EQ(stamp.regular, c.regular) << c.label;
    if (c.regular) {
      struct stat st {};
      ASSERT_EQ(c.where == Where::confined ? stat(("root" + c.name).c_str(), &st)
                                           : stat(c.name.c_str(), &st),
                0);
      EXPECT_EQ(stamp.dev, st.st_dev) << c.label;
      EXPECT_EQ(stamp.ino, st.st_ino) << c.label;
      EXPECT_EQ(stamp.size, st.st_size) << c.label;
      EXPECT_EQ(stamp.mtime.tv_nsec, st.st_mtim.tv_nsec) << c.label;
      EXPECT_EQ(stamp.ctime.tv_sec, st.st_ctim.tv_sec) << c.label;
    }
  }
  close(confined_fd);
  close(top_fd);
  close(held);
}

// A lookup beneath a root that climbs with ".." is refused with EAGAIN by the
// kernel whenever a rename anywhere might have raced with it; the layer must
// retry it, or a busy machine makes names fail at random.
TEST(FileRead, ConfinedLookupsHoldWhileRenamesGoOnElsewhere) {
  const ScratchDir scratch;
  fs::create_directories(scratch / "root/sub");
  write_file(scratch / "root/store.zev", "admin\n");
  fs::create_directories(scratch / "elsewhere");
  const int dir = open((scratch / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const zev_root root{dir, true};
  const pid_t renamer = fork();
  ASSERT_GE(renamer, 0);
  if (renamer == 0) {
    const std::string a = (scratch / "elsewhere/a").string();
    const std::string b = (scratch / "elsewhere/b").string();
    write_file(a, "x");
    for (;;) {
      rename(a.c_str(), b.c_str());
      rename(b.c_str(), a.c_str());
    }
  }
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    FILE *in = nullptr;
    zev_file_stamp stamp{};
    if (zev_file_read(root, "sub/../../store.zev", &in, &stamp).step != zev_step::none) {
      ++failures;
    } else {
      fclose(in);
    }
  }
  kill(renamer, SIGKILL);
  waitpid(renamer, nullptr, 0);
  close(dir);
  EXPECT_EQ(failures, 0);
}

} // namespace

// Preloaded (LD_PRELOAD) into a main job's run by tests/lab/exchange_test.sh:
// before a file under ZEV_ARCHIVE_UNDER in a folder of the jobs (".../jobs/J/")
// is unlinked, it is linked into that folder's ".archive-fuzzer/" when the
// fuzz target removes it (libFuzzer replacing a unit it reduced) or its
// ".archive-exchange/" otherwise (the exchange, once merged), so that every
// input a job ever wrote is still there after the run, and who removed it.
// libFuzzer lists no folder whose name starts with a dot, nor does the
// exchange. Built without the sanitizers, like the fuzz tests' shims.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using unlink_function = int (*)(const char *);

// The path's archive name when it is a job's input: "DIR/.archive-WHO/NAME".
std::string archive_name(std::string_view path) {
  const char *under = std::getenv("ZEV_ARCHIVE_UNDER");
  if (under == nullptr || *under == '\0' || !path.starts_with(under)) {
    return {};
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size() || path[slash + 1] == '.') {
    return {};
  }
  const std::string_view folder = path.substr(0, slash);
  const std::size_t parent = folder.rfind('/');
  if (parent == std::string_view::npos || !folder.substr(0, parent).ends_with("/jobs")) {
    return {};
  }
  std::string archive(folder);
  const std::string_view program = program_invocation_short_name;
  archive += program.starts_with("zevfuzz") ? "/.archive-fuzzer" : "/.archive-exchange";
  mkdir(archive.c_str(), 0755);
  archive += path.substr(slash);
  return archive;
}

} // namespace

extern "C" int unlink(const char *path) noexcept {
  static const auto real = reinterpret_cast<unlink_function>(dlsym(RTLD_NEXT, "unlink"));
  const std::string archive = archive_name(path);
  if (!archive.empty()) {
    const int saved = errno;
    // An input already archived under its name (its SHA-1) is the same input.
    link(path, archive.c_str());
    errno = saved;
  }
  return real(path);
}

// Every input's store-file names resolve beneath the workspace's root: an
// absolute name, a climb of "../" and a link all stay inside it, /proc and
// the rest of the machine are out of reach, and whatever an input saves is
// gone before the next input, the root's own entries as they were made.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/capture.h"
#include "support/files.h"
#include "workspace.h"
#include "zevfuzz.h"

namespace fs = std::filesystem;

namespace {

std::string climb(int levels) {
  std::string path;
  for (int i = 0; i < levels; ++i) {
    path += "../";
  }
  return path;
}

fs::path root_path() {
  return fs::read_symlink("/proc/self/fd/" + std::to_string(Workspace::instance().root()));
}

// Every entry below `dir`, by its path from `dir`: a regular file's bytes, a
// link's target, or the kind of anything else.
std::map<std::string, std::string> contents_of(const fs::path &dir) {
  std::map<std::string, std::string> found;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir);
    if (entry.is_symlink()) {
      found[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      found[name] = read_file(entry.path());
    } else {
      found[name] = entry.is_directory() ? "<directory>" : "<fifo>";
    }
  }
  return found;
}

// The root as the workspace makes it.
std::map<std::string, std::string> as_made() {
  std::map<std::string, std::string> files;
  for (const std::string &name : fixture_names()) {
    files[name] = read_file(fixture(name));
  }
  files["link.zev"] = "-> dir/good.zev";
  files["dangling.zev"] = "-> nowhere.zev";
  files["loop.zev"] = "-> loop.zev";
  files["fifo.zev"] = "<fifo>";
  files["dir"] = "<directory>";
  files["dir/good.zev"] = read_file(fixture("good.zev"));
  return files;
}

std::string run_input(std::string_view input) {
  int result = -1;
  const Output output = capture([&] {
    result = LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
  });
  EXPECT_EQ(result, 0);
  return output.out + output.err;
}

bool saved(const std::string &out) {
  return out.find("<< 'save' -- success.") != std::string::npos;
}

class RootTest : public testing::Test {
protected:
  void SetUp() override {
    EXPECT_TRUE(Workspace::instance().restore().ok());
    start_ = fs::current_path();
    before_ = contents_of(start_);
  }
  void TearDown() override {
    EXPECT_EQ(fs::current_path(), start_) << "the working directory moved";
    EXPECT_EQ(contents_of(start_), before_) << "the runner's directory changed";
  }

  fs::path start_;
  std::map<std::string, std::string> before_;
};

TEST_F(RootTest, HoldsTheFixturesAndTheSpecialFilesBesideTheInputsFile) {
  EXPECT_EQ(contents_of(root_path()), as_made());
  EXPECT_EQ(root_path().parent_path(), fs::path(Workspace::instance().directory()));
  EXPECT_NE(root_path(), fs::current_path());
}

// fuzz/layout.sh gives `zev` the root's entries, so that an input replays
// through it as through a target; the modes too, since a save obeys them.
TEST(Layout, ScriptLaysOutWhatTheRootHolds) {
  const ScratchDir scratch;
  const fs::path dir = scratch / "w";
  const std::string command =
      std::string("bash '") + ZEV_SOURCE_DIR + "/fuzz/layout.sh' '" + dir.string() + "'";
  ASSERT_EQ(system(command.c_str()), 0) << command;
  const fs::path root = root_path();
  EXPECT_EQ(contents_of(dir), contents_of(root));
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const fs::path name = entry.path().lexically_relative(root);
    EXPECT_EQ(fs::symlink_status(dir / name).permissions(), entry.symlink_status().permissions())
        << name;
  }
}

// Each row saves a store under a name and says where inside the root the
// save must land; the next input must find the root as made.
struct Save {
  const char *label;
  std::string name;  // as the input gives it to init
  std::string lands; // the path from the root that the store must be at
};

TEST_F(RootTest, EveryNameLandsInsideTheRootAndIsGoneBeforeTheNextInput) {
  const std::vector<Save> saves = {
      {"a plain name", "kept.zev", "kept.zev"},
      {"an absolute name", "/abs.zev", "abs.zev"},
      {"the machine's /tmp", "/tmp/x", ""},
      {"the machine's /dev", "/dev/x", ""},
      {"a climb out", climb(30) + "x", "x"},
      {"a climb past the root and into its directory", "../../dir/deep.zev", "dir/deep.zev"},
      {"a name in the directory", "dir/new.zev", "dir/new.zev"},
      {"through the dangling link", "dangling.zev", "nowhere.zev"},
      {"through /proc/self/cwd", "/proc/self/cwd/x", ""},
      {"through /proc/self/root", "/proc/self/root/tmp/x", ""},
      {"the runner's own output", "/proc/self/fd/1", ""},
      {"another process's output", "/proc/1/fd/1", ""},
  };
  const fs::path root = root_path();
  for (const Save &save : saves) {
    SCOPED_TRACE(save.label);
    const std::string out = run_input("init " + save.name + " " ZEV_FIXTURE_PASSWORD "\nsave\n");
    if (save.lands.empty()) {
      EXPECT_FALSE(saved(out)) << out;
      EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
    } else {
      EXPECT_TRUE(saved(out)) << out;
      EXPECT_EQ(read_file(root / save.lands).substr(0, 6), "admin:");
    }
    EXPECT_TRUE(Workspace::instance().restore().ok());
    EXPECT_EQ(contents_of(root), as_made());
  }
  EXPECT_FALSE(fs::exists("/tmp/x"));
  EXPECT_FALSE(fs::exists("x"));
}

// More changes than one read of the workspace's events takes: the root is
// read whole instead, and put back all the same.
TEST_F(RootTest, AnInputOfManySavesIsPutBackWhole) {
  std::string input;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "many" + std::to_string(i) + ".zev";
    input += "init " + name + " " ZEV_FIXTURE_PASSWORD "\nsave\n";
    input += "init dir/" + name + " " ZEV_FIXTURE_PASSWORD "\nsave\n";
  }
  input += "open link.zev " ZEV_FIXTURE_PASSWORD "\ndelete guest\nsave\n";
  const std::string out = run_input(input);
  const fs::path root = root_path();
  EXPECT_TRUE(fs::exists(root / "many199.zev")) << out.substr(out.size() - 500);
  EXPECT_TRUE(fs::exists(root / "dir/many199.zev"));
  EXPECT_TRUE(Workspace::instance().restore().ok());
  EXPECT_EQ(contents_of(root), as_made());
}

TEST_F(RootTest, OpenReadsOnlyWhatIsInsideTheRoot) {
  EXPECT_NE(run_input("open /etc/passwd " ZEV_FIXTURE_PASSWORD "\n").find("Could not open file"),
            std::string::npos);
  EXPECT_NE(
      run_input("open /proc/self/status " ZEV_FIXTURE_PASSWORD "\n").find("Could not open file"),
      std::string::npos);
  for (const char *name : {"/good.zev", "../good.zev", "dir/good.zev", "link.zev"}) {
    SCOPED_TRACE(name);
    const std::string out =
        run_input(std::string("open ") + name + " " ZEV_FIXTURE_PASSWORD "\nlist\nclear\n");
    EXPECT_NE(out.find("3 users"), std::string::npos) << out;
  }
}

TEST_F(RootTest, ASaveThroughTheLinkReplacesItsStoreAndKeepsTheLink) {
  const fs::path root = root_path();
  const std::string out = run_input("open link.zev " ZEV_FIXTURE_PASSWORD "\ndelete guest\nsave\n");
  EXPECT_TRUE(saved(out)) << out;
  EXPECT_TRUE(fs::is_symlink(root / "link.zev"));
  EXPECT_EQ(read_file(root / "dir/good.zev").find("guest:"), std::string::npos);
  // The next input finds the store as built.
  EXPECT_NE(run_input("open dir/good.zev " ZEV_FIXTURE_PASSWORD "\nlist\n").find("guest:"),
            std::string::npos);
}

TEST_F(RootTest, TheFifoTakesASaveWithinOneInputAndIsEmptyForTheNext) {
  const std::string out =
      run_input("init fifo.zev " ZEV_FIXTURE_PASSWORD "\nsave\nopen fifo.zev " ZEV_FIXTURE_PASSWORD
                "\nlist\nclear\n");
  EXPECT_TRUE(saved(out)) << out;
  EXPECT_NE(out.find("1 users"), std::string::npos) << out;
  run_input("init fifo.zev " ZEV_FIXTURE_PASSWORD "\nsave\n");
  EXPECT_NE(
      run_input("open fifo.zev " ZEV_FIXTURE_PASSWORD "\n").find("[must start with admin user]"),
      std::string::npos);
}

TEST_F(RootTest, TheWorkspaceIsLockedForTheLifeOfTheProcess) {
  const int fd = open(Workspace::instance().directory(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(fd);
}

TEST_F(RootTest, EveryFixtureSeedOpensItsFixture) {
  for (const auto &entry : fs::directory_iterator(source_file("fuzz/corpus"))) {
    if (!entry.path().filename().string().starts_with("open_fixture_")) {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    const std::string out = run_input(read_file(entry.path()));
    EXPECT_EQ(out.find(".zev' for reading!"), std::string::npos) << out;
  }
}

} // namespace

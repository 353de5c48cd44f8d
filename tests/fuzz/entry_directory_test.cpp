// Each input runs in a private working directory that holds the store-file
// fixtures and nothing else: whatever an input saves, by a plain name, over a
// fixture or up through "../", is gone before the next input, and the
// directory the fuzzer was started in is never touched.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "session_runner.h"
#include "zevfuzz.h"

namespace fs = std::filesystem;

namespace {

const fs::path STORES = fs::path(ZEV_SOURCE_DIR) / "tests" / "stores";

std::string climb(int levels) {
  std::string path;
  for (int i = 0; i < levels; ++i) {
    path += "../";
  }
  return path;
}

// Name and bytes of every regular file in `dir`, and the names of the rest.
std::map<std::string, std::string> contents_of(const fs::path &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    files[name] = entry.is_regular_file() ? read_file(entry.path()) : "<not a regular file>";
  }
  return files;
}

std::map<std::string, std::string> fixtures() {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::directory_iterator(STORES)) {
    if (entry.path().extension() == ".zev") {
      files[entry.path().filename()] = read_file(entry.path());
    }
  }
  return files;
}

// Runs one input through the entry with the session's output captured in a
// file outside the directory being watched.
std::string run_input(std::string_view input) {
  FILE *capture = tmpfile();
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);
  dup2(fileno(capture), STDOUT_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size()),
            0);
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  std::string out;
  rewind(capture);
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, capture)) > 0) {
    out.append(buffer, got);
  }
  fclose(capture);
  return out;
}

class InputDirectoryTest : public testing::Test {
protected:
  void SetUp() override {
    start_ = fs::current_path();
    fs::current_path(runner_.path());
    write_file(runner_ / "zevfuzz.options", "[libfuzzer]\nmax_len = 4096\n");
    before_ = contents_of(runner_.path());
  }
  void TearDown() override {
    EXPECT_EQ(fs::current_path(), runner_.path()) << "the working directory was not restored";
    EXPECT_EQ(contents_of(runner_.path()), before_) << "the runner's directory changed";
    fs::current_path(start_);
  }

  ScratchDir runner_; // the directory the fuzzer was started in
  fs::path start_;
  std::map<std::string, std::string> before_;
};

TEST_F(InputDirectoryTest, HoldsExactlyTheFixturesAndIsNotTheCallersDirectory) {
  const std::string input = "list\n";
  {
    const InputDirectory directory(reinterpret_cast<const uint8_t *>(input.data()), input.size());
    EXPECT_NE(fs::current_path(), runner_.path());
    EXPECT_EQ(contents_of(fs::current_path()), fixtures());
  }
  EXPECT_EQ(fs::current_path(), runner_.path());
}

// Every row saves a store under a name of its own, then the next input must
// find neither that name nor a changed fixture.
struct Save {
  const char *label;
  std::string name; // as the input gives it to init
};

TEST_F(InputDirectoryTest, WhatAnInputSavesIsGoneBeforeTheNextInput) {
  const std::vector<Save> saves = {
      {"a plain name", "kept.zev"},
      {"the options file of the runner", "zevfuzz.options"},
      {"a fixture", "good.zev"},
      {"a fixture through ./", "./crlf.zev"},
      {"the directory above", "../above.zev"},
      {"ten levels up", climb(10) + "ten.zev"},
      {"seventy levels up", climb(70) + "seventy.zev"},
      {"up and back down into its own directory", "../d/repeated.zev"},
      {"the directory through /proc", "/proc/self/cwd/proc.zev"},
      {"a fixture through /proc", "/proc/self/cwd/no_final_lf.zev"},
      {"above it through /proc", "/proc/self/cwd/../../proc-up.zev"},
  };
  for (const Save &save : saves) {
    SCOPED_TRACE(save.label);
    const std::string out = run_input("init " + save.name + " S3cretKey\nsave\n");
    // As root a fixture is replaced; without root its missing write bit
    // refuses the save. Every other save must work, or nothing is shown.
    const bool over_a_fixture = fixtures().count(fs::path(save.name).filename()) != 0;
    if (!over_a_fixture) {
      EXPECT_NE(out.find("<< 'save' -- success."), std::string::npos) << out;
    }
    const std::string probe = "open " + save.name + " S3cretKey\n";
    const InputDirectory next(reinterpret_cast<const uint8_t *>(probe.data()), probe.size());
    EXPECT_EQ(contents_of(fs::current_path()), fixtures());
    if (!over_a_fixture) {
      EXPECT_FALSE(fs::exists(save.name)) << save.name << " survived into the next input";
    }
  }
}

TEST_F(InputDirectoryTest, AFixtureSavedOverOpensAsBuiltInTheNextInput) {
  run_input("open good.zev S3cretKey\ndelete guest\nupdate admin N3wAdminKey\nsave\n");
  const std::string out = run_input("open good.zev S3cretKey\nlist\n");
  EXPECT_NE(out.find("3 users"), std::string::npos) << out;
  EXPECT_NE(out.find("guest:"), std::string::npos) << out;
}

TEST_F(InputDirectoryTest, EveryFixtureSeedOpensItsFixture) {
  for (const auto &entry : fs::directory_iterator(fs::path(ZEV_SOURCE_DIR) / "fuzz" / "corpus")) {
    if (!entry.path().filename().string().starts_with("open_fixture_")) {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    const std::string out = run_input(read_file(entry.path()));
    EXPECT_EQ(out.find(".zev' for reading!"), std::string::npos) << out;
  }
}

} // namespace

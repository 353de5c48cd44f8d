// zevfuzz_grammar's mutator as AFL++ loads it: the module opened with dlopen
// as afl-fuzz opens AFL_CUSTOM_MUTATOR_LIBRARY, and its three functions
// called as afl-fuzz calls them. No fuzz target runs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "support/text.h"
#include "validation.h"

namespace {

using init_function = void *(*)(void *, unsigned int);
using fuzz_function = size_t (*)(void *, uint8_t *, size_t, uint8_t **, uint8_t *, size_t, size_t);
using deinit_function = void (*)(void *);

constexpr std::string_view SCRIPT = "init new.zev S3cretKey\nadd guest Gu3stWord\nlist\nsave\n";
constexpr std::string_view OTHER =
    "open good.zev " ZEV_FIXTURE_PASSWORD "\ncheck carol Car0lWord\nclear\nquit\n";

class AflMutator : public ::testing::Test {
protected:
  void SetUp() override {
    handle_ = dlopen(ZEV_AFL_MUTATOR, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    init_ = reinterpret_cast<init_function>(dlsym(handle_, "afl_custom_init"));
    fuzz_ = reinterpret_cast<fuzz_function>(dlsym(handle_, "afl_custom_fuzz"));
    deinit_ = reinterpret_cast<deinit_function>(dlsym(handle_, "afl_custom_deinit"));
    ASSERT_NE(init_, nullptr);
    ASSERT_NE(fuzz_, nullptr);
    ASSERT_NE(deinit_, nullptr);
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }

  // `count` outputs of one mutator instance seeded with `seed`, each made
  // from `input` (and `other` as the second input when given).
  std::vector<std::string> outputs(unsigned seed, std::string_view input, std::string_view other,
                                   size_t max_size, int count) {
    void *state = init_(nullptr, seed);
    EXPECT_NE(state, nullptr);
    std::vector<std::string> results;
    std::string buffer(input);
    std::string second(other);
    for (int i = 0; i < count; ++i) {
      uint8_t *out = nullptr;
      const size_t size =
          fuzz_(state, reinterpret_cast<uint8_t *>(buffer.data()), buffer.size(), &out,
                other.empty() ? nullptr : reinterpret_cast<uint8_t *>(second.data()), second.size(),
                max_size);
      EXPECT_LE(size, max_size);
      EXPECT_TRUE(size == 0 || out != nullptr);
      results.emplace_back(out == nullptr ? "" : std::string(reinterpret_cast<char *>(out), size));
      // afl-fuzz hands the library its own buffer: it is never written to.
      EXPECT_EQ(buffer, input);
    }
    deinit_(state);
    return results;
  }

  void *handle_ = nullptr;
  init_function init_ = nullptr;
  fuzz_function fuzz_ = nullptr;
  deinit_function deinit_ = nullptr;
};

bool starts_with_command(const std::string &line) {
  const std::string_view word = std::string_view(line).substr(0, line.find(' '));
  return std::any_of(COMMAND_USAGE.begin(), COMMAND_USAGE.end(),
                     [word](const command_usage &usage) { return usage.name == word; });
}

TEST_F(AflMutator, MutatesASeedIntoOtherScriptsOfTheLanguage) {
  const std::vector<std::string> results = outputs(1, SCRIPT, "", 4096, 500);
  size_t changed = 0, lines = 0, commands = 0;
  std::set<std::string> distinct;
  for (const std::string &result : results) {
    changed += result != SCRIPT ? 1 : 0;
    distinct.insert(result);
    for (const std::string &line : split_lines(result, LineFeeds::dropped)) {
      ++lines;
      commands += starts_with_command(line) ? 1 : 0;
    }
  }
  // A mutation that changed nothing is rare, and most outputs differ.
  EXPECT_GT(changed, results.size() * 9 / 10);
  EXPECT_GT(distinct.size(), results.size() / 2);
  // Line and word edits from the language's vocabulary: most lines stay
  // command lines, where byte-level noise would leave almost none.
  ASSERT_GT(lines, 0U);
  EXPECT_GT(commands * 10, lines * 7) << commands << " of " << lines << " lines";
}

TEST_F(AflMutator, AddsUsersOfEveryValidNameLengthBeyondAnyList) {
  std::set<size_t> lengths;
  std::set<std::string> names;
  for (const std::string &result : outputs(2, SCRIPT, "", 4096, 2000)) {
    for (const std::string &line : split_lines(result, LineFeeds::dropped)) {
      if (line.rfind("add ", 0) != 0) {
        continue;
      }
      const std::string name = line.substr(4, line.find(' ', 4) - 4);
      if (zev_is_valid_user(name.c_str()) == 0) {
        lengths.insert(name.size());
        names.insert(name);
      }
    }
  }
  for (size_t length = USER_MIN_LENGTH; length <= USER_MAX_LENGTH; ++length) {
    EXPECT_EQ(lengths.count(length), 1U) << "no valid name of " << length << " letters";
  }
  // The module's lists hold a handful of valid names; the rest are made.
  EXPECT_GT(names.size(), 1000U);
}

TEST_F(AflMutator, TheSameSeedRepeatsItselfAndAnotherDoesNot) {
  EXPECT_EQ(outputs(7, SCRIPT, OTHER, 4096, 200), outputs(7, SCRIPT, OTHER, 4096, 200));
  EXPECT_NE(outputs(7, SCRIPT, OTHER, 4096, 200), outputs(8, SCRIPT, OTHER, 4096, 200));
}

TEST_F(AflMutator, CrossesTheSecondInputInOnlyWhenGivenOne) {
  const auto from_other = [](const std::vector<std::string> &results) {
    size_t count = 0;
    for (const std::string &result : results) {
      count += result.find("check carol Car0lWord") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  // The mutator's own vocabulary never makes that line, so it comes from the
  // second input: crossed in about half the time that one is given.
  const size_t crossed = from_other(outputs(3, SCRIPT, OTHER, 4096, 400));
  EXPECT_GT(crossed, 60U);
  EXPECT_LT(crossed, 340U);
  EXPECT_EQ(from_other(outputs(3, SCRIPT, "", 4096, 400)), 0U);
}

TEST_F(AflMutator, StaysWithinMaxSizeAndTakesAnInputLargerThanIt) {
  for (const size_t max_size : {0UL, 1UL, 16UL, 40UL}) {
    for (const std::string &result : outputs(5, SCRIPT, OTHER, max_size, 300)) {
      ASSERT_LE(result.size(), max_size);
    }
  }
  for (const std::string &result : outputs(6, "", "", 64, 100)) {
    ASSERT_LE(result.size(), 64U);
  }
}

} // namespace

// The structure-aware mutator of zevfuzz_grammar: repeatable from its seed,
// within its bounds, made of the language's words, and of its parents' lines
// when it crosses two inputs.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "grammar_mutator.h"
#include "support/text.h"

namespace {

// How often the mutator hands a call to libFuzzer's byte-level mutations; this
// test binary stands in for libFuzzer.
size_t byte_level_calls = 0;

constexpr std::string_view SCRIPT = "init new.zev S3cretKey\nadd guest Gu3stWord\nlist\nsave\n";
constexpr std::string_view OTHER = "open good.zev S3cretKey\ncheck carol Car0lWord\nclear\nquit";

std::string mutate(std::string_view input, size_t max_size, unsigned seed) {
  std::string buffer(input);
  buffer.resize(std::max(max_size, input.size()));
  const size_t size = LLVMFuzzerCustomMutator(reinterpret_cast<uint8_t *>(buffer.data()),
                                              input.size(), max_size, seed);
  buffer.resize(size);
  return buffer;
}

std::string cross(std::string_view first, std::string_view second, size_t max_size, unsigned seed) {
  std::string out(max_size, '\0');
  const size_t size =
      LLVMFuzzerCustomCrossOver(reinterpret_cast<const uint8_t *>(first.data()), first.size(),
                                reinterpret_cast<const uint8_t *>(second.data()), second.size(),
                                reinterpret_cast<uint8_t *>(out.data()), max_size, seed);
  out.resize(size);
  return out;
}

TEST(GrammarMutator, TheSameSeedGivesTheSameOutput) {
  for (unsigned seed = 0; seed < 2000; ++seed) {
    ASSERT_EQ(mutate(SCRIPT, 4096, seed), mutate(SCRIPT, 4096, seed)) << "seed " << seed;
    ASSERT_EQ(cross(SCRIPT, OTHER, 4096, seed), cross(SCRIPT, OTHER, 4096, seed))
        << "seed " << seed;
  }
}

TEST(GrammarMutator, SeedsChooseDifferentEdits) {
  std::set<std::string> outputs;
  for (unsigned seed = 0; seed < 200; ++seed) {
    outputs.insert(mutate(SCRIPT, 4096, seed));
  }
  // The byte-level share gives one output here, whatever the seed.
  EXPECT_GT(outputs.size(), 100U);
}

TEST(GrammarMutator, NeverWritesPastTheBound) {
  constexpr char CANARY = '\x5a';
  const struct {
    std::string_view input;
    size_t max_size;
  } cases[] = {
      {"", 0},      {"", 1},        {"list\n", 5}, {SCRIPT, SCRIPT.size()},
      {SCRIPT, 64}, {SCRIPT, 4096}, {"x", 1},      {std::string_view("\0\n\0", 3), 3},
  };
  for (const auto &c : cases) {
    for (unsigned seed = 0; seed < 3000; ++seed) {
      std::string buffer(c.input);
      buffer.resize(c.max_size + 64, CANARY);
      const size_t size = LLVMFuzzerCustomMutator(reinterpret_cast<uint8_t *>(buffer.data()),
                                                  c.input.size(), c.max_size, seed);
      ASSERT_LE(size, c.max_size) << "max " << c.max_size << " seed " << seed;
      ASSERT_EQ(buffer.substr(c.max_size), std::string(64, CANARY))
          << "max " << c.max_size << " seed " << seed;

      std::string out(c.max_size + 64, CANARY);
      const size_t crossed = LLVMFuzzerCustomCrossOver(
          reinterpret_cast<const uint8_t *>(SCRIPT.data()), SCRIPT.size(),
          reinterpret_cast<const uint8_t *>(c.input.data()), c.input.size(),
          reinterpret_cast<uint8_t *>(out.data()), c.max_size, seed);
      ASSERT_LE(crossed, c.max_size) << "max " << c.max_size << " seed " << seed;
      ASSERT_EQ(out.substr(c.max_size), std::string(64, CANARY))
          << "max " << c.max_size << " seed " << seed;
    }
  }
}

TEST(GrammarMutator, CrossOverIsMadeOfTheParentsLines) {
  std::set<std::string> parents;
  for (const std::string &line : split_lines(SCRIPT, LineFeeds::dropped)) {
    parents.insert(line);
  }
  for (const std::string &line : split_lines(OTHER, LineFeeds::dropped)) {
    parents.insert(line);
  }
  std::set<std::string> seen;
  for (unsigned seed = 0; seed < 2000; ++seed) {
    for (const std::string &line :
         split_lines(cross(SCRIPT, OTHER, 4096, seed), LineFeeds::dropped)) {
      ASSERT_TRUE(parents.count(line) == 1) << "seed " << seed << ": '" << line << "'";
      seen.insert(line);
    }
  }
  // Both parents give lines, all of them in some child.
  EXPECT_EQ(seen, parents);
}

TEST(GrammarMutator, ReachesTheWholeVocabularyFromAnEmptyInput) {
  const std::vector<std::string> commands = {"init",   "open",  "save", "clear", "add", "delete",
                                             "update", "check", "list", "quit",  "help"};
  std::set<std::string> first_words;
  bool salt_run = false, digest_run = false, fixture = false, cr = false, nul = false,
       overlong = false;
  for (unsigned seed = 0; seed < 20000; ++seed) {
    // A few rounds, as a fuzzer mutates what it mutated before.
    std::string input;
    for (unsigned round = 0; round < 3; ++round) {
      input = mutate(input, 4096, seed * 7 + round);
    }
    for (const std::string &line : split_lines(input, LineFeeds::dropped)) {
      first_words.insert(line.substr(0, line.find(' ')));
      size_t start = 0;
      for (;;) {
        const size_t end = line.find(' ', start);
        const std::string word = line.substr(start, end == std::string::npos ? end : end - start);
        const bool hex =
            !word.empty() && word.find_first_not_of("0123456789abcdef") == std::string::npos;
        salt_run |= hex && word.size() == 8;
        digest_run |= hex && word.size() == 32;
        fixture |= word == "corrupt_salt_short.zev";
        overlong |= word.size() > 255;
        if (end == std::string::npos) {
          break;
        }
        start = end + 1;
      }
      cr |= line.find('\r') != std::string::npos;
      nul |= line.find('\0') != std::string::npos;
    }
  }
  for (const std::string &command : commands) {
    EXPECT_TRUE(first_words.count(command) == 1) << command;
  }
  EXPECT_TRUE(salt_run);
  EXPECT_TRUE(digest_run);
  EXPECT_TRUE(fixture);
  EXPECT_TRUE(cr);
  EXPECT_TRUE(nul);
  EXPECT_TRUE(overlong);
}

TEST(GrammarMutator, HandsAShareOfCallsToByteLevelMutations) {
  byte_level_calls = 0;
  constexpr unsigned CALLS = 10000;
  for (unsigned seed = 0; seed < CALLS; ++seed) {
    mutate(SCRIPT, 4096, seed);
  }
  EXPECT_GT(byte_level_calls, CALLS / 10);
  EXPECT_LT(byte_level_calls, CALLS * 3 / 10);
}

} // namespace

// libFuzzer's byte-level mutation, as this binary's stand-in: counts the call
// and reverses the bytes, an edit no line-level mutation makes.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t /*max_size*/) {
  ++byte_level_calls;
  std::reverse(data, data + size);
  return size;
}

// The structure-aware mutator of zevfuzz_grammar: repeatable from its seed,
// within its bounds, made of the language's words, and of its parents' lines
// when it crosses two inputs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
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

std::string mutate_by_name(std::string_view name, std::string_view input, unsigned seed) {
  std::string buffer(input);
  buffer.resize(4096);
  const size_t size = grammar_mutate_by_name(name, reinterpret_cast<uint8_t *>(buffer.data()),
                                             input.size(), buffer.size(), seed);
  buffer.resize(size);
  return buffer;
}

using Lines = std::vector<std::string>;

Lines sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Whether `part` is `whole` with some lines left out, the rest in order.
bool is_subsequence(const Lines &part, const Lines &whole) {
  auto at = whole.begin();
  for (const std::string &line : part) {
    at = std::find(at, whole.end(), line);
    if (at == whole.end()) {
      return false;
    }
    ++at;
  }
  return true;
}

// The places where two scripts of as many lines differ.
std::vector<size_t> changed_lines(const Lines &before, const Lines &after) {
  std::vector<size_t> changed;
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i] != after[i]) {
      changed.push_back(i);
    }
  }
  return changed;
}

Lines split_words(const std::string &line) {
  Lines words;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(' ', start);
    words.push_back(line.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) {
      return words;
    }
    start = end + 1;
  }
}

// Whether `is` is `was` with one of its blank-separated words replaced (by
// any text, blanks included).
bool one_word_replaced(const std::string &was, const std::string &is) {
  const Lines words = split_words(was);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string head, tail;
    for (size_t j = 0; j < i; ++j) {
      head += words[j] + ' ';
    }
    for (size_t j = i + 1; j < words.size(); ++j) {
      tail += ' ' + words[j];
    }
    if (is.size() >= head.size() + tail.size() && is.compare(0, head.size(), head) == 0 &&
        is.compare(is.size() - tail.size(), tail.size(), tail) == 0) {
      return true;
    }
  }
  return false;
}

// What each edit of the table leaves, checked on SCRIPT's lines (`before`)
// and what the edit made of them (`after`, `text`: the whole output).
using EditCheck =
    std::function<std::string(const Lines &before, const Lines &after, const std::string &text)>;

const std::map<std::string_view, EditCheck> &edit_checks() {
  static const std::map<std::string_view, EditCheck> checks = {
      {"insert_line",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         if (after.size() != before.size() + 1 || !is_subsequence(before, after)) {
           return "not one line more";
         }
         return "";
       }},
      {"delete_line",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         return after.size() + 1 == before.size() && is_subsequence(after, before)
                    ? ""
                    : "not one line fewer";
       }},
      {"duplicate_line",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         for (const std::string &line : before) {
           Lines expected = before;
           expected.push_back(line);
           if (sorted(expected) == sorted(after)) {
             return "";
           }
         }
         return "not the lines with one of them twice";
       }},
      {"swap_lines",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         return sorted(before) == sorted(after) && changed_lines(before, after).size() != 1
                    ? ""
                    : "not the same lines, two of them swapped";
       }},
      {"swap_adjacent_lines",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         const std::vector<size_t> changed = changed_lines(before, after);
         return sorted(before) == sorted(after) && changed.size() == 2 &&
                        changed[1] == changed[0] + 1
                    ? ""
                    : "not two neighbours swapped";
       }},
      {"replace_leading_word",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         return after.size() == before.size() && changed_lines(before, after).size() <= 1
                    ? ""
                    : "more than one line changed";
       }},
      {"replace_word",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         const std::vector<size_t> changed = changed_lines(before, after);
         if (after.size() != before.size() || changed.size() > 1) {
           return "more than one line changed";
         }
         return changed.empty() || one_word_replaced(before[changed[0]], after[changed[0]])
                    ? ""
                    : "not one word replaced";
       }},
      {"insert_or_remove_word",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         const std::vector<size_t> changed = changed_lines(before, after);
         if (after.size() != before.size() || changed.size() > 1) {
           return "more than one line changed";
         }
         if (changed.empty()) {
           return ""; // an empty word inserted before an empty word
         }
         // The word put in may hold blanks of its own.
         const Lines was = split_words(before[changed[0]]), is = split_words(after[changed[0]]);
         const bool removed = is.size() + 1 == was.size() && is_subsequence(is, was);
         const bool inserted = is.size() > was.size() && is_subsequence(was, is);
         return removed || inserted ? "" : "not one word more or fewer";
       }},
      {"insert_adds",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         if (!is_subsequence(before, after) || after.size() < before.size() + 80) {
           return "no run of adds put in";
         }
         std::set<std::string> names;
         size_t adds = 0;
         for (const std::string &line : after) {
           if (line.rfind("add user", 0) == 0) {
             ++adds;
             names.insert(line.substr(4, line.find(' ', 4) - 4));
           }
         }
         return names.size() == adds ? "" : "a name added twice";
       }},
      {"change_line_end",
       [](const Lines &before, const Lines &after, const std::string &text) -> std::string {
         const bool final_line_feed_dropped =
             after == before && !text.empty() && text.back() != '\n';
         const std::vector<size_t> changed = changed_lines(before, after);
         if (final_line_feed_dropped) {
           return "";
         }
         if (after.size() != before.size() || changed.size() != 1) {
           return "not one line end changed";
         }
         const std::string &was = before[changed[0]], &is = after[changed[0]];
         const bool cr = is == was + "\r";
         std::string without_nul = is;
         const size_t nul = without_nul.find('\0');
         if (nul != std::string::npos) {
           without_nul.erase(nul, 1);
         }
         return cr || without_nul == was ? "" : "not a CR or a NUL put in";
       }},
  };
  return checks;
}

TEST(GrammarMutator, EveryEditDoesWhatItsNameSays) {
  const Lines before = split_lines(SCRIPT, LineFeeds::dropped);
  for (const grammar_mutation &row : grammar_mutations()) {
    const auto check = edit_checks().find(row.name);
    ASSERT_NE(check, edit_checks().end()) << "no check of " << row.name;
    EXPECT_GT(row.weight, 0U) << row.name;
    std::set<std::string> outputs;
    for (unsigned seed = 0; seed < 300; ++seed) {
      const std::string text = mutate_by_name(row.name, SCRIPT, seed);
      const std::string failure =
          check->second(before, split_lines(text, LineFeeds::dropped), text);
      ASSERT_EQ(failure, "") << row.name << ", seed " << seed << ":\n" << text;
      outputs.insert(text);
    }
    EXPECT_GT(outputs.size(), 1U) << row.name << " edits the same way whatever the seed";
  }
}

TEST(GrammarMutator, AnEmptyScriptGetsACommandLineFromEveryEdit) {
  const std::set<std::string> commands = {"init",   "open",  "save", "clear", "add", "delete",
                                          "update", "check", "list", "quit",  "help"};
  for (const grammar_mutation &row : grammar_mutations()) {
    for (unsigned seed = 0; seed < 50; ++seed) {
      const Lines lines = split_lines(mutate_by_name(row.name, "", seed), LineFeeds::dropped);
      ASSERT_FALSE(lines.empty()) << row.name << ", seed " << seed;
      for (const std::string &line : lines) {
        ASSERT_EQ(commands.count(line.substr(0, line.find(' '))), 1U)
            << row.name << ", seed " << seed << ": '" << line << "'";
      }
    }
  }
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

// The structure-aware mutator of zevfuzz_grammar: repeatable from its seed,
// within its bounds, made of the language's words, and of its parents' lines
// when it crosses two inputs.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "grammar_mutator.h"
#include "support/text.h"
#include "utils.h"
#include "validation.h"

namespace {

// How often the mutator hands a call to libFuzzer's byte-level mutations; this
// test binary stands in for libFuzzer.
size_t byte_level_calls = 0;

constexpr std::string_view SCRIPT = "init new.zev S3cretKey\nadd guest Gu3stWord\nlist\nsave\n";
constexpr std::string_view OTHER =
    "open good.zev " ZEV_FIXTURE_PASSWORD "\ncheck carol Car0lWord\nclear\nquit";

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

// The lines put in one place of `before` to give `after`, if that is what
// `after` is.
std::optional<Lines> inserted_run(const Lines &before, const Lines &after) {
  if (after.size() < before.size()) {
    return std::nullopt;
  }
  const size_t head = static_cast<size_t>(
      std::mismatch(before.begin(), before.end(), after.begin()).first - before.begin());
  const size_t tail = before.size() - head;
  if (!std::equal(before.end() - static_cast<std::ptrdiff_t>(tail), before.end(),
                  after.end() - static_cast<std::ptrdiff_t>(tail))) {
    return std::nullopt;
  }
  return Lines(after.begin() + static_cast<std::ptrdiff_t>(head),
               after.end() - static_cast<std::ptrdiff_t>(tail));
}

// Whether `after` is `before` with a block of its consecutive lines said once
// or more again right after itself.
bool is_block_repeated(const Lines &before, const Lines &after) {
  for (size_t from = 0; from < before.size(); ++from) {
    for (size_t length = 1; from + length <= before.size(); ++length) {
      const size_t added = after.size() - std::min(after.size(), before.size());
      if (added == 0 || added % length != 0) {
        continue;
      }
      const auto block = before.begin() + static_cast<std::ptrdiff_t>(from);
      Lines expected(before.begin(), block + static_cast<std::ptrdiff_t>(length));
      for (size_t i = 0; i < added / length; ++i) {
        expected.insert(expected.end(), block, block + static_cast<std::ptrdiff_t>(length));
      }
      expected.insert(expected.end(), block + static_cast<std::ptrdiff_t>(length), before.end());
      if (expected == after) {
        return true;
      }
    }
  }
  return false;
}

// --- What a script's lines define and use, as the language has it -----------------

// The kinds of name an argument place holds.
enum class Name : uint8_t { none, user, file, password };

// A command's argument places: the kind of name each holds and whether the
// line defines it there; `init` and `open` also define the administrator,
// with the password they are given.
struct CommandNames {
  std::string_view command;
  std::array<Name, 2> places;
  std::array<bool, 2> defines;
  bool defines_admin;
};

constexpr std::array<CommandNames, 11> COMMAND_NAMES = {{
    {"init", {Name::file, Name::password}, {true, true}, true},
    {"open", {Name::file, Name::password}, {true, true}, true},
    {"save", {}, {}, false},
    {"clear", {}, {}, false},
    {"add", {Name::user, Name::password}, {true, true}, false},
    {"delete", {Name::user}, {}, false},
    {"update", {Name::user, Name::password}, {true, true}, false},
    {"check", {Name::user, Name::password}, {}, false},
    {"list", {}, {}, false},
    {"quit", {}, {}, false},
    {"help", {}, {}, false},
}};

const CommandNames *names_of(std::string_view command) {
  const auto row = std::find_if(COMMAND_NAMES.begin(), COMMAND_NAMES.end(),
                                [command](const CommandNames &r) { return r.command == command; });
  return row == COMMAND_NAMES.end() ? nullptr : &*row;
}

// The number of argument places a line's command takes.
size_t place_count(const CommandNames &row) {
  return static_cast<size_t>(std::count_if(row.places.begin(), row.places.end(),
                                           [](Name name) { return name != Name::none; }));
}

// One name at an argument place of a line: the kind, the word, the place
// (1 or 2), whether the line defines it there.
struct NameAt {
  Name kind;
  std::string word;
  size_t place;
  bool defines;
};

// The names that `line` gives at its argument places; only a line with as
// many arguments as its command takes defines. The administrator that
// `init` and `open` define has no place (0).
std::vector<NameAt> names_at(const std::string &line) {
  const Lines words = split_words(line);
  const CommandNames *row = names_of(words[0]);
  std::vector<NameAt> names;
  if (row == nullptr) {
    return names;
  }
  const bool whole = words.size() == place_count(*row) + 1;
  for (size_t place = 1; place < words.size() && place <= place_count(*row); ++place) {
    names.push_back(
        {row->places[place - 1], words[place], place, whole && row->defines[place - 1]});
  }
  if (whole && row->defines_admin) {
    names.push_back({Name::user, "admin", 0, true});
  }
  return names;
}

// For each line, a mark of what it says with its names left out: its words
// but those at name places, and at each name place whether the name has a
// definition on an earlier line. Renaming a name with its uses, or moving
// lines with what depends on them, leaves the marks as they were.
Lines relation_marks(const Lines &lines) {
  std::set<std::pair<Name, std::string>> defined;
  Lines marks;
  for (const std::string &line : lines) {
    Lines words = split_words(line);
    const std::vector<NameAt> names = names_at(line);
    for (const NameAt &name : names) {
      if (name.place > 0) {
        words[name.place] = defined.count({name.kind, name.word}) == 1 ? "<defined>" : "<new>";
      }
    }
    for (const NameAt &name : names) {
      if (name.defines) {
        defined.insert({name.kind, name.word});
      }
    }
    std::string mark;
    for (const std::string &word : words) {
      mark += word + ' ';
    }
    marks.push_back(mark);
  }
  return marks;
}

// `lines` with the name `word` of `kind` renamed `renamed` at every place of
// its kind from line `from` on.
Lines renamed_from(Lines lines, size_t from, Name kind, const std::string &word,
                   const std::string &renamed) {
  for (size_t i = from; i < lines.size(); ++i) {
    Lines words = split_words(lines[i]);
    for (const NameAt &name : names_at(lines[i])) {
      if (name.place > 0 && name.kind == kind && name.word == word) {
        words[name.place] = renamed;
      }
    }
    std::string line = words[0];
    for (size_t w = 1; w < words.size(); ++w) {
      line += ' ' + words[w];
    }
    lines[i] = line;
  }
  return lines;
}

// Whether `after` is `before` with a name renamed where a line defines it
// first, and at every place of its kind after that line; "" if so.
std::string check_renamed(const Lines &before, const Lines &after) {
  if (after == before) {
    return ""; // a fresh word that happened to be the old one
  }
  const std::vector<size_t> changed = changed_lines(before, after);
  if (after.size() != before.size() || changed.empty()) {
    return "not the same lines";
  }
  const size_t first = changed[0];
  const Lines was = split_words(before[first]), is = split_words(after[first]);
  for (const NameAt &name : names_at(before[first])) {
    if (name.place == 0 || !name.defines || is.size() != was.size() ||
        is[name.place] == was[name.place]) {
      continue;
    }
    for (size_t i = 0; i < first; ++i) {
      for (const NameAt &earlier : names_at(before[i])) {
        if (earlier.defines && earlier.kind == name.kind && earlier.word == name.word) {
          return "renamed a name defined on an earlier line: " + name.word;
        }
      }
    }
    return renamed_from(before, first, name.kind, name.word, is[name.place]) == after
               ? ""
               : "not renamed at every later place of its kind: " + name.word;
  }
  return "no definition renamed on line " + std::to_string(first);
}

// Whether `after` is the lines of `before` in another order that leaves every
// use of a name with a definition before it; "" if so.
std::string check_moved(const Lines &before, const Lines &after) {
  if (sorted(before) != sorted(after)) {
    return "not the same lines";
  }
  return sorted(relation_marks(before)) == sorted(relation_marks(after))
             ? ""
             : "a use without the definition it had";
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
         const std::optional<Lines> run = inserted_run(before, after);
         if (!run || run->empty()) {
           return "no run of lines put in";
         }
         std::set<std::string> names;
         for (const std::string &line : *run) {
           const Lines words = split_words(line);
           if (words.size() != 3 || words[0] != "add") {
             return "not an add line: " + line;
           }
           if (zev_is_valid_user(words[1].c_str()) != 0 ||
               zev_is_valid_password(words[2].c_str()) != 0) {
             return "a name or password the rules refuse: " + line;
           }
           if (!names.insert(words[1]).second) {
             return "a name added twice: " + words[1];
           }
         }
         return "";
       }},
      {"repeat_lines",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         return is_block_repeated(before, after) ? ""
                                                 : "not a block of lines repeated after itself";
       }},
      {"rename_definition",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         return check_renamed(before, after);
       }},
      {"move_with_dependents",
       [](const Lines &before, const Lines &after, const std::string &) -> std::string {
         return check_moved(before, after);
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
  std::set<std::string> commands;
  for (const command_usage &usage : COMMAND_USAGE) {
    commands.emplace(usage.name);
  }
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

// --- Arguments made from the rules -------------------------------------------------

constexpr unsigned ARGUMENT_SEEDS = 3000;

// Whether the store reader splits `line` (without its line feed) into three
// fields, the one at `index` of which decodes into `bytes`.
bool field_decodes(const std::string &line, size_t index, int bytes) {
  std::string copy = line;
  std::array<char *, 3> fields{};
  std::array<uint8_t, ZEV_HASH_SIZE> decoded{};
  return zev_split_line(copy.data(), ':', fields.data(), 3) == 3 &&
         zev_decode_hex_string(fields.at(index), decoded.data(), bytes) == 1;
}

// The store reader's verdict on `line`: whether it reads as an entry, three
// fields with a salt and a digest that decode.
bool reads_as_entry(const std::string &line) {
  return field_decodes(line, 1, ZEV_SALT_SIZE) && field_decodes(line, 2, ZEV_HASH_SIZE);
}

bool passes(grammar_rule rule, const std::string &argument) {
  switch (rule) {
  case grammar_rule::user_name:
    return zev_is_valid_user(argument.c_str()) == 0;
  case grammar_rule::password:
    return zev_is_valid_password(argument.c_str()) == 0;
  case grammar_rule::store_line:
    return reads_as_entry(argument);
  }
  return false;
}

size_t count_of(const std::string &text, std::string_view set) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [set](char c) { return set.find(c) != std::string_view::npos; }));
}

constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view DIGITS = "0123456789";

// What is left of `text` once the bytes of `set` are taken out.
size_t others(const std::string &text, std::initializer_list<std::string_view> sets) {
  size_t left = text.size();
  for (std::string_view set : sets) {
    left -= count_of(text, set);
  }
  return left;
}

bool blank_free(const std::string &word) {
  return word.find_first_of(std::string_view(" \n\0", 3)) == std::string::npos;
}

// The one way each kind that is made to fail breaks its rule, told apart
// from the others: what the argument must show besides the rule's verdict.
const std::map<std::string_view, std::function<bool(const std::string &)>> &kind_checks() {
  const auto length_in = [](const std::string &word, size_t low, size_t high) {
    return word.size() >= low && word.size() <= high;
  };
  const auto all_classes = [](const std::string &word) {
    return count_of(word, LOWER) > 0 && count_of(word, UPPER) > 0 && count_of(word, DIGITS) > 0;
  };
  const auto only_password_bytes = [](const std::string &word) {
    return others(word, {LOWER, UPPER, DIGITS, PUNCTUATION}) == 0;
  };
  static const std::map<std::string_view, std::function<bool(const std::string &)>> checks = {
      {"valid_user", [](const std::string &) { return true; }},
      {"user_too_short",
       [](const std::string &w) { return w.size() < USER_MIN_LENGTH && others(w, {LOWER}) == 0; }},
      {"user_too_long",
       [](const std::string &w) { return w.size() > USER_MAX_LENGTH && others(w, {LOWER}) == 0; }},
      {"user_with_refused_byte",
       [=](const std::string &w) {
         return length_in(w, USER_MIN_LENGTH, USER_MAX_LENGTH) && others(w, {LOWER}) == 1;
       }},
      {"valid_password", [](const std::string &) { return true; }},
      {"password_too_short",
       [=](const std::string &w) {
         return w.size() < PASSWORD_MIN_LENGTH && all_classes(w) && only_password_bytes(w);
       }},
      {"password_too_long",
       [=](const std::string &w) {
         return w.size() > PASSWORD_MAX_LENGTH && all_classes(w) && only_password_bytes(w);
       }},
      {"password_without_lower",
       [=](const std::string &w) {
         return length_in(w, PASSWORD_MIN_LENGTH, PASSWORD_MAX_LENGTH) && count_of(w, LOWER) == 0 &&
                count_of(w, UPPER) > 0 && count_of(w, DIGITS) > 0;
       }},
      {"password_without_upper",
       [=](const std::string &w) {
         return length_in(w, PASSWORD_MIN_LENGTH, PASSWORD_MAX_LENGTH) && count_of(w, UPPER) == 0 &&
                count_of(w, LOWER) > 0 && count_of(w, DIGITS) > 0;
       }},
      {"password_without_digit",
       [=](const std::string &w) {
         return length_in(w, PASSWORD_MIN_LENGTH, PASSWORD_MAX_LENGTH) &&
                count_of(w, DIGITS) == 0 && count_of(w, LOWER) > 0 && count_of(w, UPPER) > 0;
       }},
      {"password_with_two_marks",
       [=](const std::string &w) {
         return length_in(w, PASSWORD_MIN_LENGTH, PASSWORD_MAX_LENGTH) && all_classes(w) &&
                count_of(w, PUNCTUATION) == 2 && only_password_bytes(w);
       }},
      {"password_with_refused_byte",
       [=](const std::string &w) {
         return length_in(w, PASSWORD_MIN_LENGTH, PASSWORD_MAX_LENGTH) && all_classes(w) &&
                others(w, {LOWER, UPPER, DIGITS, PUNCTUATION}) == 1;
       }},
      {"blacklisted_password",
       [=](const std::string &w) {
         // Without its forbidden row the password would pass: the row is
         // its only fault.
         return length_in(w, PASSWORD_MIN_LENGTH, PASSWORD_MAX_LENGTH) && all_classes(w) &&
                only_password_bytes(w) && count_of(w, PUNCTUATION) <= 1;
       }},
      {"store_entry", [](const std::string &) { return true; }},
      {"store_line_without_three_fields",
       [](const std::string &w) { return count_of(w, ":") < 2; }},
      {"store_line_with_bad_salt",
       [](const std::string &w) { return field_decodes(w, 2, ZEV_HASH_SIZE); }},
      {"store_line_with_bad_digest",
       [](const std::string &w) { return field_decodes(w, 1, ZEV_SALT_SIZE); }},
  };
  return checks;
}

TEST(GrammarMutator, EveryMadeArgumentPassesOrBreaksItsRuleAsItsKindSays) {
  for (const grammar_argument &kind : grammar_arguments()) {
    const auto check = kind_checks().find(kind.name);
    ASSERT_NE(check, kind_checks().end()) << "no check of " << kind.name;
    std::set<std::string> made;
    for (unsigned seed = 0; seed < ARGUMENT_SEEDS; ++seed) {
      const std::string argument = grammar_argument_by_name(kind.name, seed);
      ASSERT_EQ(argument, grammar_argument_by_name(kind.name, seed))
          << kind.name << ", seed " << seed;
      ASSERT_EQ(passes(kind.rule, argument), kind.valid)
          << kind.name << ", seed " << seed << ": '" << argument << "'";
      ASSERT_TRUE(check->second(argument))
          << kind.name << ", seed " << seed << ": '" << argument << "'";
      // A made argument is one word of a script, on one line.
      ASSERT_TRUE(blank_free(argument)) << kind.name << ", seed " << seed;
      made.insert(argument);
    }
    EXPECT_GT(made.size(), ARGUMENT_SEEDS / 10) << kind.name << " makes few distinct values";
  }
  EXPECT_EQ(grammar_argument_by_name("no such kind", 1), "");
}

// The lengths that the made arguments of `kind` take.
std::set<size_t> lengths_of(std::string_view kind) {
  std::set<size_t> lengths;
  for (unsigned seed = 0; seed < ARGUMENT_SEEDS; ++seed) {
    lengths.insert(grammar_argument_by_name(kind, seed).size());
  }
  return lengths;
}

std::set<size_t> range(size_t low, size_t high) {
  std::set<size_t> all;
  for (size_t n = low; n <= high; ++n) {
    all.insert(n);
  }
  return all;
}

TEST(GrammarMutator, MadeArgumentsTakeEveryValidLengthAndOnePastEachBound) {
  EXPECT_EQ(lengths_of("valid_user"), range(USER_MIN_LENGTH, USER_MAX_LENGTH));
  EXPECT_EQ(lengths_of("valid_password"), range(PASSWORD_MIN_LENGTH, PASSWORD_MAX_LENGTH));
  EXPECT_TRUE(lengths_of("user_too_short").count(USER_MIN_LENGTH - 1) == 1);
  EXPECT_TRUE(lengths_of("user_too_short").count(0) == 1);
  EXPECT_TRUE(lengths_of("user_too_long").count(USER_MAX_LENGTH + 1) == 1);
  EXPECT_TRUE(lengths_of("password_too_short").count(PASSWORD_MIN_LENGTH - 1) == 1);
  EXPECT_TRUE(lengths_of("password_too_long").count(PASSWORD_MAX_LENGTH + 1) == 1);
}

TEST(GrammarMutator, ValidPasswordsComeWithEveryMarkAndWithNone) {
  std::set<char> marks;
  bool without = false;
  for (unsigned seed = 0; seed < ARGUMENT_SEEDS; ++seed) {
    const std::string password = grammar_argument_by_name("valid_password", seed);
    const size_t at = password.find_first_of(PUNCTUATION);
    if (at == std::string::npos) {
      without = true;
    } else {
      marks.insert(password[at]);
    }
  }
  EXPECT_TRUE(without);
  EXPECT_EQ(marks, std::set<char>(PUNCTUATION.begin(), PUNCTUATION.end()));
}

TEST(GrammarMutator, RunsOfAddsReachHundredsOfUsersWithinTheBound) {
  size_t longest = 0;
  std::set<std::string> runs;
  constexpr unsigned SEEDS = 1000;
  for (unsigned seed = 0; seed < SEEDS; ++seed) {
    const std::string text = mutate_by_name("insert_adds", "", seed);
    ASSERT_LE(text.size(), 4096U);
    const Lines lines = split_lines(text, LineFeeds::dropped);
    longest = std::max(longest, lines.size());
    runs.insert(lines.front());
  }
  EXPECT_GE(longest, 200U);
  // Each run starts from names of its own.
  EXPECT_GT(runs.size(), SEEDS * 95 / 100);
}

// --- Relations between lines --------------------------------------------------------

// A script that defines a user, passwords and a file in words that no list
// of the mutator holds and its rules all but never make, uses them, removes
// the user and drops the store.
constexpr std::string_view RELATED = "init qzkeep.zev Kq7wRtzz\n"
                                     "add qzqzqz Qz7wQzqz\n"
                                     "list\n"
                                     "check qzqzqz Qz7wQzqz\n"
                                     "update qzqzqz Nw8eQzqz\n"
                                     "check qzqzqz Nw8eQzqz\n"
                                     "delete qzqzqz\n"
                                     "save\n"
                                     "open qzkeep.zev Kq7wRtzz\n"
                                     "check admin Kq7wRtzz\n"
                                     "add other Nw8eQzqz\n"
                                     "clear\n";

TEST(GrammarMutator, TheSameSeedGivesTheSameOutputWhereLinesRelate) {
  for (unsigned seed = 0; seed < 2000; ++seed) {
    ASSERT_EQ(mutate(RELATED, 4096, seed), mutate(RELATED, 4096, seed)) << "seed " << seed;
  }
}

// Whether a line of `after` that no line of `input` is uses `word` as a name
// of `kind`, after the last line of `after` that is `defining`, and with
// `password` at its second place where one is asked for.
bool new_use_after(const Lines &input, const Lines &after, const std::string &defining, Name kind,
                   const std::string &word, const std::string &password) {
  const auto last = std::find(after.rbegin(), after.rend(), defining);
  if (last == after.rend()) {
    return false;
  }
  for (auto line = last.base(); line != after.end(); ++line) {
    if (std::find(input.begin(), input.end(), *line) != input.end()) {
      continue;
    }
    for (const NameAt &name : names_at(*line)) {
      const Lines words = split_words(*line);
      if (name.place > 0 && name.kind == kind && name.word == word &&
          (password.empty() || (words.size() > 2 && words[2] == password))) {
        return true;
      }
    }
  }
  return false;
}

TEST(GrammarMutator, NewLinesUseWhatEarlierLinesDefine) {
  // Each case: a script, the line after which the use must come, the name
  // used, and for a name given with its password, that password.
  const struct {
    std::string_view what;
    std::string_view script;
    std::string after;
    Name kind;
    std::string word;
    std::string password;
  } cases[] = {
      {"a user added", "init keep.zev Kq7wRtzz\nadd qzqzqz Qz7wQzqz\n", "add qzqzqz Qz7wQzqz",
       Name::user, "qzqzqz", ""},
      {"a user updated", "open good.zev S3cretKey\nupdate qzqzqz Qz7wQzqz\n",
       "update qzqzqz Qz7wQzqz", Name::user, "qzqzqz", ""},
      {"a password added", "init keep.zev Kq7wRtzz\nadd qzqzqz Qz7wQzqz\n", "add qzqzqz Qz7wQzqz",
       Name::password, "Qz7wQzqz", ""},
      {"init's administrator password", "init keep.zev Kq7wRtzz\n", "init keep.zev Kq7wRtzz",
       Name::password, "Kq7wRtzz", ""},
      {"a file named by init", "init qzkeep.zev Kq7wRtzz\n", "init qzkeep.zev Kq7wRtzz", Name::file,
       "qzkeep.zev", ""},
      {"a file named by open", "open qzkeep.zev Kq7wRtzz\n", "open qzkeep.zev Kq7wRtzz", Name::file,
       "qzkeep.zev", ""},
      {"a user of no valid form", "init keep.zev Kq7wRtzz\nadd Qz!\tqzqzqzqzqzqz Qz7wQzqz\n",
       "add Qz!\tqzqzqzqzqzqz Qz7wQzqz", Name::user, "Qz!\tqzqzqzqzqzqz", ""},
      {"a password of no valid form", "init keep.zev Kq7wRtzz\nadd qzqzqz q\n", "add qzqzqz q",
       Name::password, "q", ""},
      {"a user deleted, after its delete",
       "init keep.zev Kq7wRtzz\nadd qzqzqz Qz7wQzqz\ndelete qzqzqz\n", "delete qzqzqz", Name::user,
       "qzqzqz", ""},
      {"a cleared store's file, after the clear", "init qzkeep.zev Kq7wRtzz\nclear\n", "clear",
       Name::file, "qzkeep.zev", ""},
      {"a user with the password it has", "init keep.zev Kq7wRtzz\nadd qzqzqz Qz7wQzqz\n",
       "add qzqzqz Qz7wQzqz", Name::user, "qzqzqz", "Qz7wQzqz"},
      {"a user with the password it was updated to",
       "init keep.zev Kq7wRtzz\nadd qzqzqz Qz7wQzqz\nupdate qzqzqz Nw8eQzqz\n",
       "update qzqzqz Nw8eQzqz", Name::user, "qzqzqz", "Nw8eQzqz"},
      {"a file saved, with the password it was saved under",
       "init qzkeep.zev Kq7wRtzz\nupdate admin Nw8eQzqz\nsave\n", "save", Name::file, "qzkeep.zev",
       "Nw8eQzqz"},
  };
  // insert_line makes a whole new line, so a use of a word that no list
  // holds can only be taken from the script; a bounded number of draws
  // makes one of every kind.
  constexpr unsigned DRAWS = 10000;
  for (const auto &c : cases) {
    const Lines input = split_lines(c.script, LineFeeds::dropped);
    unsigned made = 0;
    for (unsigned seed = 0; seed < DRAWS; ++seed) {
      const Lines after =
          split_lines(mutate_by_name("insert_line", c.script, seed), LineFeeds::dropped);
      made += new_use_after(input, after, c.after, c.kind, c.word, c.password) ? 1 : 0;
    }
    EXPECT_GT(made, 0U) << c.what << ": no use in " << DRAWS << " draws";
  }
}

TEST(GrammarMutator, EditsThatKeepRelationsKeepThem) {
  const Lines before = split_lines(RELATED, LineFeeds::dropped);
  const Lines marks = sorted(relation_marks(before));
  bool any_keeps = false;
  for (const grammar_mutation &row : grammar_mutations()) {
    if (!row.keeps_relations) {
      continue;
    }
    any_keeps = true;
    std::set<std::string> outputs;
    for (unsigned seed = 0; seed < 500; ++seed) {
      const std::string text = mutate_by_name(row.name, RELATED, seed);
      ASSERT_EQ(sorted(relation_marks(split_lines(text, LineFeeds::dropped))), marks)
          << row.name << ", seed " << seed << ":\n"
          << text;
      outputs.insert(text);
    }
    EXPECT_GT(outputs.size(), 20U) << row.name << " edits few ways";
  }
  EXPECT_TRUE(any_keeps);
}

TEST(GrammarMutator, TheMarksOfRelationsTellABrokenRelation) {
  // What the check above relies on: an edit that moves a use before its
  // definition, or renames one without its uses, changes the marks.
  const Lines before = split_lines(RELATED, LineFeeds::dropped);
  Lines swapped = before;
  std::swap(swapped[1], swapped[3]); // the check before the add
  EXPECT_NE(sorted(relation_marks(swapped)), sorted(relation_marks(before)));
  Lines renamed_alone = before;
  renamed_alone[1] = "add qzqzqy Qz7wQzqz";
  EXPECT_NE(sorted(relation_marks(renamed_alone)), sorted(relation_marks(before)));
  EXPECT_EQ(check_renamed(before, renamed_alone),
            "not renamed at every later place of its kind: qzqzqz");
  EXPECT_EQ(check_renamed(before, renamed_from(before, 1, Name::user, "qzqzqz", "qzqzqy")), "");
}

TEST(GrammarMutator, RenamingADefinitionRenamesItsUses) {
  const Lines before = split_lines(RELATED, LineFeeds::dropped);
  // The word renamed, and the most lines one rename changed.
  std::map<std::string, size_t> renamed;
  for (unsigned seed = 0; seed < 500; ++seed) {
    const Lines after =
        split_lines(mutate_by_name("rename_definition", RELATED, seed), LineFeeds::dropped);
    ASSERT_EQ(check_renamed(before, after), "") << "seed " << seed;
    const std::vector<size_t> changed = changed_lines(before, after);
    if (changed.empty()) {
      continue;
    }
    const Lines was = split_words(before[changed[0]]), is = split_words(after[changed[0]]);
    for (size_t w = 0; w < was.size(); ++w) {
      if (was[w] != is[w]) {
        renamed[was[w]] = std::max(renamed[was[w]], changed.size());
      }
    }
  }
  // Every name where a line defines it first (`init`'s administrator has no
  // word there), each with all its uses.
  const std::map<std::string, size_t> expected = {
      {"qzkeep.zev", 2}, {"Kq7wRtzz", 3}, {"qzqzqz", 5},
      {"Qz7wQzqz", 2},   {"Nw8eQzqz", 3}, {"other", 1},
  };
  EXPECT_EQ(renamed, expected);
}

TEST(GrammarMutator, MovingALineMovesWhatDependsOnIt) {
  const Lines before = split_lines(RELATED, LineFeeds::dropped);
  // The add of qzqzqz moved with every line that uses the user or its
  // passwords after it.
  const Lines dependents = {"add qzqzqz Qz7wQzqz",    "check qzqzqz Qz7wQzqz",
                            "update qzqzqz Nw8eQzqz", "check qzqzqz Nw8eQzqz",
                            "delete qzqzqz",          "add other Nw8eQzqz"};
  bool moved_as_one = false;
  for (unsigned seed = 0; seed < 500; ++seed) {
    const Lines after =
        split_lines(mutate_by_name("move_with_dependents", RELATED, seed), LineFeeds::dropped);
    ASSERT_EQ(check_moved(before, after), "") << "seed " << seed;
    const auto add = std::find(after.begin(), after.end(), dependents[0]);
    if (add != after.begin() + 1) {
      // Where the add moved, its dependents follow it, in their order.
      ASSERT_TRUE(is_subsequence(dependents, Lines(add, after.end()))) << "seed " << seed;
      moved_as_one = true;
    }
  }
  EXPECT_TRUE(moved_as_one);
}

} // namespace

// libFuzzer's byte-level mutation, as this binary's stand-in: counts the call
// and reverses the bytes, an edit no line-level mutation makes.
extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t /*max_size*/) {
  ++byte_level_calls;
  std::reverse(data, data + size);
  return size;
}

#include "grammar_mutator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// libFuzzer's own mutations. Weak, so that the target also links against an
// engine's driver library that has none.
extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t *data, size_t size,
                                                         size_t max_size);

#include "commands.h"
#include "validation.h"
#include "workspace.h"

namespace {

using namespace std::string_view_literals;

// The fixtures that the workspace lays out in the inputs' root: their names
// are the files an `open` finds.
#include "zev_fixtures.inc"

// --- The vocabulary -----------------------------------------------------------

// File names besides the fixtures and the root's other entries: new ones, a
// directory, a fixture by absolute name and through the directory inside the
// root, names of the machine outside it, paths through a missing directory
// or through a file, a climb that ends at the root.
constexpr std::array FILES = {
    ""sv,
    "new.zev"sv,
    "other.zev"sv,
    "/good.zev"sv,
    "dir/good.zev"sv,
    "dir/../dir/new.zev"sv,
    "/dev/full"sv,
    "/dev/null"sv,
    "."sv,
    "/"sv,
    "/proc/self/root"sv,
    "/proc/mounts"sv,
    "no/such/dir/store.zev"sv,
    "/nonexistent-zev-dir/store.zev"sv,
    "good.zev/inner.zev"sv,
    "../up.zev"sv,
    "../../good.zev"sv,
    "new.zev\r"sv,
};

// User names: valid ones (4 to 10 lower-case letters), the reserved one, and
// near misses of each kind: case, length, a digit, a high byte, a CR.
constexpr std::array USERS = {
    "admin"sv, "guest"sv, "carol"sv,       "abcd"sv,  "exactlyten"sv, "zzzz"sv,    "Admin"sv,
    "Guest"sv, "abc"sv,   "abcdefghijk"sv, "gue5t"sv, "gu\xe9st"sv,   "guest\r"sv, "ADMIN"sv,
};
constexpr std::string_view ADMIN = USERS.front();
static_assert(ADMIN == "admin");

// Passwords: the fixtures' (admin's, Gu3stWord, Car0lWord), valid
// ones at both length bounds and with each punctuation mark, and near misses
// of every rule: length, each forbidden word in another case, two marks, a
// blank-free foreign character, a missing class.
constexpr std::array PASSWORDS = {
    ZEV_FIXTURE_PASSWORD ""sv,
    "Gu3stWord"sv,
    "Car0lWord"sv,
    "Zq9wRt"sv,
    "Zq9wRt7Zq9wR"sv,
    "Zq9wRt."sv,
    "Zq9wRt:"sv,
    "Zq9wRt,"sv,
    "Zq9wRt!"sv,
    "Zq9wRt?"sv,
    "N3wCar0l"sv,
    "S3cretkey"sv,
    "s3cretKey"sv,
    "Zq9wR"sv,
    "Zq9wRt7Zq9wRt"sv,
    "PASSw0rd"sv,
    "aBc9Xyzq"sv,
    "Zq123wR"sv,
    "Zq321wR"sv,
    "xYz9Qwer"sv,
    "SeNHa9qw"sv,
    "xPTo9Qwe"sv,
    "Cenas9Qw"sv,
    "Alice9Qw"sv,
    "Bob9Qwer"sv,
    "Zq9.wR!t"sv,
    "ZqawRty"sv,
    "zq9wrt7"sv,
    "ZQ9WRT7"sv,
    "Zq9\xe9Rt7"sv,
    "Zq9\twRt"sv,
    ZEV_FIXTURE_PASSWORD "\r"sv,
};

// Words of no class: the empty word, line-end and odd bytes, separators.
constexpr std::array ODD_WORDS = {""sv,     "\r"sv,   "\0"sv, "\t"sv,  ":"sv,
                                  "\xff"sv, "\x01"sv, "  "sv, "..."sv, "%s%n"sv};

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// The classes a word is drawn from.
enum class WordClass { command, file, user, password, hex, store_line, odd, long_word };
constexpr std::array ALL_CLASSES = {WordClass::command,  WordClass::file,     WordClass::user,
                                    WordClass::password, WordClass::hex,      WordClass::store_line,
                                    WordClass::odd,      WordClass::long_word};

// One command's row of argument classes: its word and the class of each of
// its arguments, as many as it takes.
struct argument_classes {
  std::string_view name;
  std::array<WordClass, 2> classes{};
  size_t count = 0;

  consteval argument_classes(std::string_view word, std::initializer_list<WordClass> given)
      : name(word), count(given.size()) {
    if (given.size() > classes.size()) {
      throw "more argument classes than a command line holds arguments";
    }
    std::copy(given.begin(), given.end(), classes.begin());
  }
};

// The classes of each command's arguments, a row for every command of
// COMMAND_USAGE, in its order; `help` takes a command word.
constexpr auto ARGUMENT_CLASSES = std::to_array<argument_classes>({
    {"init", {WordClass::file, WordClass::password}},
    {"open", {WordClass::file, WordClass::password}},
    {"save", {}},
    {"clear", {}},
    {"add", {WordClass::user, WordClass::password}},
    {"delete", {WordClass::user}},
    {"update", {WordClass::user, WordClass::password}},
    {"check", {WordClass::user, WordClass::password}},
    {"list", {}},
    {"quit", {}},
    {"help", {WordClass::command}},
});

// Row by row, the command of COMMAND_USAGE and a class for each argument it
// takes.
consteval bool classes_follow_usage() {
  if (ARGUMENT_CLASSES.size() != COMMAND_USAGE.size()) {
    return false;
  }
  for (size_t i = 0; i < COMMAND_USAGE.size(); ++i) {
    if (ARGUMENT_CLASSES[i].name != COMMAND_USAGE[i].name ||
        ARGUMENT_CLASSES[i].count != static_cast<size_t>(COMMAND_USAGE[i].arguments)) {
      return false;
    }
  }
  return true;
}
static_assert(classes_follow_usage(),
              "ARGUMENT_CLASSES has a row for every command of COMMAND_USAGE, in its order, "
              "with a class for each argument");

// --- Definitions and uses, as data ----------------------------------------------
//
// A word at an argument place of class user, file or password names a user,
// a file or a password. Some places define the name they hold (the line
// makes it, or gives it a password), the others only use it; a line may
// define a user it does not name (the administrator of a store it makes or
// opens), and `save` writes the file of the store held, which it does not
// name either. A password that a line defines is given to every user and
// file the line defines. A removal (`delete`, `clear`) is a use and takes no
// definition away: a later use of a deleted user or of a cleared store's
// file is as worth making as any other.

// What a line does to the store held: names it (its file argument becomes
// the store's file), writes its file and drops it, drops it unsaved, or
// leaves it as it is.
enum class Held { kept, named, written, dropped };

// What a command's line defines: which of its argument places define the
// name they hold, the user it defines without naming it, and what it does
// to the store held.
struct relation {
  std::string_view name;
  std::array<bool, 2> defines;
  std::string_view unnamed_user;
  Held held;
};

// A row for every command of COMMAND_USAGE, in its order.
constexpr auto RELATIONS = std::to_array<relation>({
    {"init", {true, true}, ADMIN, Held::named},
    {"open", {true, true}, ADMIN, Held::named},
    {"save", {}, {}, Held::written},
    {"clear", {}, {}, Held::dropped},
    {"add", {true, true}, {}, Held::kept},
    {"delete", {}, {}, Held::kept},
    {"update", {true, true}, {}, Held::kept},
    {"check", {}, {}, Held::kept},
    {"list", {}, {}, Held::kept},
    {"quit", {}, {}, Held::kept},
    {"help", {}, {}, Held::kept},
});

// The classes whose words name something a line may define.
constexpr bool names_a_definition(WordClass word_class) {
  return word_class == WordClass::user || word_class == WordClass::file ||
         word_class == WordClass::password;
}

// Row by row, the command of COMMAND_USAGE, defining only at places it has
// whose class names something.
consteval bool relations_follow_usage() {
  if (RELATIONS.size() != COMMAND_USAGE.size() || ARGUMENT_CLASSES.size() != COMMAND_USAGE.size()) {
    return false;
  }
  for (size_t i = 0; i < COMMAND_USAGE.size(); ++i) {
    if (RELATIONS[i].name != COMMAND_USAGE[i].name) {
      return false;
    }
    for (size_t place = 0; place < RELATIONS[i].defines.size(); ++place) {
      if (RELATIONS[i].defines[place] &&
          (place >= ARGUMENT_CLASSES[i].count ||
           !names_a_definition(ARGUMENT_CLASSES[i].classes[place]))) {
        return false;
      }
    }
  }
  return true;
}
static_assert(relations_follow_usage(),
              "RELATIONS has a row for every command of COMMAND_USAGE, in its order, defining "
              "only at places that name a user, a file or a password");

// A command as the mutator writes and reads it: its word and argument count,
// the class of each argument, and what its line defines.
struct command_shape {
  std::string_view name;
  int argc;
  std::array<WordClass, 2> args;
  relation relates;
};

constexpr std::array<command_shape, COMMAND_USAGE.size()> shapes() {
  std::array<command_shape, COMMAND_USAGE.size()> shapes{};
  for (size_t i = 0; i < shapes.size(); ++i) {
    shapes[i] = {COMMAND_USAGE[i].name, COMMAND_USAGE[i].arguments, ARGUMENT_CLASSES[i].classes,
                 RELATIONS[i]};
  }
  return shapes;
}
constexpr std::array SHAPES = shapes();

const command_shape *shape_of(std::string_view word) {
  for (const command_shape &shape : SHAPES) {
    if (shape.name == word) {
      return &shape;
    }
  }
  return nullptr;
}

// Percentage of LLVMFuzzerCustomMutator calls handed to byte-level edits.
constexpr unsigned BYTE_LEVEL_SHARE = 20;

// A command line holds at most ZEV_LINE_MAX characters; the over-long words
// straddle that bound, and 1100 the reader's ZEV_STORE_LINE_MAX.
constexpr size_t LINE = ZEV_LINE_MAX;
constexpr std::array LONG_LENGTHS = {10UL, 11UL,     12UL,  13UL,  LINE - 1,
                                     LINE, LINE + 1, 300UL, 1100UL};
static_assert(LONG_LENGTHS.back() > ZEV_STORE_LINE_MAX + 1);

// --- Randomness from the hook's seed alone ----------------------------------------

// splitmix64: a full-period generator whose every output depends on the
// whole state, so nearby seeds give unrelated streams.
class Random {
public:
  explicit Random(unsigned int seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n); 0 when n is 0.
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

  bool percent(unsigned p) { return below(100) < p; }

  template <typename T> const T &pick(const std::vector<T> &items) {
    return items[below(items.size())];
  }
  template <typename T, size_t N> const T &pick(const std::array<T, N> &items) {
    return items[below(N)];
  }

private:
  uint64_t state_;
};

// One of the rows that `admits` lets in, each as often as its `weight` says
// against theirs: one draw, then the rows in order. Every row set drawn from
// here lets in rows of a positive total weight.
template <typename Row, size_t N, typename Admits>
const Row &pick_weighted(const std::array<Row, N> &rows, Admits admits, Random &random) {
  size_t total = 0;
  for (const Row &row : rows) {
    total += admits(row) ? row.weight : 0;
  }
  size_t draw = random.below(total);
  for (const Row &row : rows) {
    if (!admits(row)) {
      continue;
    }
    if (draw < row.weight) {
      return row;
    }
    draw -= row.weight;
  }
  return rows.front(); // unreachable: the draw is below the total
}

// --- Scripts as lines of words ------------------------------------------------------

// An input as the session reads it: lines without their line feed, and
// whether the last one had one; and the size it must fit, which edits that
// put in many lines fill rather than overflow.
struct Script {
  std::vector<std::string> lines;
  bool final_line_feed = true;
  size_t max_size = 0;
};

Script parse(const uint8_t *data, size_t size, size_t max_size) {
  Script script;
  script.max_size = max_size;
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      script.lines.emplace_back(text.substr(start));
      script.final_line_feed = false;
      break;
    }
    script.lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return script;
}

size_t serialized_size(const Script &script) {
  size_t size = 0;
  for (const std::string &line : script.lines) {
    size += line.size() + 1;
  }
  return size > 0 && !script.final_line_feed ? size - 1 : size;
}

// What the script may still grow by, in bytes.
size_t room(const Script &script) {
  const size_t used = serialized_size(script);
  return script.max_size > used ? script.max_size - used : 0;
}

// Drops lines at random, then cuts the last one, until the script fits.
void fit(Script &script, size_t max_size, Random &random) {
  while (script.lines.size() > 1 && serialized_size(script) > max_size) {
    script.lines.erase(script.lines.begin() +
                       static_cast<std::ptrdiff_t>(random.below(script.lines.size())));
  }
  if (!script.lines.empty() && serialized_size(script) > max_size) {
    const size_t room = max_size > 0 ? max_size - (script.final_line_feed ? 1 : 0) : 0;
    script.lines.back().resize(std::min(script.lines.back().size(), room));
    if (max_size == 0) {
      script.lines.clear();
    }
  }
}

size_t write_out(const Script &script, uint8_t *out, size_t max_size) {
  size_t size = 0;
  for (size_t i = 0; i < script.lines.size(); ++i) {
    const std::string &line = script.lines[i];
    const bool line_feed = i + 1 < script.lines.size() || script.final_line_feed;
    if (size + line.size() + (line_feed ? 1 : 0) > max_size) {
      break; // fit() made this unreachable; a guard against writing past out
    }
    memcpy(out + size, line.data(), line.size());
    size += line.size();
    if (line_feed) {
      out[size++] = '\n';
    }
  }
  return size;
}

std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(' ', start);
    words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return words;
    }
    start = end + 1;
  }
}

std::string join_words(const std::vector<std::string> &words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      line += ' ';
    }
    line += words[i];
  }
  return line;
}

// --- What the lines of a script define and use -------------------------------------

// The words of a line as the session splits them: at single blanks, into
// the command word and at most two arguments, later words dropped; a
// blank at the end starts no word.
struct line_words {
  std::array<std::string_view, 3> words{};
  size_t count = 0;
};

line_words read_words(std::string_view line) {
  line_words read;
  size_t start = 0;
  while (read.count < read.words.size() && start < line.size()) {
    const size_t end = std::min(line.find(' ', start), line.size());
    read.words[read.count++] = line.substr(start, end - start);
    start = end + 1;
  }
  return read;
}

// A name that a line gives: its class (user, file or password), its word,
// the password given with it where the line defines a user or a file, and
// the argument place it stands at (0 for one the line gives without its
// word).
struct name_ref {
  WordClass word_class = WordClass::odd;
  std::string_view word;
  std::string_view password;
  size_t place = 0;

  bool same_name(const name_ref &other) const {
    return word_class == other.word_class && word == other.word;
  }
};

// A small list of names; no line gives more than it holds.
class names_list {
public:
  void add(const name_ref &name) {
    if (count_ < names_.size()) {
      names_[count_++] = name;
    }
  }
  const name_ref *begin() const { return names_.data(); }
  const name_ref *end() const { return names_.data() + count_; }

private:
  std::array<name_ref, 3> names_{};
  size_t count_ = 0;
};

// What one line defines, and every name it uses (what it defines among
// them: a line that defines a name again uses the name it had).
struct line_names {
  names_list defined;
  names_list used;
};

// The store held, as far as a script's lines tell: its file, its
// administrator (the user that the line naming it defines without a word)
// and the password that user was given last.
struct held_store {
  bool held = false;
  std::string_view file;
  std::string_view administrator;
  std::string_view password;
};

// The store held after a line of `relation` that ran whole; a store
// written is used and defined as a file with its administrator's password.
void follow_held(const relation &relation, std::string_view file, std::string_view password,
                 line_names &names, held_store &held) {
  switch (relation.held) {
  case Held::named:
    held = {true, file, relation.unnamed_user, password};
    break;
  case Held::written:
  case Held::dropped:
    if (held.held) {
      const name_ref store{WordClass::file, held.file, held.password, 0};
      names.used.add(store);
      if (relation.held == Held::written) {
        names.defined.add(store);
      }
    }
    held = {};
    break;
  case Held::kept:
    break;
  }
  for (const name_ref &name : names.defined) {
    if (held.held && name.word_class == WordClass::user && name.word == held.administrator) {
      held.password = name.password;
    }
  }
}

// What `line` defines and uses, by RELATIONS, after the lines that left
// `held` as it is; `held` is then as the line leaves it. Only a line with
// as many arguments as its command takes defines anything.
line_names names_of(std::string_view line, held_store &held) {
  line_names names;
  const line_words read = read_words(line);
  const command_shape *shape = read.count > 0 ? shape_of(read.words[0]) : nullptr;
  if (shape == nullptr) {
    return names;
  }
  const size_t given = read.count - 1;
  const bool whole = given == static_cast<size_t>(shape->argc);
  std::string_view file, password;
  const size_t places = std::min(given, static_cast<size_t>(shape->argc));
  for (size_t place = 1; place <= places; ++place) {
    if (shape->args[place - 1] == WordClass::file) {
      file = read.words[place];
    } else if (shape->args[place - 1] == WordClass::password) {
      password = read.words[place];
    }
  }
  for (size_t place = 1; place <= places; ++place) {
    const WordClass word_class = shape->args[place - 1];
    if (!names_a_definition(word_class)) {
      continue;
    }
    const name_ref name{word_class, read.words[place],
                        word_class == WordClass::password ? std::string_view{} : password, place};
    names.used.add(name);
    if (whole && shape->relates.defines[place - 1]) {
      names.defined.add(name);
    }
  }
  if (whole && !shape->relates.unnamed_user.empty()) {
    names.defined.add({WordClass::user, shape->relates.unnamed_user, password, 0});
  }
  if (whole) {
    follow_held(shape->relates, file, password, names, held);
  }
  return names;
}

// What each line of `script` defines and uses, in order.
std::vector<line_names> names_of_lines(const Script &script) {
  std::vector<line_names> names;
  names.reserve(script.lines.size());
  held_store held;
  for (const std::string &line : script.lines) {
    names.push_back(names_of(line, held));
  }
  return names;
}

// Where a word is made: the line of the script it goes in, after the lines
// whose definitions it may take, and the user or file that the line names
// first, whose password a password may take.
class place {
public:
  place(const Script &script, size_t line) : script_(script), line_(line) {}

  // What the lines before this one define, in their order; read once.
  const std::vector<name_ref> &definitions() {
    if (!definitions_) {
      definitions_.emplace();
      held_store held;
      for (size_t i = 0; i < line_ && i < script_.lines.size(); ++i) {
        const line_names names = names_of(script_.lines[i], held);
        definitions_->insert(definitions_->end(), names.defined.begin(), names.defined.end());
      }
    }
    return *definitions_;
  }

  WordClass owner_class = WordClass::odd;
  std::string owner;

private:
  const Script &script_;
  size_t line_;
  std::optional<std::vector<name_ref>> definitions_;
};

// --- Words and lines from the vocabulary ------------------------------------------

std::string hex_run(Random &random, size_t length) {
  std::string run;
  for (size_t i = 0; i < length; ++i) {
    run += HEX_DIGITS[random.below(HEX_DIGITS.size())];
  }
  return run;
}

// --- Arguments made from the rules ----------------------------------------------
//
// The lists above hold the fixtures' own names and passwords and a few near
// misses. Beside them, names, passwords and store-file lines are made from
// the rules themselves (validation.h, and the store file's format): of every
// length between the bounds and one past each, of every mix of the classes a
// password takes, with bytes the rules refuse, so that values the rules allow
// but no list holds are reached too.

constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view DIGITS = "0123456789";

bool in(std::string_view set, char c) {
  return set.find(c) != std::string_view::npos;
}

bool user_byte(char c) {
  return in(LOWER, c);
}

bool password_byte(char c) {
  return in(LOWER, c) || in(UPPER, c) || in(DIGITS, c) || in(PUNCTUATION, c);
}

// What a store file's name field may not hold besides a user name's letters:
// the colon ends the field.
bool stored_name_or_colon_byte(char c) {
  return c == ':' || user_byte(c);
}

char any_of(std::string_view set, Random &random) {
  return set[random.below(set.size())];
}

// A byte that `allowed` refuses and that stays inside one word of a script:
// never a blank, a line feed or a NUL, which end the word or the line.
char refused_byte(bool (*allowed)(char), Random &random) {
  for (;;) {
    const auto byte = static_cast<char>(1 + random.below(255));
    if (byte != ' ' && byte != '\n' && !allowed(byte)) {
      return byte;
    }
  }
}

// A length from `low` to `high`: half the time one of the bounds, where the
// off-by-ones are.
size_t length_between(size_t low, size_t high, Random &random) {
  if (random.percent(50)) {
    return random.percent(50) ? low : high;
  }
  return low + random.below(high - low + 1);
}

std::string lower_letters(size_t length, Random &random) {
  std::string letters;
  for (size_t i = 0; i < length; ++i) {
    letters += any_of(LOWER, random);
  }
  return letters;
}

std::string valid_user(Random &random) {
  return lower_letters(length_between(USER_MIN_LENGTH, USER_MAX_LENGTH, random), random);
}

std::string user_too_short(Random &random) {
  return lower_letters(random.percent(50) ? USER_MIN_LENGTH - 1 : random.below(USER_MIN_LENGTH),
                       random);
}

std::string user_too_long(Random &random) {
  return lower_letters(
      USER_MAX_LENGTH + 1 + (random.percent(50) ? 0 : random.below(USER_MAX_LENGTH)), random);
}

std::string user_with_refused_byte(Random &random) {
  std::string name = valid_user(random);
  name[random.below(name.size())] = refused_byte(user_byte, random);
  return name;
}

// What a made password holds: its length, the classes it draws from (one
// of each at least), its punctuation marks, whether it has a byte the rule
// refuses, and a BLACK_LIST row to put in, if any.
struct password_recipe {
  size_t length;
  bool lower = true;
  bool upper = true;
  bool digit = true;
  size_t marks = 0;
  bool refused = false;
  std::string_view row;
};

char ascii_lower(char c) {
  return in(UPPER, c) ? static_cast<char>(c - 'A' + 'a') : c;
}

bool has_blacklisted_row(std::string_view password) {
  std::string folded(password);
  std::transform(folded.begin(), folded.end(), folded.begin(), ascii_lower);
  return std::any_of(BLACK_LIST.begin(), BLACK_LIST.end(),
                     [&folded](const char *row) { return folded.find(row) != std::string::npos; });
}

std::string in_random_case(std::string_view text, Random &random) {
  std::string cased(text);
  for (char &c : cased) {
    if (in(LOWER, c) && random.percent(50)) {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return cased;
}

void shuffle(std::string &text, Random &random) {
  for (size_t i = text.size(); i > 1; --i) {
    std::swap(text[i - 1], text[random.below(i)]);
  }
}

std::string compose_once(const password_recipe &recipe, Random &random) {
  std::string pool, password;
  const auto draw_from = [&](bool wanted, std::string_view set) {
    if (wanted) {
      pool += set;
      password += any_of(set, random);
    }
  };
  draw_from(recipe.lower, LOWER);
  draw_from(recipe.upper, UPPER);
  draw_from(recipe.digit, DIGITS);
  for (size_t i = 0; i < recipe.marks; ++i) {
    password += any_of(PUNCTUATION, random);
  }
  if (recipe.refused) {
    password += refused_byte(password_byte, random);
  }
  while (password.size() + recipe.row.size() < recipe.length) {
    password += any_of(pool, random);
  }
  shuffle(password, random);
  password.insert(random.below(password.size() + 1), in_random_case(recipe.row, random));
  return password;
}

// A password of `recipe`, drawn again while a BLACK_LIST row turns up where
// none was asked for, so that it breaks only the rules the recipe breaks.
std::string compose(const password_recipe &recipe, Random &random) {
  constexpr int ATTEMPTS = 64; // a row by chance is rare: the last draw is all but never kept
  std::string password = compose_once(recipe, random);
  for (int attempt = 1; attempt < ATTEMPTS && recipe.row.empty() && has_blacklisted_row(password);
       ++attempt) {
    password = compose_once(recipe, random);
  }
  return password;
}

size_t valid_password_length(Random &random) {
  return length_between(PASSWORD_MIN_LENGTH, PASSWORD_MAX_LENGTH, random);
}

size_t optional_mark(Random &random) {
  return random.percent(50) ? 1 : 0;
}

std::string valid_password(Random &random) {
  return compose({.length = valid_password_length(random), .marks = optional_mark(random)}, random);
}

std::string password_too_short(Random &random) {
  // Three characters hold one of each class.
  const size_t length =
      random.percent(50) ? PASSWORD_MIN_LENGTH - 1 : 3 + random.below(PASSWORD_MIN_LENGTH - 3);
  return compose({.length = length}, random);
}

std::string password_too_long(Random &random) {
  const size_t over = random.percent(50) ? 0 : random.below(PASSWORD_MAX_LENGTH);
  return compose({.length = PASSWORD_MAX_LENGTH + 1 + over, .marks = optional_mark(random)},
                 random);
}

std::string password_without_lower(Random &random) {
  return compose({.length = valid_password_length(random), .lower = false}, random);
}

std::string password_without_upper(Random &random) {
  return compose({.length = valid_password_length(random), .upper = false}, random);
}

std::string password_without_digit(Random &random) {
  return compose({.length = valid_password_length(random), .digit = false}, random);
}

std::string password_with_two_marks(Random &random) {
  return compose({.length = valid_password_length(random), .marks = 2}, random);
}

std::string password_with_refused_byte(Random &random) {
  return compose({.length = valid_password_length(random), .refused = true}, random);
}

std::string blacklisted_password(Random &random) {
  const std::string_view row = random.pick(BLACK_LIST);
  // Room for the row and one character of each class.
  const size_t length =
      length_between(std::max(PASSWORD_MIN_LENGTH, row.size() + 3), PASSWORD_MAX_LENGTH, random);
  return compose({.length = length, .row = row}, random);
}

// A user name as a store file may hold it: the administrator's, a valid
// one, letters of any length up to twice the rule's bound (none at all
// included), or a byte the rule refuses; never a colon, and never a blank,
// so that the line stays one word of a script.
std::string stored_name(Random &random) {
  switch (random.below(4)) {
  case 0:
    return std::string(ADMIN);
  case 1:
    return valid_user(random);
  case 2:
    return lower_letters(random.below(2 * USER_MAX_LENGTH + 1), random);
  default: {
    std::string name = valid_user(random);
    name[random.below(name.size())] = refused_byte(stored_name_or_colon_byte, random);
    return name;
  }
  }
}

// A salt or digest field that the reader decodes into `bytes`: its digits,
// and now and then one more, which the reader ignores.
std::string hex_field(int bytes, Random &random) {
  return hex_run(random, 2 * static_cast<size_t>(bytes) + (random.percent(20) ? 1 : 0));
}

// A field that does not decode into `bytes`: a digit short, two too many, a
// capital among the digits, or a letter past 'f' first (the reader takes an
// empty last field for no field at all).
std::string bad_hex_field(int bytes, Random &random) {
  const size_t digits = 2 * static_cast<size_t>(bytes);
  switch (random.below(4)) {
  case 0:
    return hex_run(random, digits - 1);
  case 1:
    return hex_run(random, digits + 2);
  case 2: {
    std::string run = hex_run(random, digits);
    run[random.below(run.size())] = any_of("ABCDEF", random);
    return run;
  }
  default:
    return any_of("ghijklmnopqrstuvwxyz", random) + hex_run(random, digits - 1);
  }
}

// What may follow the digest on a line the reader admits: nothing, a CR, or
// a fourth field.
std::string line_tail(Random &random) {
  switch (random.below(4)) {
  case 0:
    return "\r";
  case 1:
    return ":" + hex_field(ZEV_SALT_SIZE, random);
  default:
    return "";
  }
}

std::string store_entry(Random &random) {
  std::string line = stored_name(random) + ":" + hex_field(ZEV_SALT_SIZE, random);
  return line + ":" + hex_field(ZEV_HASH_SIZE, random) + line_tail(random);
}

std::string store_line_without_three_fields(Random &random) {
  const std::string name = stored_name(random);
  return random.percent(50) ? name : name + ":" + hex_field(ZEV_SALT_SIZE, random);
}

std::string store_line_with_bad_salt(Random &random) {
  std::string line = stored_name(random) + ":" + bad_hex_field(ZEV_SALT_SIZE, random);
  return line + ":" + hex_field(ZEV_HASH_SIZE, random);
}

std::string store_line_with_bad_digest(Random &random) {
  std::string line = stored_name(random) + ":" + hex_field(ZEV_SALT_SIZE, random);
  return line + ":" + bad_hex_field(ZEV_HASH_SIZE, random);
}

// One kind of made argument: its name, the rule that judges it and whether
// it is made to pass, how often it is picked among its rule's kinds, and
// what makes it.
struct argument_kind {
  std::string_view name;
  grammar_rule rule;
  bool valid;
  unsigned weight;
  std::string (*make)(Random &);
};

constexpr std::array ARGUMENT_KINDS = {
    argument_kind{"valid_user", grammar_rule::user_name, true, 4, valid_user},
    argument_kind{"user_too_short", grammar_rule::user_name, false, 1, user_too_short},
    argument_kind{"user_too_long", grammar_rule::user_name, false, 1, user_too_long},
    argument_kind{"user_with_refused_byte", grammar_rule::user_name, false, 1,
                  user_with_refused_byte},
    argument_kind{"valid_password", grammar_rule::password, true, 6, valid_password},
    argument_kind{"password_too_short", grammar_rule::password, false, 1, password_too_short},
    argument_kind{"password_too_long", grammar_rule::password, false, 1, password_too_long},
    argument_kind{"password_without_lower", grammar_rule::password, false, 1,
                  password_without_lower},
    argument_kind{"password_without_upper", grammar_rule::password, false, 1,
                  password_without_upper},
    argument_kind{"password_without_digit", grammar_rule::password, false, 1,
                  password_without_digit},
    argument_kind{"password_with_two_marks", grammar_rule::password, false, 1,
                  password_with_two_marks},
    argument_kind{"password_with_refused_byte", grammar_rule::password, false, 1,
                  password_with_refused_byte},
    argument_kind{"blacklisted_password", grammar_rule::password, false, 1, blacklisted_password},
    argument_kind{"store_entry", grammar_rule::store_line, true, 3, store_entry},
    argument_kind{"store_line_without_three_fields", grammar_rule::store_line, false, 1,
                  store_line_without_three_fields},
    argument_kind{"store_line_with_bad_salt", grammar_rule::store_line, false, 1,
                  store_line_with_bad_salt},
    argument_kind{"store_line_with_bad_digest", grammar_rule::store_line, false, 1,
                  store_line_with_bad_digest},
};

// An argument judged by `rule`, of one of its kinds, each as often as its
// weight says against the others of that rule.
std::string made_argument(grammar_rule rule, Random &random) {
  const auto of_rule = [rule](const argument_kind &kind) { return kind.rule == rule; };
  return pick_weighted(ARGUMENT_KINDS, of_rule, random).make(random);
}

// Runs of salt and digest length, one digit off either way, now and then
// with a capital put in.
std::string hex_word(Random &random) {
  constexpr std::array LENGTHS = {8UL, 32UL, 7UL, 9UL, 31UL, 33UL, 16UL, 1UL};
  std::string run = hex_run(random, random.pick(LENGTHS));
  if (random.percent(17)) {
    run[random.below(run.size())] = any_of("ABCDEF", random);
  }
  return run;
}

std::string long_word(Random &random) {
  const size_t length = random.pick(LONG_LENGTHS);
  switch (random.below(4)) {
  case 0:
    return std::string(length, 'a');
  case 1: // a valid password's classes, repeated past the length bound
  {
    std::string word;
    while (word.size() < length) {
      word += "Aa1";
    }
    word.resize(length);
    return word;
  }
  case 2:
    return std::string(length, 'a') + ".zev";
  default:
    return std::string(length, 'x');
  }
}

std::string file_word(Random &random) {
  if (random.percent(60)) {
    return ZEV_FIXTURES[random.below(std::size(ZEV_FIXTURES))].name;
  }
  if (random.percent(30)) {
    const zev_root_entry &entry = random.pick(ZEV_ROOT_LAYOUT);
    if (entry.kind != zev_root_entry::Kind::fixtures) {
      return std::string(entry.path);
    }
  }
  return std::string(random.pick(FILES));
}

std::string command_word(Random &random) {
  return std::string(random.pick(COMMAND_USAGE).name);
}

std::string listed_user(Random &random) {
  return std::string(random.pick(USERS));
}

std::string made_user(Random &random) {
  return made_argument(grammar_rule::user_name, random);
}

std::string listed_password(Random &random) {
  return std::string(random.pick(PASSWORDS));
}

std::string made_password(Random &random) {
  return made_argument(grammar_rule::password, random);
}

std::string made_store_line(Random &random) {
  return made_argument(grammar_rule::store_line, random);
}

std::string odd_word(Random &random) {
  return std::string(random.pick(ODD_WORDS));
}

// A word that a source makes, or none where the script has none to give.
using made_word = std::optional<std::string>;

// A source that makes its words from the vocabulary and the rules alone.
template <std::string (*MAKE)(Random &)> made_word from_vocabulary(place &, Random &random) {
  return MAKE(random);
}

// A name of `CLASS` that an earlier line defined, as it was written there,
// whatever its form; a definition that a later line removed too.
template <WordClass CLASS> made_word defined_name(place &at, Random &random) {
  const std::vector<name_ref> &defined = at.definitions();
  const auto of_class = [](const name_ref &name) { return name.word_class == CLASS; };
  size_t left =
      random.below(static_cast<size_t>(std::count_if(defined.begin(), defined.end(), of_class)));
  for (const name_ref &name : defined) {
    if (of_class(name) && left-- == 0) {
      return std::string(name.word);
    }
  }
  return std::nullopt;
}

// The password that the user or file named first on the line was given
// last: the password a user has, given again; the file saved, opened again
// with the password it was saved under.
made_word owners_password(place &at, Random &) {
  if (!names_a_definition(at.owner_class)) {
    return std::nullopt;
  }
  const std::vector<name_ref> &defined = at.definitions();
  for (auto name = defined.rbegin(); name != defined.rend(); ++name) {
    if (name->word_class == at.owner_class && name->word == at.owner && !name->password.empty()) {
      return std::string(name->password);
    }
  }
  return std::nullopt;
}

// Where the words of a class come from: a source of words, how often it is
// picked among its class's, and whether it takes what earlier lines of the
// script defined (a source that has none to give leaves the word to the
// others of its class).
struct word_source {
  std::string_view name;
  WordClass word_class;
  unsigned weight;
  bool takes_definitions;
  made_word (*make)(place &, Random &);
};

constexpr std::array WORD_SOURCES = {
    word_source{"command_word", WordClass::command, 1, false, from_vocabulary<command_word>},
    word_source{"file_name", WordClass::file, 3, false, from_vocabulary<file_word>},
    word_source{"defined_file", WordClass::file, 1, true, defined_name<WordClass::file>},
    word_source{"listed_user", WordClass::user, 3, false, from_vocabulary<listed_user>},
    word_source{"made_user", WordClass::user, 3, false, from_vocabulary<made_user>},
    word_source{"defined_user", WordClass::user, 2, true, defined_name<WordClass::user>},
    word_source{"listed_password", WordClass::password, 3, false, from_vocabulary<listed_password>},
    word_source{"made_password", WordClass::password, 3, false, from_vocabulary<made_password>},
    word_source{"defined_password", WordClass::password, 1, true,
                defined_name<WordClass::password>},
    word_source{"owners_password", WordClass::password, 2, true, owners_password},
    word_source{"hex_word", WordClass::hex, 1, false, from_vocabulary<hex_word>},
    word_source{"store_line", WordClass::store_line, 1, false, from_vocabulary<made_store_line>},
    word_source{"odd_word", WordClass::odd, 1, false, from_vocabulary<odd_word>},
    word_source{"long_word", WordClass::long_word, 1, false, from_vocabulary<long_word>},
};

// A word of `word_class` from the vocabulary and the rules, none taken from
// the script.
std::string fresh_word(WordClass word_class, place &at, Random &random) {
  const auto fresh = [word_class](const word_source &source) {
    return source.word_class == word_class && !source.takes_definitions;
  };
  return *pick_weighted(WORD_SOURCES, fresh, random).make(at, random);
}

// A word of `word_class` at `at`, from one of its class's sources.
std::string word_of(WordClass word_class, place &at, Random &random) {
  const auto of_class = [word_class](const word_source &source) {
    return source.word_class == word_class;
  };
  made_word word = pick_weighted(WORD_SOURCES, of_class, random).make(at, random);
  return word ? *std::move(word) : fresh_word(word_class, at, random);
}

// Mostly a word of `expected`; sometimes one of any class, to reach the
// refusals of a wrong word.
std::string word_for(WordClass expected, place &at, Random &random) {
  return word_of(random.percent(75) ? expected : random.pick(ALL_CLASSES), at, random);
}

// A command line of the language, to go at `at`: a command word and its
// arguments, now and then one too few or too many.
std::string make_line(place &at, Random &random) {
  const command_shape &shape = random.pick(SHAPES);
  std::vector<std::string> words{std::string(shape.name)};
  int argc = shape.argc;
  if (random.percent(12)) {
    argc = static_cast<int>(random.below(4));
  }
  for (int i = 0; i < argc; ++i) {
    // The administrator password opens every fixture, so `open` and `init`
    // mostly get it.
    if (i == 1 && shape.argc == 2 && shape.args[0] == WordClass::file && random.percent(50)) {
      words.emplace_back(ZEV_FIXTURE_PASSWORD);
      continue;
    }
    const WordClass word_class =
        i < shape.argc ? shape.args[static_cast<size_t>(i)] : random.pick(ALL_CLASSES);
    words.push_back(word_for(word_class, at, random));
    if (i == 0) {
      at.owner_class = word_class;
      at.owner = words.back();
    }
  }
  return join_words(words);
}

// The class the word at `index` of `words` should have.
WordClass expected_class(const std::vector<std::string> &words, size_t index) {
  if (index == 0) {
    return WordClass::command;
  }
  const command_shape *shape = shape_of(words[0]);
  if (shape == nullptr || index > static_cast<size_t>(shape->argc)) {
    return WordClass::odd;
  }
  return shape->args[index - 1];
}

// The word for place `index` of `words`, line `line` of `script`: of the
// class the place asks for, with the definitions of the lines before it at
// hand, and for a second argument the name of the first.
std::string word_in_place(const Script &script, size_t line, const std::vector<std::string> &words,
                          size_t index, Random &random) {
  place at(script, line);
  if (index == 2) {
    at.owner_class = expected_class(words, 1);
    at.owner = words[1];
  }
  return word_for(expected_class(words, index), at, random);
}

// Byte-level edits where libFuzzer's are not linked: flip, insert or erase
// one byte.
size_t mutate_bytes(uint8_t *data, size_t size, size_t max_size, Random &random) {
  if (LLVMFuzzerMutate != nullptr) {
    return LLVMFuzzerMutate(data, size, max_size);
  }
  const size_t at = random.below(size + 1);
  switch (random.below(3)) {
  case 0:
    if (size < max_size) {
      memmove(data + at + 1, data + at, size - at);
      data[at] = static_cast<uint8_t>(random.next());
      return size + 1;
    }
    [[fallthrough]];
  case 1:
    if (at < size) {
      data[at] = static_cast<uint8_t>(data[at] ^ (1U << random.below(8)));
      return size;
    }
    [[fallthrough]];
  default:
    if (size > 0) {
      const size_t from = std::min(at, size - 1);
      memmove(data + from, data + from + 1, size - from - 1);
      return size - 1;
    }
    return size;
  }
}

// --- The script edits, one function each, and the table they are picked from --------

// The index of a line of the script at random; the script has one.
size_t any_index(const Script &script, Random &random) {
  return random.below(script.lines.size());
}

// A line of the script at random; the script has one.
std::string &any_line(Script &script, Random &random) {
  return script.lines[any_index(script, random)];
}

// A place before a line of the script, or after the last.
auto any_gap(Script &script, Random &random) {
  return script.lines.begin() + static_cast<std::ptrdiff_t>(random.below(script.lines.size() + 1));
}

// A count from 1 to `most`: each octave (1, 2-3, 4-7, ...) as likely as the
// others, so that small counts are common and large ones not rare, and now
// and then `most` itself. A long script costs every execution of it and of
// what is made from it, so most runs stay short.
size_t count_up_to(size_t most, Random &random) {
  if (random.percent(10)) {
    return most;
  }
  const size_t low = size_t{1} << random.below(static_cast<size_t>(std::bit_width(most)));
  return low + random.below(std::min(2 * low - 1, most) - low + 1);
}

// The `count`th name of `length` lower-case letters, counted from "aaaa...":
// a different name for every count below 26 to the power `length`.
std::string numbered_name(uint64_t count, size_t length) {
  std::string name(length, 'a');
  for (size_t i = length; i-- > 0; count /= LOWER.size()) {
    name[i] = LOWER[count % LOWER.size()];
  }
  return name;
}

constexpr std::string_view ADD = "add";
static_assert(std::any_of(COMMAND_USAGE.begin(), COMMAND_USAGE.end(),
                          [](const command_usage &usage) { return usage.name == ADD; }));

// A run of `add` lines with fresh, distinct, valid names of one length and
// one valid password: a few users, or up to as many as the input has room
// for (hundreds where the names and the password are short), so that stores
// of every size are made, listed, saved and read back.
void insert_adds(Script &script, Random &random) {
  const size_t length = length_between(USER_MIN_LENGTH, USER_MAX_LENGTH, random);
  const std::string password = valid_password(random);
  const size_t line_size = ADD.size() + 1 + length + 1 + password.size() + 1;
  const size_t fits = std::max<size_t>(1, room(script) / line_size);
  const size_t count = count_up_to(fits, random);
  uint64_t names = 1;
  for (size_t i = 0; i < length; ++i) {
    names *= LOWER.size();
  }
  // Consecutive counts from a random start, so that no two runs share names
  // unless they meet by chance.
  const uint64_t first = random.next() % names;
  std::vector<std::string> run;
  for (size_t i = 0; i < count; ++i) {
    run.push_back(std::string(ADD) + " " + numbered_name((first + i) % names, length) + " " +
                  password);
  }
  script.lines.insert(any_gap(script, random), run.begin(), run.end());
}

// A block of one to four lines said again right after itself, from once to
// a few dozen times, as the input has room: a command, or a few, repeated
// until a count matters.
void repeat_lines(Script &script, Random &random) {
  constexpr size_t LONGEST_BLOCK = 4;
  // Every repeat of a save or an open is a file written or read at each
  // execution of the script and of all that is made from it: beyond a few
  // dozen, repeats cost far more executions than they find.
  constexpr size_t MOST_REPEATS = 32;
  const size_t from = random.below(script.lines.size());
  const size_t length = 1 + random.below(std::min(LONGEST_BLOCK, script.lines.size() - from));
  const auto block = script.lines.begin() + static_cast<std::ptrdiff_t>(from);
  const std::vector<std::string> copy(block, block + static_cast<std::ptrdiff_t>(length));
  size_t block_size = 0;
  for (const std::string &line : copy) {
    block_size += line.size() + 1;
  }
  const size_t fits = std::max<size_t>(1, room(script) / block_size);
  const size_t times = count_up_to(std::min(fits, MOST_REPEATS), random);
  std::vector<std::string> repeats;
  for (size_t i = 0; i < times; ++i) {
    repeats.insert(repeats.end(), copy.begin(), copy.end());
  }
  script.lines.insert(script.lines.begin() + static_cast<std::ptrdiff_t>(from + length),
                      repeats.begin(), repeats.end());
}

void insert_line(Script &script, Random &random) {
  const auto gap = any_gap(script, random);
  place at(script, static_cast<size_t>(gap - script.lines.begin()));
  std::string line = make_line(at, random);
  script.lines.insert(gap, std::move(line));
}

void delete_line(Script &script, Random &random) {
  script.lines.erase(script.lines.begin() +
                     static_cast<std::ptrdiff_t>(random.below(script.lines.size())));
}

void duplicate_line(Script &script, Random &random) {
  const std::string copy = any_line(script, random);
  script.lines.insert(any_gap(script, random), copy);
}

void swap_lines(Script &script, Random &random) {
  std::swap(any_line(script, random), any_line(script, random));
}

void swap_adjacent_lines(Script &script, Random &random) {
  if (script.lines.size() > 1) {
    const size_t at = random.below(script.lines.size() - 1);
    std::swap(script.lines[at], script.lines[at + 1]);
  }
}

// A word of the class its place asks for, at one of a line's first places;
// one past its last word adds a word.
void replace_leading_word(Script &script, Random &random) {
  const size_t line = any_index(script, random);
  std::vector<std::string> words = split_words(script.lines[line]);
  const size_t index = random.below(std::min<size_t>(words.size() + 1, 4));
  if (index == words.size()) {
    words.emplace_back();
  }
  words[index] = word_in_place(script, line, words, index, random);
  script.lines[line] = join_words(words);
}

// A word of the class its place asks for, anywhere in a line.
void replace_word(Script &script, Random &random) {
  const size_t line = any_index(script, random);
  std::vector<std::string> words = split_words(script.lines[line]);
  const size_t index = random.below(words.size());
  words[index] = word_in_place(script, line, words, index, random);
  script.lines[line] = join_words(words);
}

void insert_or_remove_word(Script &script, Random &random) {
  const size_t line = any_index(script, random);
  std::vector<std::string> words = split_words(script.lines[line]);
  const auto at = words.begin() + static_cast<std::ptrdiff_t>(random.below(words.size()));
  if (words.size() > 1 && random.percent(50)) {
    words.erase(at);
  } else {
    place here(script, line);
    words.insert(at, word_of(random.pick(ALL_CLASSES), here, random));
  }
  script.lines[line] = join_words(words);
}

// A line end of another kind: CR before the LF, a NUL, none at the end.
void change_line_end(Script &script, Random &random) {
  std::string &line = any_line(script, random);
  switch (random.below(3)) {
  case 0:
    line += '\r';
    break;
  case 1:
    line.insert(random.below(line.size() + 1), 1, '\0');
    break;
  default:
    script.final_line_feed = !script.final_line_feed;
    break;
  }
}

// --- Edits that keep what the lines define and use --------------------------------

// A name as a key: its class and its word.
using name_key = std::pair<WordClass, std::string_view>;

name_key key_of(const name_ref &name) {
  return {name.word_class, name.word};
}

// The argument places of `line` whose class is `word_class` and whose word
// is `word`, given `renamed` instead.
void rename_in_line(std::string &line, WordClass word_class, std::string_view word,
                    const std::string &renamed) {
  const line_words read = read_words(line);
  const command_shape *shape = read.count > 0 ? shape_of(read.words[0]) : nullptr;
  if (shape == nullptr) {
    return;
  }
  std::vector<std::string> words = split_words(line);
  bool changed = false;
  const size_t places = std::min(read.count - 1, static_cast<size_t>(shape->argc));
  for (size_t place = 1; place <= places; ++place) {
    if (shape->args[place - 1] == word_class && words[place] == word) {
      words[place] = renamed;
      changed = true;
    }
  }
  if (changed) {
    line = join_words(words);
  }
}

// Every word that names something of `word_class` in the lines of `names`.
std::set<std::string_view> words_of_class(const std::vector<line_names> &names,
                                          WordClass word_class) {
  std::set<std::string_view> words;
  for (const line_names &line : names) {
    for (const names_list *list : {&line.used, &line.defined}) {
      for (const name_ref &name : *list) {
        if (name.word_class == word_class) {
          words.insert(name.word);
        }
      }
    }
  }
  return words;
}

// A name that a line defines first, given a fresh word there and at every
// later place of its class that holds it: its uses, and the lines that
// define it again, go with it. A script that defines nothing gets a new
// line instead.
void rename_definition(Script &script, Random &random) {
  const std::vector<line_names> names = names_of_lines(script);
  std::vector<std::pair<size_t, name_ref>> firsts;
  std::set<name_key> seen;
  for (size_t line = 0; line < names.size(); ++line) {
    for (const name_ref &name : names[line].defined) {
      // A name first defined without its word (`init`'s administrator) has
      // no word there to rename.
      if (seen.insert(key_of(name)).second && name.place > 0) {
        firsts.emplace_back(line, name);
      }
    }
  }
  if (firsts.empty()) {
    insert_line(script, random);
    return;
  }
  const auto &[from, name] = random.pick(firsts);
  const WordClass word_class = name.word_class;
  const std::string word(name.word);
  // A word that names nothing of its class in the script, lest the renamed
  // uses take another definition; a few draws, since the lists' words are
  // often there already. Where every draw is taken the script stays as it is.
  const std::set<std::string_view> taken = words_of_class(names, word_class);
  constexpr int ATTEMPTS = 8;
  place at(script, from);
  std::string renamed = fresh_word(word_class, at, random);
  for (int attempt = 1; attempt < ATTEMPTS && taken.count(renamed) > 0; ++attempt) {
    renamed = fresh_word(word_class, at, random);
  }
  if (taken.count(renamed) > 0) {
    return;
  }
  for (size_t line = from; line < script.lines.size(); ++line) {
    rename_in_line(script.lines[line], word_class, word, renamed);
  }
}

// Whether `line` uses a name of `names`.
bool uses_any(const line_names &line, const std::set<name_key> &names) {
  return std::any_of(line.used.begin(), line.used.end(),
                     [&names](const name_ref &name) { return names.count(key_of(name)) > 0; });
}

// Which lines move with line `from`: it, and every later line that uses a
// name that it or another of them defines.
std::vector<bool> dependents(const std::vector<line_names> &names, size_t from) {
  std::vector<bool> moving(names.size(), false);
  std::set<name_key> defined;
  for (size_t line = from; line < names.size(); ++line) {
    if (line == from || uses_any(names[line], defined)) {
      moving[line] = true;
      for (const name_ref &name : names[line].defined) {
        defined.insert(key_of(name));
      }
    }
  }
  return moving;
}

// How many of the lines that stay must come before the moving ones: those
// up to the last that first defines a name a moving line uses before any
// moving line defines it.
size_t staying_before(const std::vector<line_names> &names, const std::vector<bool> &moving) {
  std::map<name_key, size_t> first_definition;
  std::vector<size_t> staying_rank(names.size(), 0);
  size_t staying = 0;
  for (size_t line = 0; line < names.size(); ++line) {
    for (const name_ref &name : names[line].defined) {
      first_definition.emplace(key_of(name), line);
    }
    staying_rank[line] = staying;
    staying += moving[line] ? 0 : 1;
  }
  size_t before = 0;
  std::set<name_key> moved_definitions;
  for (size_t line = 0; line < names.size(); ++line) {
    if (!moving[line]) {
      continue;
    }
    for (const name_ref &name : names[line].used) {
      const auto first = first_definition.find(key_of(name));
      if (first != first_definition.end() && first->second < line && !moving[first->second] &&
          moved_definitions.count(key_of(name)) == 0) {
        before = std::max(before, staying_rank[first->second] + 1);
      }
    }
    for (const name_ref &name : names[line].defined) {
      moved_definitions.insert(key_of(name));
    }
  }
  return before;
}

// A line moved to another place, and the lines that depend on it with it,
// in their order; no earlier than the definitions they use, so that every
// use still comes after a definition of its name.
void move_with_dependents(Script &script, Random &random) {
  const std::vector<line_names> names = names_of_lines(script);
  const std::vector<bool> moving = dependents(names, any_index(script, random));
  const size_t earliest = staying_before(names, moving);
  std::vector<std::string> staying, moved;
  for (size_t line = 0; line < script.lines.size(); ++line) {
    (moving[line] ? moved : staying).push_back(std::move(script.lines[line]));
  }
  const size_t gap = earliest + random.below(staying.size() - earliest + 1);
  staying.insert(staying.begin() + static_cast<std::ptrdiff_t>(gap),
                 std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
  script.lines = std::move(staying);
}

// One kind of edit: its name, how often it is picked against the others,
// whether it needs a line to work on (an empty script takes insert_line
// instead), and whether it keeps every use of a name after a definition of
// it that was before it (renamed alike where it renames).
struct mutation {
  std::string_view name;
  unsigned weight;
  bool needs_line;
  bool keeps_relations;
  void (*apply)(Script &, Random &);
};

constexpr std::array MUTATIONS = {
    mutation{"insert_line", 11, false, false, insert_line},
    mutation{"delete_line", 6, true, false, delete_line},
    mutation{"duplicate_line", 2, true, false, duplicate_line},
    mutation{"swap_lines", 2, true, false, swap_lines},
    mutation{"swap_adjacent_lines", 2, true, false, swap_adjacent_lines},
    mutation{"replace_leading_word", 4, true, false, replace_leading_word},
    mutation{"replace_word", 4, true, false, replace_word},
    mutation{"insert_or_remove_word", 2, true, false, insert_or_remove_word},
    mutation{"insert_adds", 1, false, false, insert_adds},
    mutation{"repeat_lines", 1, true, false, repeat_lines},
    mutation{"change_line_end", 4, true, false, change_line_end},
    mutation{"rename_definition", 2, true, true, rename_definition},
    mutation{"move_with_dependents", 2, true, true, move_with_dependents},
};

// A row at random, each as often as its weight says.
const mutation &pick_mutation(Random &random) {
  return pick_weighted(
      MUTATIONS, [](const mutation &) { return true; }, random);
}

// What an empty script gets instead of an edit that needs a line.
constexpr const mutation &FIRST_LINE = MUTATIONS.front();
static_assert(FIRST_LINE.name == "insert_line" && !FIRST_LINE.needs_line);

// The edit of `row`, or FIRST_LINE's where the script has no line for it.
void apply(const mutation &row, Script &script, Random &random) {
  (row.needs_line && script.lines.empty() ? FIRST_LINE : row).apply(script, random);
}

// The script's bytes after `row`'s edit, cut to fit `max_size`.
size_t edit(const mutation &row, uint8_t *data, size_t size, size_t max_size, Random &random) {
  Script script = parse(data, size, max_size);
  apply(row, script, random);
  fit(script, max_size, random);
  return write_out(script, data, max_size);
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  Random random(seed);
  if (random.percent(BYTE_LEVEL_SHARE)) {
    return mutate_bytes(data, size, max_size, random);
  }
  Script script = parse(data, size, max_size);
  // Several edits at once now and then, as libFuzzer stacks its own.
  const size_t edits = 1 + (random.percent(30) ? random.below(4) : 0);
  for (size_t i = 0; i < edits; ++i) {
    apply(pick_mutation(random), script, random);
  }
  fit(script, max_size, random);
  return write_out(script, data, max_size);
}

std::vector<grammar_mutation> grammar_mutations() {
  std::vector<grammar_mutation> rows;
  for (const mutation &row : MUTATIONS) {
    rows.push_back({row.name, row.weight, row.keeps_relations});
  }
  return rows;
}

std::vector<grammar_argument> grammar_arguments() {
  std::vector<grammar_argument> kinds;
  for (const argument_kind &kind : ARGUMENT_KINDS) {
    kinds.push_back({kind.name, kind.rule, kind.valid});
  }
  return kinds;
}

std::string grammar_argument_by_name(std::string_view name, unsigned int seed) {
  for (const argument_kind &kind : ARGUMENT_KINDS) {
    if (kind.name == name) {
      Random random(seed);
      return kind.make(random);
    }
  }
  return {};
}

size_t grammar_mutate_by_name(std::string_view name, uint8_t *data, size_t size, size_t max_size,
                              unsigned int seed) {
  for (const mutation &row : MUTATIONS) {
    if (row.name == name) {
      Random random(seed);
      return edit(row, data, size, max_size, random);
    }
  }
  return size;
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t *data1, size_t size1,
                                            const uint8_t *data2, size_t size2, uint8_t *out,
                                            size_t max_out_size, unsigned int seed) {
  Random random(seed);
  const Script first = parse(data1, size1, max_out_size);
  const Script second = parse(data2, size2, max_out_size);
  Script child;
  child.final_line_feed = first.final_line_feed;
  if (random.percent(50)) {
    // One cut in each: the head of the first, the tail of the second.
    const size_t head = random.below(first.lines.size() + 1);
    const size_t tail = random.below(second.lines.size() + 1);
    child.lines.assign(first.lines.begin(),
                       first.lines.begin() + static_cast<std::ptrdiff_t>(head));
    child.lines.insert(child.lines.end(), second.lines.begin() + static_cast<std::ptrdiff_t>(tail),
                       second.lines.end());
    if (tail < second.lines.size()) {
      child.final_line_feed = second.final_line_feed;
    } else if (head < first.lines.size()) {
      child.final_line_feed = true; // the first's last line, and its missing line feed, are cut
    }
  } else {
    // The first whole, with a run of the second's lines put in at one place.
    child.lines = first.lines;
    if (!second.lines.empty()) {
      const size_t from = random.below(second.lines.size());
      const size_t count = 1 + random.below(second.lines.size() - from);
      const size_t at = random.below(child.lines.size() + 1);
      const auto run = second.lines.begin() + static_cast<std::ptrdiff_t>(from);
      child.lines.insert(child.lines.begin() + static_cast<std::ptrdiff_t>(at), run,
                         run + static_cast<std::ptrdiff_t>(count));
    }
  }
  fit(child, max_out_size, random);
  return write_out(child, out, max_out_size);
}

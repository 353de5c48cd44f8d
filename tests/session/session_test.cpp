// Sessions of the real `zev` program, checked where fixed text cannot reach:
// digests recomputed from the salts that come out, stores that must survive a
// save and an open unchanged, and passwords that must never come out at all.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "support/files.h"
#include "support/session.h"
#include "support/text.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

const std::string ADMIN_PASSWORD = ZEV_FIXTURE_PASSWORD; // of every fixture

Entry parse_entry(const std::string &line) {
  static const std::regex ENTRY("^([^:]*):([0-9a-f]{8}):([0-9a-f]{32})$");
  std::smatch match;
  if (!std::regex_match(line, match, ENTRY)) {
    ADD_FAILURE() << "not an entry line: '" << line << "'";
    return {};
  }
  return {match[1], match[2], match[3]};
}

// Every `list` of a session's output, in order; each must end in its count line.
std::vector<std::vector<Entry>> listings(std::string_view out) {
  static const std::regex COUNT("^([0-9]+) users$");
  std::vector<std::vector<Entry>> found;
  const std::vector<std::string> lines = split_lines(out, LineFeeds::dropped);
  for (size_t i = 0; i < lines.size(); i++) {
    if (!lines[i].starts_with("In memory-contents for '")) {
      continue;
    }
    std::vector<Entry> entries;
    std::smatch match;
    for (++i; i < lines.size() && !std::regex_match(lines[i], match, COUNT); ++i) {
      entries.push_back(parse_entry(lines[i]));
    }
    if (i == lines.size()) {
      ADD_FAILURE() << "listing without its count line";
    } else {
      EXPECT_EQ(std::stoul(match[1]), entries.size()) << "count line: " << lines[i];
    }
    found.push_back(entries);
  }
  return found;
}

std::vector<Entry> store_entries(std::string_view file_content) {
  EXPECT_TRUE(file_content.empty() || file_content.back() == '\n') << "store lacks its final LF";
  std::vector<Entry> entries;
  for (const std::string &line : split_lines(file_content, LineFeeds::dropped)) {
    entries.push_back(parse_entry(line));
  }
  return entries;
}

std::string store_text(const std::vector<Entry> &entries) {
  std::string text;
  for (const Entry &entry : entries) {
    text += entry.user + ":" + entry.salt + ":" + entry.hash + "\n";
  }
  return text;
}

bool digest_matches(const Entry &entry, const std::string &password) {
  return reference_md5_hex(bytes_from_hex(entry.salt) + password) == entry.hash;
}

// Every file under `dir`, hidden ones too, by relative name, with its content.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    }
  }
  return files;
}

// --- digests ------------------------------------------------------------------

TEST(SessionDigests, ListedAndSavedDigestsAreMd5OfSaltThenPassword) {
  const ScratchDir dir;
  const SessionResult result = run_zev(script({
                                           "init new.zev " ZEV_FIXTURE_PASSWORD,
                                           "add guest Gu3stWord",
                                           "add carol Car0lWord",
                                           "add dave D4ve.Word",
                                           "update carol N3wCarol1",
                                           "update admin N3wAdmin",
                                           "list",
                                           "save",
                                       }),
                                       dir.path());
  const std::vector<std::vector<Entry>> lists = listings(result.out);
  ASSERT_EQ(lists.size(), 1u) << result.out;
  const std::vector<Entry> &listed = lists[0];

  const std::vector<std::pair<std::string, std::string>> users = {
      {"admin", "N3wAdmin"}, {"guest", "Gu3stWord"}, {"carol", "N3wCarol1"}, {"dave", "D4ve.Word"}};
  ASSERT_EQ(listed.size(), users.size()) << result.out;
  for (size_t i = 0; i < users.size(); i++) {
    EXPECT_EQ(listed[i].user, users[i].first) << "entry " << i;
    EXPECT_TRUE(digest_matches(listed[i], users[i].second)) << listed[i];
  }
  // The file holds what `list` showed, line for line.
  EXPECT_EQ(read_file(dir / "new.zev"), store_text(listed));
}

TEST(SessionDigests, UpdateDrawsANewSaltAndDeleteLeavesTheOthersAlone) {
  const ScratchDir dir;
  copy_fixtures(dir.path());
  const SessionResult result = run_zev(script({
                                           "open good.zev " ZEV_FIXTURE_PASSWORD,
                                           "list",
                                           "update guest Gu3stWord",
                                           "list",
                                           "delete guest",
                                           "list",
                                       }),
                                       dir.path());
  const std::vector<std::vector<Entry>> lists = listings(result.out);
  ASSERT_EQ(lists.size(), 3u) << result.out;
  const std::vector<Entry> &before = lists[0];
  const std::vector<Entry> &updated = lists[1];
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(updated.size(), 3u);

  EXPECT_EQ(updated[0], before[0]);
  EXPECT_EQ(updated[2], before[2]);
  EXPECT_EQ(updated[1].user, "guest");
  // Same password, so only a fresh salt can change the entry.
  EXPECT_NE(updated[1].salt, before[1].salt);
  EXPECT_TRUE(digest_matches(updated[1], "Gu3stWord")) << updated[1];

  EXPECT_EQ(lists[2], (std::vector<Entry>{before[0], before[2]}));
}

// Opening must show the bytes of the file, not a re-derivation of them, and
// saving must write them back in the writer's one form.
TEST(SessionDigests, OpenedFixturesListAndSaveTheirEntries) {
  const std::string admin = "admin:00a1b2c3:b8fd99ff30c22b389b90673c068a046a";
  const std::string guest = "guest:ffee0011:54be2ce20476809053032743e7557d46";
  const std::string carol = "carol:12345678:e56ebbfbbd4c853260289c4c7f9f59f6";
  struct Case {
    const char *fixture;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"good.zev", {admin, guest, carol}},
      {"crlf.zev", {admin, guest, carol}},
      {"no_final_lf.zev", {admin, guest, carol}},
      {"four_fields.zev", {admin, guest}},
      {"nine_digit_salt.zev", {admin, guest}},
      {"longest_whole_line.zev", {admin, guest}},
      {"long_names.zev",
       {admin, "abcdefghij:01020304:5e20011b65065e10796c7ad2906e4335",
        "exactlyten:0a0b0c0d:40086434510a09775d10dff024f2e91a"}},
      {"repeated.zev",
       {admin, guest, "guest:0badf00d:a7a31d89921673298db0c3f7d5d97aab",
        "admin:deadbeef:d8713872862b3fba0335ac49a97cd751",
        ":00000000:942d2b14e25ebe831d1071868683f096",
        "Bad_Name!:11111111:1b9acd7a9ba1605e70736d8eadd403dd"}},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    copy_fixtures(dir.path());
    const std::string open_line = std::string("open ") + c.fixture + " " + ADMIN_PASSWORD;
    const SessionResult result =
        run_zev(script({open_line, "list", "save", open_line, "list"}), dir.path());
    std::vector<Entry> expected;
    for (const std::string &line : c.lines) {
      expected.push_back(parse_entry(line));
    }
    const std::vector<std::vector<Entry>> lists = listings(result.out);
    ASSERT_EQ(lists.size(), 2u) << c.fixture << "\n" << result.out;
    EXPECT_EQ(lists[0], expected) << c.fixture << ": as opened";
    EXPECT_EQ(lists[1], expected) << c.fixture << ": as saved and opened again";
    EXPECT_EQ(read_file(dir / c.fixture), store_text(expected)) << c.fixture << ": as saved";
    EXPECT_TRUE(digest_matches(lists[1][0], ADMIN_PASSWORD)) << c.fixture;
  }
}

// --- store files --------------------------------------------------------------

TEST(SessionStoreFile, NewStoreIsOneAdminLineOf48Characters) {
  const ScratchDir dir;
  const SessionResult result =
      run_zev(script({"init new.zev " ZEV_FIXTURE_PASSWORD, "save"}), dir.path());
  const std::string content = read_file(dir / "new.zev");
  EXPECT_EQ(content.size(), 48u) << content;
  EXPECT_TRUE(std::regex_match(content, std::regex("admin:[0-9a-f]{8}:[0-9a-f]{32}\n"))) << content;
  const std::vector<Entry> entries = store_entries(content);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(digest_matches(entries[0], ADMIN_PASSWORD)) << entries[0];
  // Nothing else is left beside the store, a temporary file least of all.
  std::set<std::string> names;
  for (const auto &file : snapshot(dir.path())) {
    names.insert(file.first);
  }
  EXPECT_EQ(names, std::set<std::string>{"new.zev"}) << result.out;
}

TEST(SessionStoreFile, SaveThenOpenKeepsNamesSaltsDigestsAndOrder) {
  // Enough entries, changed in the middle and at both ends, that a writer or
  // reader that reorders, drops or mixes entries shows it.
  std::string text = "init round.zev " ZEV_FIXTURE_PASSWORD "\n";
  std::vector<std::string> names;
  for (char first = 'a'; first <= 'f'; first++) {
    for (char second = 'a'; second <= 'e'; second++) {
      names.push_back(std::string("user") + first + second);
      text += "add " + names.back() + " Pw" + first + second + "4Xy\n";
    }
  }
  text += "delete " + names.front() + "\n";
  text += "delete " + names[names.size() / 2] + "\n";
  text += "delete " + names.back() + "\n";
  text += "update " + names[1] + " Upd4ted.1\n";
  text += "update admin N3wAdmin\n";
  text += "add zeta Z3taWord\n";
  text += "list\nsave\nopen round.zev N3wAdmin\nlist\n";

  const ScratchDir dir;
  const SessionResult result = run_zev(text, dir.path());
  const std::vector<std::vector<Entry>> lists = listings(result.out);
  ASSERT_EQ(lists.size(), 2u) << result.out;
  EXPECT_EQ(lists[0].size(), 1 + names.size() - 3 + 1);
  EXPECT_EQ(lists[1], lists[0]);
  EXPECT_EQ(store_entries(read_file(dir / "round.zev")), lists[0]);
  EXPECT_TRUE(digest_matches(lists[1].front(), "N3wAdmin"));
  EXPECT_TRUE(digest_matches(lists[1][1], "Upd4ted.1"));
  EXPECT_EQ(lists[1][1].user, names[1]);
  EXPECT_TRUE(digest_matches(lists[1].back(), "Z3taWord"));
}

// A session that ends without `save`, whatever it did, leaves every file as it
// was: no store is written at end of input or by a refused command.
TEST(SessionStoreFile, UnsavedStoreWritesNothing) {
  struct Case {
    const char *label;
    std::string script;
  };
  const Case cases[] = {
      {"new store left at end of input",
       script({"init new.zev " ZEV_FIXTURE_PASSWORD, "add guest Gu3stWord"})},
      {"opened store changed and left",
       script({"open good.zev " ZEV_FIXTURE_PASSWORD, "delete guest", "update admin N3wAdmin",
               "add dave D4veWord"})},
      {"save refused for its argument",
       script({"init new.zev " ZEV_FIXTURE_PASSWORD, "save new.zev"})},
      {"save refused for good.zev's argument",
       script({"open good.zev " ZEV_FIXTURE_PASSWORD, "delete carol", "save good.zev"})},
      {"cleared", script({"init new.zev " ZEV_FIXTURE_PASSWORD, "clear", "quit"})},
      {"quit refused", script({"init good.zev N3wAdmin", "quit", "quit now"})},
      {"failed init", script({"init new.zev weak", "save"})},
      {"failed open", script({"open good.zev Wr0ngKey1", "save"})},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    copy_fixtures(dir.path());
    const std::map<std::string, std::string> before = snapshot(dir.path());
    const SessionResult result = run_zev(c.script, dir.path());
    EXPECT_TRUE(result.out.ends_with("Unexpected end of input\n") ||
                result.out.ends_with("<< 'quit' -- success.\n"))
        << c.label << "\n"
        << result.out;
    EXPECT_TRUE(snapshot(dir.path()) == before) << c.label;
  }
}

// --- salts --------------------------------------------------------------------

TEST(SessionSalts, EveryInitDrawsItsOwnSalt) {
  const ScratchDir dir;
  std::string text;
  for (int i = 0; i < 4; i++) {
    text += "init new.zev " ZEV_FIXTURE_PASSWORD "\nlist\nclear\n";
  }
  std::vector<Entry> admins;
  for (int session = 0; session < 2; session++) {
    for (const std::vector<Entry> &list : listings(run_zev(text, dir.path()).out)) {
      ASSERT_EQ(list.size(), 1u);
      admins.push_back(list[0]);
    }
  }
  ASSERT_EQ(admins.size(), 8u);
  std::set<std::string> salts;
  std::set<std::string> hashes;
  for (const Entry &admin : admins) {
    EXPECT_TRUE(digest_matches(admin, ADMIN_PASSWORD)) << admin;
    salts.insert(admin.salt);
    hashes.insert(admin.hash);
  }
  EXPECT_EQ(salts.size(), admins.size());
  EXPECT_EQ(hashes.size(), admins.size());
}

// --- secrecy ------------------------------------------------------------------

// Every password below carries MARKER, and no other word does, so any
// occurrence of it in what a session leaves behind is a leaked password.
constexpr std::string_view MARKER = "Mk7Zq";

void expect_no_marker(std::string_view where, std::string_view what, const std::string &label) {
  EXPECT_EQ(what.find(MARKER), std::string_view::npos) << label << ": a password in " << where;
  EXPECT_EQ(what.find(hex_from_bytes(MARKER)), std::string_view::npos)
      << label << ": a password in hexadecimal in " << where;
}

std::string long_session() {
  std::string text = "init long.zev Mk7ZqAdm1\n";
  for (char first = 'a'; first <= 'h'; first++) {
    for (char second = 'a'; second <= 'h'; second++) {
      const std::string user = std::string("user") + first + second;
      const std::string password = std::string(MARKER) + first + second;
      text += "add " + user + " " + password + "\n";
      text += "check " + user + " " + password + "\n";
      text += "check " + user + " " + std::string(MARKER) + "Wr0ng\n";
      if (second == 'h') {
        text += "update " + user + " " + password + "2\n";
        text += "save\nopen long.zev Mk7ZqAdm1\nlist\n";
      }
    }
  }
  return text; // ends with the store still held
}

TEST(SessionSecrecy, NoPasswordComesOut) {
  struct Case {
    const char *label;
    std::string script;
    const char *must_show; // proof that the session went where it was meant to
  };
  const Case cases[] = {
      {"every password position",
       script({
           "init s.zev Mk7Zqa",
           "add guest xMk7Zq",
           "add carol Mk7Zq",
           "add dave Mk7Zq!?",
           "add admin Mk7Zqa",
           "add Bad Mk7Zqa",
           "add guest Mk7ZqPass",
           "add guest Mk7Zq.b",
           "update guest Mk7Zq.b",
           "update nobody Mk7Zqr9T!",
           "update guest Mk7ZqMk7ZqMk7",
           "check guest Mk7Zq.b",
           "check guest xMk7Zq",
           "check nobody Mk7Zqa",
           "check admin Mk7Zq_x",
           "init t.zev Mk7Zqa",
           "open s.zev Mk7Zqa",
           "add ella Mk7Zqa extra words",
           "list",
           "save",
           "open s.zev xMk7Zq",
           "open s.zev Mk7Zqa",
           "update admin aMk7ZqMk7Z",
           "save",
           "open s.zev aMk7ZqMk7Z",
           "check guest Mk7Zq.b",
           "list",
           "clear",
           "quit",
       }),
       "<< 'quit' -- success."},
      {"refused inits and opens",
       script({
           "init s.zev Mk7Zq",
           "init s.zev Mk7ZqPass",
           "init s.zev Mk7Zq_x",
           "init s.zev Mk7ZqMk7ZqMk7Zq",
           "open good.zev Mk7Zqa",
           "open missing.zev Mk7Zqa",
           "open corrupt_entries.zev Mk7Zqa",
           "open empty.zev Mk7Zqa",
       }),
       "Could not open file 'missing.zev' for reading!"},
      {"carriage returns and NUL bytes",
       "init s.zev Mk7Zqa\r\nopen good.zev Mk7Zqa\r\nopen good.zev " ZEV_FIXTURE_PASSWORD "\n"
       "add guest2 Mk7Zqa\r\nadd dave Mk7Zqa\0Mk7Zq\nupdate dave Mk7Zqb\r\n"
       "check dave Mk7Zqa\r\nsave\n"s,
       "<< 'save' -- success."},
      // With a word left out or joined to the one before it by a tab, the
      // password is not where the command takes it.
      {"wrong argument counts",
       script({
           "init Mk7Zqa",
           "init s.zev\tMk7Zqa",
           "open good.zev\tMk7Zqa",
           "open Mk7Zqa",
           "init s.zev Mk7Zqa",
           "add Mk7Zqb",
           "add guest\tMk7Zqb",
           "update Mk7Zqc",
           "update admin\tMk7Zqc",
           "check Mk7Zqa",
           "check admin\tMk7Zqa",
           "list",
       }),
       "1 users"},
      // A tab joins the arguments to the command word, which no command
      // then is.
      {"command words joined to their arguments",
       script({
           "init\ts.zev\tMk7Zqa",
           "init s.zev Mk7Zqa",
           "add\tguest\tMk7Zqb",
           "check\tadmin Mk7Zqa",
           "update\r\tadmin\tMk7Zqc",
           "list",
       }),
       "1 users"},
      // So does a blank of another kind, in UTF-8: a no-break space, an em
      // space, an ideographic space, a narrow no-break space.
      {"command words joined to their arguments by blanks outside ASCII",
       script({
           "init\xc2\xa0s.zev\xc2\xa0Mk7Zqa",
           "init s.zev Mk7Zqa",
           "add\xe2\x80\x83guest\xe2\x80\x83Mk7Zqb",
           "check\xe3\x80\x80guest\xe3\x80\x80Mk7Zqa",
           "update\xe2\x80\xafguest Mk7Zqc",
           "list",
       }),
       "1 users"},
      {"long session", long_session(), "65 users"},
      // A long line cut at 255 characters would open the store by the
      // password's first six characters and print the rest as a command.
      {"over-long lines",
       script({"init " + std::string(243, 'n') + " Mk7ZqaMk7Zq", "init s.zev Mk7Zqa",
               "add guest " + std::string(240, 'g') + "Mk7ZqaMk7Zq",
               "check admin " + std::string(244, 'c') + "Mk7Zqa", "list"}),
       "ZEV error! Command line too long (more than 255 characters)!"},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    copy_fixtures(dir.path());
    const SessionResult result = run_zev(c.script, dir.path());
    EXPECT_NE(result.out.find(c.must_show), std::string::npos) << c.label << "\n" << result.out;
    expect_no_marker("standard output", result.out, c.label);
    expect_no_marker("standard error", result.err, c.label);
    for (const auto &[name, content] : snapshot(dir.path())) {
      expect_no_marker(name, content, c.label);
    }
  }
}

// --- line lengths -------------------------------------------------------------

// What the session prints for `help <word>` with an unknown word.
std::string unknown_help_word(const std::string &word) {
  return ">> Command: 'help' [ '" + word + "' ]\nZEV error! Unknown command '" + word +
         "'. Type 'help' for a list of commands.\n<< 'help' -- failure (error code 4) !\n";
}

std::string prompt(int number) {
  return "ZEV command (e.g. 'help') [" + std::to_string(number) + "]: ";
}

// Lines of 250 to 260 characters with each ending, then `help list`: a line of
// at most 255 characters runs as it is (255 and a line feed leave an empty line
// after it), a longer one is refused whole after one prompt and the next line
// runs as usual. The expected output is built from that rule alone.
TEST(SessionLines, LinesAroundTheLimitRunWholeOrAreRefusedWhole) {
  struct Ending {
    const char *label;
    std::string before_lf; // characters that belong to the line
    bool lf;               // false: the input ends there
  };
  const Ending endings[] = {
      {"line feed", "", true},
      {"carriage return and line feed", "\r", true},
      {"end of input", "", false},
  };
  const std::string refused = "ZEV error! Command line too long (more than 255 characters)!\n"
                              "<< '' -- failure (error code 4) !\n";
  const std::string empty_line =
      "ZEV error! Unrecognized command: ''!\n<< '' -- failure (error code 4) !\n";
  const std::string help_list = ">> Command: 'help' [ 'list' ]\n  list ZEV entries\n"
                                "<< 'help' -- success.\n";
  for (size_t length = 250; length <= 260; length++) {
    for (const Ending &ending : endings) {
      const std::string word = std::string(length - 5, 'w') + ending.before_lf;
      const std::string line = "help " + word;
      std::string input = line;
      std::string expected = prompt(1);
      int next = 2;
      if (line.size() <= 255) {
        expected += unknown_help_word(word);
        if (line.size() == 255 && ending.lf) {
          expected += prompt(next++) + empty_line;
        }
      } else {
        expected += refused;
      }
      if (ending.lf) {
        input += "\nhelp list\n";
        expected += prompt(next++) + help_list;
      }
      expected += prompt(next) + "Unexpected end of input\n";
      const ScratchDir dir;
      const SessionResult result = run_zev(input, dir.path());
      EXPECT_EQ(result.out, expected) << length << " characters, " << ending.label;
      EXPECT_EQ(result.err, "") << length << " characters, " << ending.label;
    }
  }
}

struct Link {
  std::string name;
  std::string target; // "@/" at the start stands for the scratch directory
};

// n links, each to the one before, the first to `target`; the last is "l<n>".
std::vector<Link> link_chain(int n, const std::string &target) {
  std::vector<Link> links;
  for (int i = 1; i <= n; i++) {
    links.push_back({"l" + std::to_string(i), i == 1 ? target : "l" + std::to_string(i - 1)});
  }
  return links;
}

// --- saving -------------------------------------------------------------------

// The permission bits of `path` itself (a link is not followed).
unsigned mode_of(const fs::path &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777u;
}

std::set<std::string> names_under(const fs::path &dir) {
  std::set<std::string> names;
  for (const auto &[name, what] : tree_of(dir)) {
    names.insert(name);
  }
  return names;
}

TEST(SessionSave, NewFilesAre0600AndReplacedFilesKeepTheirBits) {
  struct Case {
    const char *label;
    unsigned before; // 0: the store file does not exist yet
    std::string script;
    size_t entries;
    unsigned after;
  };
  const std::string change =
      script({"open good.zev " ZEV_FIXTURE_PASSWORD, "add dave D4veWord", "save"});
  const Case cases[] = {
      {"new store", 0, script({"init good.zev " ZEV_FIXTURE_PASSWORD, "save"}), 1, 0600},
      {"replaced 0644", 0644, change, 4, 0644},
      {"replaced 0640", 0640, change, 4, 0640},
      {"replaced 0604", 0604, change, 4, 0604},
      {"replaced 0666", 0666, change, 4, 0666},
      {"replaced 0750", 0750, change, 4, 0750},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    if (c.before != 0) {
      copy_fixtures(dir.path());
      fs::permissions(dir / "good.zev", static_cast<fs::perms>(c.before));
    }
    const std::set<std::string> names_before = names_under(dir.path());
    const SessionResult result = run_zev(c.script, dir.path());
    EXPECT_NE(result.out.find("<< 'save' -- success."), std::string::npos) << c.label << "\n"
                                                                           << result.out;
    EXPECT_EQ(mode_of(dir / "good.zev"), c.after) << c.label;
    EXPECT_EQ(store_entries(read_file(dir / "good.zev")).size(), c.entries) << c.label;
    std::set<std::string> names_after = names_before;
    names_after.insert("good.zev");
    EXPECT_EQ(names_under(dir.path()), names_after) << c.label << ": a file left behind";
  }
}

// A store reached through symbolic links is saved into the file at their end;
// every link stays as it was.
TEST(SessionSave, LinkedStoreReplacesTheFileItNamesAndKeepsTheLinks) {
  struct Case {
    const char *label;
    std::string store; // the name the session uses
    std::vector<Link> links;
    const char *file; // the file at the end of the links; good.zev's copy
  };
  const Case cases[] = {
      {"link beside the file", "link.zev", {{"link.zev", "good.zev"}}, "good.zev"},
      {"absolute target", "link.zev", {{"link.zev", "@/good.zev"}}, "good.zev"},
      {"link into a subdirectory", "link.zev", {{"link.zev", "sub/real.zev"}}, "sub/real.zev"},
      {"relative target from a subdirectory",
       "sub/link.zev",
       {{"sub/link.zev", "../good.zev"}},
       "good.zev"},
      {"chain of links",
       "a.zev",
       {{"a.zev", "sub/b.zev"}, {"sub/b.zev", "../c.zev"}, {"c.zev", "good.zev"}},
       "good.zev"},
      // The most links followed in a row, as the kernel's own bound.
      {"chain of 40 links", "l40", link_chain(40, "good.zev"), "good.zev"},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    copy_fixtures(dir.path());
    fs::create_directory(dir / "sub");
    fs::copy_file(dir / "good.zev", dir / "sub" / "real.zev");
    const std::string original = read_file(dir / "good.zev");
    fs::permissions(dir / c.file, static_cast<fs::perms>(0640));
    for (const Link &link : c.links) {
      std::string target = link.target;
      if (target.starts_with("@/")) {
        target = (dir / target.substr(2)).string();
      }
      fs::create_symlink(target, dir / link.name);
    }
    const std::set<std::string> names_before = names_under(dir.path());
    const std::string open_line = "open " + c.store + " " + ADMIN_PASSWORD;
    const SessionResult result =
        run_zev(script({open_line, "add dave D4veWord", "save", open_line, "list"}), dir.path());
    EXPECT_EQ(result.err, "") << c.label;
    const std::vector<std::vector<Entry>> lists = listings(result.out);
    ASSERT_EQ(lists.size(), 1u) << c.label << "\n" << result.out;
    ASSERT_EQ(lists[0].size(), 4u) << c.label;
    EXPECT_EQ(lists[0].back().user, "dave") << c.label;
    EXPECT_TRUE(digest_matches(lists[0].back(), "D4veWord")) << c.label;
    EXPECT_EQ(store_entries(read_file(dir / c.file)), lists[0]) << c.label;
    EXPECT_EQ(mode_of(dir / c.file), 0640u) << c.label;
    for (const Link &link : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir / link.name)) << c.label << ": " << link.name;
    }
    if (std::string(c.file) != "good.zev") {
      EXPECT_EQ(read_file(dir / "good.zev"), original) << c.label;
    }
    EXPECT_EQ(names_under(dir.path()), names_before) << c.label << ": a file left behind";
  }
}

TEST(SessionSave, DanglingLinkCreatesTheFileItNames) {
  const ScratchDir dir;
  fs::create_directory(dir / "sub");
  fs::create_symlink("sub/fresh.zev", dir / "link.zev");
  const SessionResult result = run_zev(script({"init link.zev " ZEV_FIXTURE_PASSWORD, "save",
                                               "open link.zev " ZEV_FIXTURE_PASSWORD, "list"}),
                                       dir.path());
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fs::is_symlink(dir / "link.zev"));
  EXPECT_EQ(fs::read_symlink(dir / "link.zev"), fs::path("sub/fresh.zev"));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "sub" / "fresh.zev")));
  EXPECT_EQ(mode_of(dir / "sub" / "fresh.zev"), 0600u);
  const std::vector<Entry> saved = store_entries(read_file(dir / "sub" / "fresh.zev"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(digest_matches(saved[0], ADMIN_PASSWORD)) << saved[0];
  EXPECT_EQ(listings(result.out), std::vector<std::vector<Entry>>{saved});
  EXPECT_EQ(names_under(dir.path()), (std::set<std::string>{"link.zev", "sub", "sub/fresh.zev"}));
}

// A failed save reports once, on both streams, and keeps the store in memory:
// the listing after it shows every entry, and the links, files or devices that
// stood in the way are as they were.
struct FailedSave {
  const char *label;
  std::vector<Link> links;
  std::string store;
  int users; // added before the save, beside admin
  std::string message;
  std::string err;
};

void expect_failed_save(const FailedSave &c, const fs::path &dir) {
  for (const Link &link : c.links) {
    fs::create_symlink(link.target, dir / link.name);
  }
  const Tree before = tree_of(dir);
  std::string text = "init " + c.store + " " ZEV_FIXTURE_PASSWORD "\n";
  for (int i = 0; i < c.users; i++) {
    text += "add user" + std::string(1, static_cast<char>('a' + i / 26)) +
            std::string(1, static_cast<char>('a' + i % 26)) + " Us3rWord\n";
  }
  text += "save\nlist\n";
  const SessionResult result = run_zev(text, dir);
  EXPECT_NE(
      result.out.find("ZEV error! " + c.message + "\n<< 'save' -- failure (error code 13) !\n"),
      std::string::npos)
      << c.label << "\n"
      << result.out;
  EXPECT_EQ(result.err, c.err) << c.label;
  const std::vector<std::vector<Entry>> lists = listings(result.out);
  ASSERT_EQ(lists.size(), 1u) << c.label;
  EXPECT_EQ(lists[0].size(), static_cast<size_t>(c.users) + 1) << c.label;
  EXPECT_TRUE(digest_matches(lists[0].front(), ADMIN_PASSWORD)) << c.label;
  EXPECT_TRUE(tree_of(dir) == before) << c.label;
}

TEST(SessionSave, FailedSaveKeepsTheStoreAndWhatWasThere) {
  const FailedSave cases[] = {
      {"link loop",
       {{"a.zev", "b.zev"}, {"b.zev", "a.zev"}},
       "a.zev",
       1,
       "Could not open file 'a.zev' for writing!",
       "a.zev: Too many levels of symbolic links\n"},
      {"link to itself",
       {{"self.zev", "self.zev"}},
       "self.zev",
       1,
       "Could not open file 'self.zev' for writing!",
       "self.zev: Too many levels of symbolic links\n"},
      {"path through a file",
       {},
       "good.zev/new.zev",
       1,
       "Could not open file 'good.zev/new.zev' for writing!",
       "good.zev/new.zev: Not a directory\n"},
      {"directory",
       {},
       "sub",
       1,
       "Could not open file 'sub' for writing!",
       "sub: Is a directory\n"},
      {"link to a directory",
       {{"link.zev", "sub"}},
       "link.zev",
       1,
       "Could not open file 'link.zev' for writing!",
       "link.zev: Is a directory\n"},
      // One link more than the kernel follows: not the 41st link replaced.
      {"chain of 41 links", link_chain(41, "good.zev"), "l41", 1,
       "Could not open file 'l41' for writing!", "l41: Too many levels of symbolic links\n"},
      {"chain of 41 links to a name that is not there", link_chain(41, "fresh.zev"), "l41", 1,
       "Could not open file 'l41' for writing!", "l41: Too many levels of symbolic links\n"},
  };
  for (const FailedSave &c : cases) {
    const ScratchDir dir;
    copy_fixtures(dir.path());
    fs::create_directory(dir / "sub");
    expect_failed_save(c, dir.path());
  }
}

// The full device is written in place and fails the save. A node of its own in
// the scratch directory stands in for /dev/full, so that a save which wrongly
// replaced it would not replace the system's.
TEST(SessionSave, FullDeviceFailsTheWriteAndKeepsTheStore) {
  const FailedSave cases[] = {
      {"small store: the flush fails",
       {},
       "full",
       1,
       "Could not write file 'full'!",
       "full: No space left on device\n"},
      {"store larger than the stream's buffer: a write fails",
       {},
       "full",
       120,
       "Could not write file 'full'!",
       "full: No space left on device\n"},
      {"through a link",
       {{"link.zev", "full"}},
       "link.zev",
       1,
       "Could not write file 'link.zev'!",
       "link.zev: No space left on device\n"},
  };
  for (const FailedSave &c : cases) {
    const ScratchDir dir;
    if (mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
      GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
    }
    expect_failed_save(c, dir.path());
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(dir / "full"))) << c.label;
  }
}

// A pipe cannot be replaced by a new file: the store goes into it.
TEST(SessionSave, PipeIsWrittenInPlace) {
  const ScratchDir dir;
  const fs::path pipe = dir / "pipe.zev";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // A reader that is already there lets the writer's open return at once.
  const int reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const SessionResult result = run_zev(
      script({"init pipe.zev " ZEV_FIXTURE_PASSWORD, "add guest Gu3stWord", "list", "save"}),
      dir.path());
  std::string written;
  char buffer[4096];
  for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) {
    written.append(buffer, static_cast<size_t>(got));
  }
  close(reader);
  EXPECT_NE(result.out.find("<< 'save' -- success."), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "");
  const std::vector<Entry> saved = store_entries(written);
  ASSERT_EQ(saved.size(), 2u) << written;
  EXPECT_TRUE(digest_matches(saved[0], ADMIN_PASSWORD));
  EXPECT_TRUE(digest_matches(saved[1], "Gu3stWord"));
  EXPECT_EQ(listings(result.out), std::vector<std::vector<Entry>>{saved});
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(pipe)));
  EXPECT_EQ(names_under(dir.path()), std::set<std::string>{"pipe.zev"});
}

// With standard output closed, the store file that a save opens must not take
// descriptor 1: a pipe would get the transcript flushed before the store. The
// file holds the store alone, and the closed output is still reported.
void close_standard_output() {
  close(STDOUT_FILENO);
}

TEST(SessionSave, ClosedStandardOutputTakesNoStoreFile) {
  struct Case {
    const char *label;
    bool pipe;
  };
  const Case cases[] = {{"regular file", false}, {"pipe", true}};
  for (const Case &c : cases) {
    const ScratchDir dir;
    const fs::path store = dir / "kept.zev";
    int reader = -1;
    if (c.pipe) {
      ASSERT_EQ(mkfifo(store.c_str(), 0600), 0);
      reader = open(store.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    const SessionResult result = run_zev(script({"help", "init kept.zev " ZEV_FIXTURE_PASSWORD,
                                                 "add guest Gu3stWord", "save", "quit"}),
                                         dir.path(), close_standard_output);
    std::string written;
    if (c.pipe) {
      char buffer[4096];
      for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;) {
        written.append(buffer, static_cast<size_t>(got));
      }
      close(reader);
    } else {
      written = read_file(store);
    }
    EXPECT_EQ(result.exit_code, 1) << c.label;
    EXPECT_EQ(result.err, "zev: write error: Bad file descriptor\n") << c.label;
    EXPECT_EQ(result.out, "") << c.label;
    EXPECT_TRUE(written.starts_with("admin:")) << c.label << "\n" << written;
    const std::vector<Entry> saved = store_entries(written);
    ASSERT_EQ(saved.size(), 2u) << c.label << "\n" << written;
    EXPECT_TRUE(digest_matches(saved[0], ADMIN_PASSWORD)) << c.label;
    EXPECT_TRUE(digest_matches(saved[1], "Gu3stWord")) << c.label;
  }
}

// The /dev/null that stands in for a closed standard output is no output to
// save through: a save to /dev/null opens it for writing as any save does.
TEST(SessionSave, ClosedStandardOutputLeavesDevNullWritable) {
  const ScratchDir dir;
  const SessionResult result =
      run_zev(script({"init /dev/null " ZEV_FIXTURE_PASSWORD, "save", "quit"}), dir.path(),
              close_standard_output);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "zev: write error: Bad file descriptor\n");
}

// No open of a store file waits for a peer: a FIFO without a writer reads as
// empty, one without a reader cannot be saved to, and the session goes on.
TEST(SessionSave, FifoWithoutAPeerNeitherOpensNorSavesAndNothingWaits) {
  struct Case {
    const char *label;
    std::string script;
    std::string answer; // the error and result lines of the open or save
    std::string err;
  };
  const Case cases[] = {
      {"open, no writer", script({"open pipe.zev " ZEV_FIXTURE_PASSWORD, "quit"}),
       "ZEV error! Corrupt file 'pipe.zev' at line 1 [must start with admin user] !\n"
       "<< 'open' -- failure (error code 12) !\n",
       ""},
      {"save, no reader",
       script({"init pipe.zev " ZEV_FIXTURE_PASSWORD, "save", "list", "clear", "quit"}),
       "ZEV error! Could not open file 'pipe.zev' for writing!\n"
       "<< 'save' -- failure (error code 13) !\n",
       "pipe.zev: No such device or address\n"},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe.zev").c_str(), 0600), 0);
    const SessionResult result = run_zev(c.script, dir.path());
    EXPECT_EQ(result.exit_code, 0) << c.label << ": the session hung or died";
    EXPECT_NE(result.out.find(c.answer), std::string::npos) << c.label << "\n" << result.out;
    EXPECT_NE(result.out.find("<< 'quit' -- success."), std::string::npos) << c.label;
    EXPECT_EQ(result.err, c.err) << c.label;
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe.zev"))) << c.label;
    EXPECT_EQ(names_under(dir.path()), std::set<std::string>{"pipe.zev"}) << c.label;
  }
}

// A replaced file keeps its owner and group, not only its bits. Only root may
// give a file away, so the cases need root.
TEST(SessionSave, ReplacedFileKeepsOwnerAndGroup) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving a store file to another owner needs root";
  }
  constexpr uid_t NOBODY = 65534;
  constexpr gid_t NOGROUP = 65534;
  struct Case {
    const char *label;
    uid_t owner;
    gid_t group;
    unsigned mode;
  };
  const Case cases[] = {
      {"another owner and group", NOBODY, NOGROUP, 0640},
      {"root's file, another group", 0, NOGROUP, 0660},
      {"another owner, root's group", NOBODY, 0, 0600},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    copy_fixtures(dir.path());
    ASSERT_EQ(chown((dir / "good.zev").c_str(), c.owner, c.group), 0) << c.label;
    fs::permissions(dir / "good.zev", static_cast<fs::perms>(c.mode));
    const SessionResult result = run_zev(
        script({"open good.zev " ZEV_FIXTURE_PASSWORD, "add dave D4veWord", "save"}), dir.path());
    EXPECT_NE(result.out.find("<< 'save' -- success."), std::string::npos) << c.label;
    struct stat st {};
    ASSERT_EQ(lstat((dir / "good.zev").c_str(), &st), 0) << c.label;
    EXPECT_EQ(st.st_uid, c.owner) << c.label;
    EXPECT_EQ(st.st_gid, c.group) << c.label;
    EXPECT_EQ(st.st_mode & 07777u, c.mode) << c.label;
    EXPECT_EQ(store_entries(read_file(dir / "good.zev")).size(), 4u) << c.label;
  }
}

// A replacing save gives the name a new file: another hard link to the old
// one keeps the old store.
TEST(SessionSave, HardLinkKeepsTheOldStore) {
  const ScratchDir dir;
  copy_fixtures(dir.path());
  const std::string original = read_file(dir / "good.zev");
  fs::create_hard_link(dir / "good.zev", dir / "other.zev");
  const SessionResult result = run_zev(
      script({"open good.zev " ZEV_FIXTURE_PASSWORD, "add dave D4veWord", "save"}), dir.path());
  EXPECT_NE(result.out.find("<< 'save' -- success."), std::string::npos) << result.out;
  EXPECT_EQ(read_file(dir / "other.zev"), original);
  EXPECT_EQ(store_entries(read_file(dir / "good.zev")).size(), 4u);
  EXPECT_EQ(fs::hard_link_count(dir / "good.zev"), 1u);
  EXPECT_EQ(fs::hard_link_count(dir / "other.zev"), 1u);
}

// Beyond the file-size limit the save fails with EFBIG like any failed write:
// 13, the store kept in memory and on disk, no file left, and the session goes
// on. The signal is left at its default in the child, so zev must ignore it
// itself. The limit cuts the transcript short too, so what the session did
// after the failure is read from the store file that a later, smaller save
// writes.
void limit_file_size_to_1_kib() {
  signal(SIGXFSZ, SIG_DFL);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(SessionSave, FileSizeLimitFailsTheSaveAndTheSessionGoesOn) {
  std::vector<std::string> users;
  std::string adds;
  std::string deletes;
  for (char first = 'a'; first <= 'e'; first++) {
    for (char second = 'a'; second <= 'f'; second++) {
      users.push_back("user" + std::string{first, second});
      adds += "add " + users.back() + " Us3rWord\n";
      if (users.size() > 5) {
        deletes += "delete " + users.back() + "\n";
      }
    }
  }
  const std::string original = read_file(fixture("good.zev"));
  struct Case {
    const char *label;
    bool existing;
    std::string script;
  };
  const Case cases[] = {
      // The store of 31 entries stays in memory: 25 deleted, it fits.
      {"new store", false,
       "init good.zev " ZEV_FIXTURE_PASSWORD "\n" + adds + "save\n" + deletes + "save\nquit\n"},
      // The file stays whole: opened again and saved, it is what it was.
      {"replaced store", true,
       "open good.zev " ZEV_FIXTURE_PASSWORD "\n" + adds +
           "save\nclear\nopen good.zev " ZEV_FIXTURE_PASSWORD "\nsave\nquit\n"},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    if (c.existing) {
      write_file(dir / "good.zev", original);
    }
    const SessionResult result = run_zev(c.script, dir.path(), limit_file_size_to_1_kib);
    // The transcript is a file under the same limit: cut there too, which the
    // program reports at the end with status 1.
    EXPECT_EQ(result.exit_code, 1) << c.label << ": the session did not end by itself";
    EXPECT_EQ(result.err, "good.zev: File too large\nzev: write error: File too large\n")
        << c.label;
    EXPECT_EQ(names_under(dir.path()), std::set<std::string>{"good.zev"}) << c.label;
    const std::string saved = read_file(dir / "good.zev");
    if (c.existing) {
      EXPECT_EQ(saved, original) << c.label;
      continue;
    }
    const std::vector<Entry> entries = store_entries(saved);
    ASSERT_EQ(entries.size(), 6u) << c.label << "\n" << saved;
    EXPECT_TRUE(digest_matches(entries[0], ADMIN_PASSWORD)) << c.label;
    for (size_t i = 1; i < entries.size(); i++) {
      EXPECT_EQ(entries[i].user, users[i - 1]) << c.label;
      EXPECT_TRUE(digest_matches(entries[i], "Us3rWord")) << c.label << ": " << entries[i];
    }
  }
}

} // namespace

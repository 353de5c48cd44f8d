// Whole sessions of the real `zev` program, kept as data: for every NAME.in in
// tests/session/transcripts/, the program reads NAME.in in a scratch directory that
// holds copies of the store fixtures, and must write NAME.out on standard
// output and NAME.err on standard error (no NAME.err: nothing), byte for byte.
// Salts and digests drawn at run time cannot be fixed text, so every
// ":<8 hex>:<32 hex>" is replaced by ":<salt>:<hash>" on both sides first.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "support/session.h"
#include "support/text.h"

namespace fs = std::filesystem;

namespace {

const fs::path TRANSCRIPT_DIR = source_file("tests/session/transcripts");

constexpr std::array<std::string_view, 3> TRANSCRIPT_EXTENSIONS = {".in", ".out", ".err"};

bool is_lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_hex_run(std::string_view text, size_t from, size_t length) {
  return from + length <= text.size() &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(from + length), is_lower_hex);
}

// Capital digits are left alone on purpose: the program must never print them.
std::string normalise_digests(std::string_view text) {
  constexpr size_t SALT_DIGITS = 8;
  constexpr size_t HASH_DIGITS = 32;
  constexpr size_t FIELD = 1 + SALT_DIGITS + 1 + HASH_DIGITS;
  std::string result;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ':' && is_hex_run(text, i + 1, SALT_DIGITS) &&
        i + 1 + SALT_DIGITS < text.size() && text[i + 1 + SALT_DIGITS] == ':' &&
        is_hex_run(text, i + 2 + SALT_DIGITS, HASH_DIGITS)) {
      result += ":<salt>:<hash>";
      i += FIELD;
    } else {
      result += text[i++];
    }
  }
  return result;
}

// Control bytes, and bytes above 0x7e, are shown as escapes so that a stray
// carriage return or NUL is visible in a failure report.
std::string visible(std::string_view line) {
  std::string shown;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte > 0x7e) {
      std::array<char, 5> escape{};
      std::snprintf(escape.data(), escape.size(), "\\x%02x", byte);
      shown += escape.data();
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string shown_line(char mark, const std::string &line) {
  const bool has_lf = !line.empty() && line.back() == '\n';
  std::string shown = std::string(1, mark) + " " +
                      visible(std::string_view(line).substr(0, line.size() - (has_lf ? 1 : 0)));
  return shown + (has_lf ? "\n" : "  (no line feed)\n");
}

// A line diff by longest common subsequence: "-" expected only, "+" actual
// only, blank both. Lines keep their line feed, so that a missing final line
// feed differs.
std::string line_diff(std::string_view expected, std::string_view actual) {
  const std::vector<std::string> a = split_lines(expected, LineFeeds::kept);
  const std::vector<std::string> b = split_lines(actual, LineFeeds::kept);
  std::vector<std::vector<size_t>> common(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;) {
    for (size_t j = b.size(); j-- > 0;) {
      common[i][j] =
          a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::string diff;
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      diff += shown_line(' ', a[i++]);
      j++;
    } else if (j < b.size() && (i == a.size() || common[i][j + 1] >= common[i + 1][j])) {
      diff += shown_line('+', b[j++]);
    } else {
      diff += shown_line('-', a[i++]);
    }
  }
  return diff;
}

std::vector<std::string> transcript_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator(TRANSCRIPT_DIR, error)) {
    if (entry.path().extension() == ".in") {
      names.push_back(entry.path().stem().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_test_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

class Transcript : public ::testing::TestWithParam<std::string> {};

TEST_P(Transcript, MatchesExpectedOutput) {
  const fs::path base = TRANSCRIPT_DIR / GetParam();
  const fs::path out_file = fs::path(base).replace_extension(".out");
  const fs::path err_file = fs::path(base).replace_extension(".err");
  ASSERT_TRUE(fs::exists(out_file)) << out_file << " is missing";
  const std::string expected_out = read_file(out_file);
  const std::string expected_err = fs::exists(err_file) ? read_file(err_file) : std::string();

  const ScratchDir dir;
  copy_fixtures(dir.path());
  const SessionResult result =
      run_zev(read_file(fs::path(base).replace_extension(".in")), dir.path());

  EXPECT_EQ(result.exit_code, 0) << "standard error:\n" << result.err;
  const std::string want = normalise_digests(expected_out);
  const std::string got = normalise_digests(result.out);
  EXPECT_TRUE(got == want) << "standard output differs from " << out_file.filename()
                           << " (- expected, + actual):\n"
                           << line_diff(want, got);
  EXPECT_TRUE(result.err == expected_err)
      << "standard error differs from "
      << (fs::exists(err_file) ? err_file.filename().string() : "nothing")
      << " (- expected, + actual):\n"
      << line_diff(expected_err, result.err);
}

// Test names must be identifiers; a file whose stem is not one is reported by
// TranscriptFiles.NamesAreIdentifiers rather than breaking the registration.
std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
  std::string name = info.param;
  std::replace_if(
      name.begin(), name.end(),
      [](char c) {
        return !is_test_name({&c, 1});
      },
      '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, Transcript, ::testing::ValuesIn(transcript_names()), test_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Transcript);

// A wrong path or a misnamed file would otherwise leave transcripts unrun
// without a sign.
TEST(TranscriptFiles, DirectoryHoldsTranscripts) {
  EXPECT_FALSE(transcript_names().empty()) << "no .in file in " << TRANSCRIPT_DIR;
}

TEST(TranscriptFiles, EveryFileBelongsToAnInput) {
  for (const fs::directory_entry &entry : fs::directory_iterator(TRANSCRIPT_DIR)) {
    const fs::path &path = entry.path();
    const std::string extension = path.extension().string();
    EXPECT_NE(std::find(TRANSCRIPT_EXTENSIONS.begin(), TRANSCRIPT_EXTENSIONS.end(), extension),
              TRANSCRIPT_EXTENSIONS.end())
        << path.filename() << " is not a transcript file";
    EXPECT_TRUE(fs::exists(fs::path(path).replace_extension(".in")))
        << path.filename() << " has no input file";
  }
}

TEST(TranscriptFiles, NamesAreIdentifiers) {
  for (const std::string &name : transcript_names()) {
    EXPECT_TRUE(is_test_name(name)) << "'" << name << "' cannot name a test";
  }
}

// The comparison is only as good as its normalisation: it must hide salts and
// digests and nothing else.
TEST(TranscriptNormalisation, ReplacesOnlyWholeLowerCaseFields) {
  struct Case {
    const char *label;
    std::string_view text;
    std::string_view normalised;
  };
  const Case cases[] = {
      {"list line", "admin:00a1b2c3:b8fd99ff30c22b389b90673c068a046a\n", "admin:<salt>:<hash>\n"},
      {"empty name", ":00000000:942d2b14e25ebe831d1071868683f096\n", ":<salt>:<hash>\n"},
      {"two lines",
       "a:00000000:00000000000000000000000000000000\nb:ffffffff:"
       "ffffffffffffffffffffffffffffffff\n",
       "a:<salt>:<hash>\nb:<salt>:<hash>\n"},
      {"capital digit", "a:00A1b2c3:b8fd99ff30c22b389b90673c068a046a",
       "a:00A1b2c3:b8fd99ff30c22b389b90673c068a046a"},
      {"short salt", "a:0a1b2c3:b8fd99ff30c22b389b90673c068a046a",
       "a:0a1b2c3:b8fd99ff30c22b389b90673c068a046a"},
      {"short hash", "a:00a1b2c3:b8fd99ff30c22b389b90673c068a046",
       "a:00a1b2c3:b8fd99ff30c22b389b90673c068a046"},
      {"cut at end", "a:00a1b2c3:", "a:00a1b2c3:"},
      {"no fields", "ZEV error! Expected 2 arguments, got 1!\n",
       "ZEV error! Expected 2 arguments, got 1!\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(normalise_digests(c.text), c.normalised) << c.label;
  }
}

} // namespace

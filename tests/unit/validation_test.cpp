#include <gtest/gtest.h>
#include <string>

#include "validation.h"

namespace {

constexpr int VALID = 0;
constexpr int BAD_USER = 7;
constexpr int BAD_PASSWORD = 8;

struct RuleCase {
  const char *label;
  std::string input;
  int expected;
};

// Bytes above 0x7f are split from the letters after them, which would
// otherwise extend the hexadecimal escape.
const RuleCase USER_CASES[] = {
    {"4 letters", "abcd", VALID},
    {"10 letters", "abcdefghij", VALID},
    {"3 letters", "abc", BAD_USER},
    {"11 letters", "abcdefghijk", BAD_USER},
    {"empty", "", BAD_USER},
    {"1 letter", "a", BAD_USER},
    {"much too long", std::string(300, 'z'), BAD_USER},
    {"letters k to t", "klmnopqrst", VALID},
    {"letters u to z", "uvwxyz", VALID},
    {"administrator's name", "admin", VALID},
    {"blacklisted word alice", "alice", VALID},
    {"blacklisted word cenas", "cenas", VALID},
    {"capital first", "Alice", BAD_USER},
    {"capital inside", "alIce", BAD_USER},
    {"capital last", "alicE", BAD_USER},
    {"digit first", "1lice", BAD_USER},
    {"digit inside", "al1ce", BAD_USER},
    {"digit last", "alic1", BAD_USER},
    {"underscore first", "_alice", BAD_USER},
    {"underscore inside", "al_ice", BAD_USER},
    {"underscore last", "alice_", BAD_USER},
    {"byte 0xe9 first", "\xe9lice", BAD_USER},
    {"byte 0xe9 inside",
     "al\xe9"
     "ce",
     BAD_USER},
    {"byte 0xe9 last", "alic\xe9", BAD_USER},
    {"byte 0x80 last", "alic\x80", BAD_USER},
    {"byte 0xff last", "alic\xff", BAD_USER},
    {"DEL (0x7f) last", "alic\x7f", BAD_USER},
    {"backquote, just below a", "alic`", BAD_USER},
    {"brace, just above z", "alic{", BAD_USER},
    {"space inside", "al ice", BAD_USER},
    {"hyphen inside", "al-ice", BAD_USER},
    {"full stop last", "alice.", BAD_USER},
    {"10 letters and a capital", "abcdefghiJ", BAD_USER},
};

TEST(IsValidUser, RulesTable) {
  for (const RuleCase &c : USER_CASES) {
    EXPECT_EQ(zev_is_valid_user(c.input.c_str()), c.expected) << c.label << ": '" << c.input << "'";
  }
}

// Each refused password differs from a valid row near it in one respect only.
const RuleCase PASSWORD_CASES[] = {
    // Length.
    {"6 characters", "Qwert7", VALID},
    {"5 characters", "Qwer7", BAD_PASSWORD},
    {"12 characters", "Qwertyuiop12", VALID},
    {"12 with punctuation", "Qwertyuiop1.", VALID},
    {"13 characters", "Qwertyuiop12Z", BAD_PASSWORD},
    {"far too long", "Qw7" + std::string(300, 'x'), BAD_PASSWORD},
    {"empty", "", BAD_PASSWORD},
    // Every row of the blacklist, in a mix of case, and its near miss.
    {"123", "Qwert123", BAD_PASSWORD},
    {"123 first", "123Qwert", BAD_PASSWORD},
    {"321", "Qwert321", BAD_PASSWORD},
    {"123 inside 1234", "Qw1234rt", BAD_PASSWORD},
    {"321 inside 43210", "Qw43210rt", BAD_PASSWORD},
    {"132", "Qwert132", VALID},
    {"213", "Qwert213", VALID},
    {"312", "Qwert312", VALID},
    {"231", "Qwert231", VALID},
    {"1, 2 and 3 apart", "Q1w2e3rt", VALID},
    {"1, 2 and 3 apart, falling", "Q3w2e1rt", VALID},
    {"aBc", "QwaBc7x", BAD_PASSWORD},
    {"ABC", "QwABC7x", BAD_PASSWORD},
    {"abc", "Qwabc7x", BAD_PASSWORD},
    {"near abc", "QwaBd7x", VALID},
    {"XyZ", "QwXyZ7r", BAD_PASSWORD},
    {"near xyz", "QwXyY7r", VALID},
    {"PASS", "QwPASS7x", BAD_PASSWORD},
    {"pAsS", "QwpAsS7x", BAD_PASSWORD},
    {"near pass", "QwPAS7x", VALID},
    {"SeNhA", "SeNhA7q", BAD_PASSWORD},
    {"near senha", "SeNhE7q", VALID},
    {"xPtO", "xPtO7Qw", BAD_PASSWORD},
    {"near xpto", "xPtE7Qw", VALID},
    {"CeNaS", "CeNaS7w", BAD_PASSWORD},
    {"near cenas", "CeNaT7w", VALID},
    {"ALiCe", "ALiCe7w", BAD_PASSWORD},
    {"alice last", "Qw7alice", BAD_PASSWORD},
    {"near alice", "ALiKe7w", VALID},
    {"BoB", "BoB7wqr", BAD_PASSWORD},
    {"bob last", "Qwer7bob", BAD_PASSWORD},
    {"near bob", "BoP7wqr", VALID},
    // Punctuation: at most one of ".:,!?".
    {"one full stop", "Qwert7.", VALID},
    {"one colon", "Qwe:rt7", VALID},
    {"one comma first", ",Qwert7", VALID},
    {"one exclamation mark", "Qw!ert7", VALID},
    {"one question mark", "Qwert7?", VALID},
    {"two equal, apart", "Qw.ert7.", BAD_PASSWORD},
    {"two equal, together", "..Qwert7", BAD_PASSWORD},
    {"two different", "Qw.ert7!", BAD_PASSWORD},
    {"two different, together", "Qwert7:,", BAD_PASSWORD},
    {"two different, far apart", "?Qwert7xy!", BAD_PASSWORD},
    // Each required class missing.
    {"no digit", "Qwerty.", BAD_PASSWORD},
    {"no digit, no punctuation", "Qwerty", BAD_PASSWORD},
    {"no capital", "qwert7.", BAD_PASSWORD},
    {"no lower-case letter", "QWERT7.", BAD_PASSWORD},
    {"digits only", "987654", BAD_PASSWORD},
    // Characters outside every class.
    {"space", "Qwe rt7", BAD_PASSWORD},
    {"hyphen", "Qwe-rt7", BAD_PASSWORD},
    {"underscore", "Qwe_rt7", BAD_PASSWORD},
    {"semicolon", "Qwe;rt7", BAD_PASSWORD},
    {"at sign", "Qwert7@", BAD_PASSWORD},
    {"tab", "Qwert7\t", BAD_PASSWORD},
    {"DEL (0x7f)", "Qwert7\x7f", BAD_PASSWORD},
    {"byte 0xe9 inside", "Qwe\xe9rt7", BAD_PASSWORD},
    {"byte 0x80 first", "\x80Qwert7", BAD_PASSWORD},
    {"byte 0xff last", "Qwert7\xff", BAD_PASSWORD},
};

TEST(IsValidPassword, RulesTable) {
  for (const RuleCase &c : PASSWORD_CASES) {
    EXPECT_EQ(zev_is_valid_password(c.input.c_str()), c.expected)
        << c.label << ": '" << c.input << "'";
  }
}

} // namespace

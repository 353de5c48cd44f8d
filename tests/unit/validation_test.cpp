#include <gtest/gtest.h>
#include <string>

#include "validation.h"

namespace {

struct RuleCase {
  const char *label;
  std::string input;
  int expected;
};

// Bytes above 0x7f are split from the letters after them, which would
// otherwise extend the hexadecimal escape.
const RuleCase USER_CASES[] = {
    {"4 letters", "abcd", ZEV_OK},
    {"10 letters", "abcdefghij", ZEV_OK},
    {"3 letters", "abc", ZEV_INVALID_USER},
    {"11 letters", "abcdefghijk", ZEV_INVALID_USER},
    {"empty", "", ZEV_INVALID_USER},
    {"1 letter", "a", ZEV_INVALID_USER},
    {"much too long", std::string(300, 'z'), ZEV_INVALID_USER},
    {"letters k to t", "klmnopqrst", ZEV_OK},
    {"letters u to z", "uvwxyz", ZEV_OK},
    {"administrator's name", "admin", ZEV_OK},
    {"blacklisted word alice", "alice", ZEV_OK},
    {"blacklisted word cenas", "cenas", ZEV_OK},
    {"capital first", "Alice", ZEV_INVALID_USER},
    {"capital inside", "alIce", ZEV_INVALID_USER},
    {"capital last", "alicE", ZEV_INVALID_USER},
    {"digit first", "1lice", ZEV_INVALID_USER},
    {"digit inside", "al1ce", ZEV_INVALID_USER},
    {"digit last", "alic1", ZEV_INVALID_USER},
    {"underscore first", "_alice", ZEV_INVALID_USER},
    {"underscore inside", "al_ice", ZEV_INVALID_USER},
    {"underscore last", "alice_", ZEV_INVALID_USER},
    {"byte 0xe9 first", "\xe9lice", ZEV_INVALID_USER},
    {"byte 0xe9 inside",
     "al\xe9"
     "ce",
     ZEV_INVALID_USER},
    {"byte 0xe9 last", "alic\xe9", ZEV_INVALID_USER},
    {"byte 0x80 last", "alic\x80", ZEV_INVALID_USER},
    {"byte 0xff last", "alic\xff", ZEV_INVALID_USER},
    {"DEL (0x7f) last", "alic\x7f", ZEV_INVALID_USER},
    {"backquote, just below a", "alic`", ZEV_INVALID_USER},
    {"brace, just above z", "alic{", ZEV_INVALID_USER},
    {"space inside", "al ice", ZEV_INVALID_USER},
    {"hyphen inside", "al-ice", ZEV_INVALID_USER},
    {"full stop last", "alice.", ZEV_INVALID_USER},
    {"10 letters and a capital", "abcdefghiJ", ZEV_INVALID_USER},
};

TEST(IsValidUser, RulesTable) {
  for (const RuleCase &c : USER_CASES) {
    EXPECT_EQ(zev_is_valid_user(c.input.c_str()), c.expected) << c.label << ": '" << c.input << "'";
  }
}

// Each refused password differs from a valid row near it in one respect only.
const RuleCase PASSWORD_CASES[] = {
    // Length.
    {"6 characters", "Qwert7", ZEV_OK},
    {"5 characters", "Qwer7", ZEV_INVALID_PASSWORD},
    {"12 characters", "Qwertyuiop12", ZEV_OK},
    {"12 with punctuation", "Qwertyuiop1.", ZEV_OK},
    {"13 characters", "Qwertyuiop12Z", ZEV_INVALID_PASSWORD},
    {"far too long", "Qw7" + std::string(300, 'x'), ZEV_INVALID_PASSWORD},
    {"empty", "", ZEV_INVALID_PASSWORD},
    // Every row of the blacklist, in a mix of case, and its near miss.
    {"123", "Qwert123", ZEV_INVALID_PASSWORD},
    {"123 first", "123Qwert", ZEV_INVALID_PASSWORD},
    {"321", "Qwert321", ZEV_INVALID_PASSWORD},
    {"123 inside 1234", "Qw1234rt", ZEV_INVALID_PASSWORD},
    {"321 inside 43210", "Qw43210rt", ZEV_INVALID_PASSWORD},
    {"132", "Qwert132", ZEV_OK},
    {"213", "Qwert213", ZEV_OK},
    {"312", "Qwert312", ZEV_OK},
    {"231", "Qwert231", ZEV_OK},
    {"1, 2 and 3 apart", "Q1w2e3rt", ZEV_OK},
    {"1, 2 and 3 apart, falling", "Q3w2e1rt", ZEV_OK},
    {"aBc", "QwaBc7x", ZEV_INVALID_PASSWORD},
    {"ABC", "QwABC7x", ZEV_INVALID_PASSWORD},
    {"abc", "Qwabc7x", ZEV_INVALID_PASSWORD},
    {"near abc", "QwaBd7x", ZEV_OK},
    {"XyZ", "QwXyZ7r", ZEV_INVALID_PASSWORD},
    {"near xyz", "QwXyY7r", ZEV_OK},
    {"PASS", "QwPASS7x", ZEV_INVALID_PASSWORD},
    {"pAsS", "QwpAsS7x", ZEV_INVALID_PASSWORD},
    {"near pass", "QwPAS7x", ZEV_OK},
    {"SeNhA", "SeNhA7q", ZEV_INVALID_PASSWORD},
    {"near senha", "SeNhE7q", ZEV_OK},
    {"xPtO", "xPtO7Qw", ZEV_INVALID_PASSWORD},
    {"near xpto", "xPtE7Qw", ZEV_OK},
    {"CeNaS", "CeNaS7w", ZEV_INVALID_PASSWORD},
    {"near cenas", "CeNaT7w", ZEV_OK},
    {"ALiCe", "ALiCe7w", ZEV_INVALID_PASSWORD},
    {"alice last", "Qw7alice", ZEV_INVALID_PASSWORD},
    {"near alice", "ALiKe7w", ZEV_OK},
    {"BoB", "BoB7wqr", ZEV_INVALID_PASSWORD},
    {"bob last", "Qwer7bob", ZEV_INVALID_PASSWORD},
    {"near bob", "BoP7wqr", ZEV_OK},
    // Punctuation: at most one of ".:,!?".
    {"one full stop", "Qwert7.", ZEV_OK},
    {"one colon", "Qwe:rt7", ZEV_OK},
    {"one comma first", ",Qwert7", ZEV_OK},
    {"one exclamation mark", "Qw!ert7", ZEV_OK},
    {"one question mark", "Qwert7?", ZEV_OK},
    {"two equal, apart", "Qw.ert7.", ZEV_INVALID_PASSWORD},
    {"two equal, together", "..Qwert7", ZEV_INVALID_PASSWORD},
    {"two different", "Qw.ert7!", ZEV_INVALID_PASSWORD},
    {"two different, together", "Qwert7:,", ZEV_INVALID_PASSWORD},
    {"two different, far apart", "?Qwert7xy!", ZEV_INVALID_PASSWORD},
    // Each required class missing.
    {"no digit", "Qwerty.", ZEV_INVALID_PASSWORD},
    {"no digit, no punctuation", "Qwerty", ZEV_INVALID_PASSWORD},
    {"no capital", "qwert7.", ZEV_INVALID_PASSWORD},
    {"no lower-case letter", "QWERT7.", ZEV_INVALID_PASSWORD},
    {"digits only", "987654", ZEV_INVALID_PASSWORD},
    // Characters outside every class.
    {"space", "Qwe rt7", ZEV_INVALID_PASSWORD},
    {"hyphen", "Qwe-rt7", ZEV_INVALID_PASSWORD},
    {"underscore", "Qwe_rt7", ZEV_INVALID_PASSWORD},
    {"semicolon", "Qwe;rt7", ZEV_INVALID_PASSWORD},
    {"at sign", "Qwert7@", ZEV_INVALID_PASSWORD},
    {"tab", "Qwert7\t", ZEV_INVALID_PASSWORD},
    {"DEL (0x7f)", "Qwert7\x7f", ZEV_INVALID_PASSWORD},
    {"byte 0xe9 inside", "Qwe\xe9rt7", ZEV_INVALID_PASSWORD},
    {"byte 0x80 first", "\x80Qwert7", ZEV_INVALID_PASSWORD},
    {"byte 0xff last", "Qwert7\xff", ZEV_INVALID_PASSWORD},
};

TEST(IsValidPassword, RulesTable) {
  for (const RuleCase &c : PASSWORD_CASES) {
    EXPECT_EQ(zev_is_valid_password(c.input.c_str()), c.expected)
        << c.label << ": '" << c.input << "'";
  }
}

} // namespace

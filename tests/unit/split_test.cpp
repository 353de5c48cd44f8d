#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "utils.h"

namespace {

struct SplitCase {
  const char *line;
  char separator;
  int max;
  std::vector<std::string> fields;
};

const SplitCase SPLIT_CASES[] = {
    {"", ' ', 3, {}},
    {"\n", ' ', 3, {}},
    {"u v w\n", ' ', 3, {"u", "v", "w"}},
    {"u v w x y\n", ' ', 3, {"u", "v", "w"}},
    {"u  v\n", ' ', 3, {"u", "", "v"}},
    {" u\n", ' ', 3, {"", "u"}},
    {"u \n", ' ', 3, {"u"}},
    {"u  \n", ' ', 3, {"u", ""}},
    {" \n", ' ', 3, {""}},
    {"   \n", ' ', 3, {"", "", ""}},
    {"u v w \n", ' ', 3, {"u", "v", "w"}},
    {"u v\n", ' ', 1, {"u"}},
    {"u v", ' ', 0, {}},
    {"u\r\n", ' ', 3, {"u\r"}},
    {"u\n\n", ' ', 3, {"u\n"}},
    {"u v w", ' ', 3, {"u", "v", "w"}},
    {"u v", ' ', -1, {}},
    // Store-file lines split at colons.
    {"admin:0011aabb:00112233445566778899aabbccddeeff:extra\n",
     ':',
     3,
     {"admin", "0011aabb", "00112233445566778899aabbccddeeff"}},
    {"name::\n", ':', 3, {"name", ""}},
    {"a:b:c:\n", ':', 3, {"a", "b", "c"}},
    {"a b:c\n", ':', 3, {"a b", "c"}},
};

TEST(SplitLine, ExamplesTable) {
  for (const SplitCase &c : SPLIT_CASES) {
    std::array<char, 256> line{};
    std::strncpy(line.data(), c.line, line.size() - 1);
    std::array<char *, 4> fields = {nullptr, nullptr, nullptr, nullptr};
    const int count = zev_split_line(line.data(), c.separator, fields.data(), c.max);
    ASSERT_EQ(count, static_cast<int>(c.fields.size())) << "line: '" << c.line << "'";
    for (size_t i = 0; i < c.fields.size(); i++) {
      EXPECT_EQ(fields[i], c.fields[i]) << "line: '" << c.line << "' field " << i;
      // Fields point into the caller's buffer.
      EXPECT_GE(fields[i], line.data());
      EXPECT_LT(fields[i], line.data() + line.size());
    }
    for (size_t i = c.fields.size(); i < fields.size(); i++) {
      EXPECT_EQ(fields[i], nullptr) << "line: '" << c.line << "' wrote entry " << i;
    }
  }
}

TEST(SplitLine, FirstFieldStartsTheLine) {
  char line[] = "init file pass\n";
  char *fields[3];
  ASSERT_EQ(zev_split_line(line, ' ', fields, 3), 3);
  EXPECT_EQ(fields[0], line);
}

TEST(SplitLine, EmptyLineIsLeftUntouched) {
  char line[4] = {'\0', 'x', 'y', '\0'};
  char *fields[3] = {line + 1, line + 2, line + 3};
  EXPECT_EQ(zev_split_line(line, ' ', fields, 3), 0);
  EXPECT_EQ(line[1], 'x');
  EXPECT_EQ(fields[0], line + 1);
}

TEST(SplitLine, ZeroMaximumStillDropsTheLineFeed) {
  char line[] = "u v\n";
  char *fields[1] = {nullptr};
  EXPECT_EQ(zev_split_line(line, ' ', fields, 0), 0);
  EXPECT_STREQ(line, "u v");
  EXPECT_EQ(fields[0], nullptr);
}

TEST(SplitLine, TextAfterAnEmbeddedNulIsIgnored) {
  char line[] = "help\0list more\n";
  char *fields[3];
  ASSERT_EQ(zev_split_line(line, ' ', fields, 3), 1);
  EXPECT_STREQ(fields[0], "help");
}

} // namespace

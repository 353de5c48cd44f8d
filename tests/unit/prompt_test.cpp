#include <climits>
#include <gtest/gtest.h>

#include "commands.h"

namespace {

struct PromptCase {
  int prompt;
  int next;
};

// Every count a session reaches counts on by one; the last int turns to the
// first, defined, where a signed sum would overflow.
const PromptCase PROMPT_CASES[] = {
    {1, 2},
    {9, 10},
    {255, 256},
    {INT_MAX - 1, INT_MAX},
    {INT_MAX, INT_MIN},
    {INT_MIN, INT_MIN + 1},
    {-1, 0},
};

TEST(Prompt, CountsOnByOneAndWrapsPastTheLastInt) {
  for (const PromptCase &c : PROMPT_CASES) {
    EXPECT_EQ(zev_next_prompt(c.prompt), c.next) << "after " << c.prompt;
  }
}

} // namespace

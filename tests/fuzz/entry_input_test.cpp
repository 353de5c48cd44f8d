// What the fuzz entry makes of one input: standard input yields the input's
// bytes and nothing else, the session over them answers on standard output,
// the entry returns 0, and one input never sees another's store or bytes.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "support/capture.h"
#include "support/files.h"
#include "zevfuzz.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

struct EntryRun {
  int result = -1;
  Output output;
};

// Runs one input through the entry with `dir` as its working directory for
// the call, capturing standard output and standard error.
EntryRun run_entry(std::string_view input, const ScratchDir &dir) {
  const WorkingDirectory cwd(dir.path());
  EntryRun run;
  run.output = capture([&] {
    run.result =
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
  });
  return run;
}

// Everything that standard input yields from now on, up to end of file.
std::string drain_stdin() {
  std::string bytes;
  char buffer[1000];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, stdin)) > 0) {
    bytes.append(buffer, got);
  }
  return bytes;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(n, '\0');
  for (char &c : bytes) {
    c = static_cast<char>(byte(rng));
  }
  return bytes;
}

std::string every_byte_value() {
  std::string bytes;
  for (int value = 0; value < 256; value++) {
    bytes += static_cast<char>(value);
  }
  return bytes;
}

const std::string PROMPT_1 = "ZEV command (e.g. 'help') [1]: ";
const std::string PROMPT_2 = "ZEV command (e.g. 'help') [2]: ";
const std::string PROMPT_3 = "ZEV command (e.g. 'help') [3]: ";
const std::string END = "Unexpected end of input\n";

TEST(EntryInput, StandardInputYieldsExactlyTheInputsBytes) {
  struct Case {
    const char *label;
    std::string bytes;
  };
  const Case cases[] = {
      {"every byte value, twice", every_byte_value() + every_byte_value()},
      {"empty", ""},
      {"one NUL", std::string(1, '\0')},
      {"line ends of every kind", "a\r\nb\n\rc\r\n\n\0\n"s},
      {"no final line feed", "quit"},
      {"more than a stream buffer", random_bytes(100'000, 11)},
  };
  for (const Case &c : cases) {
    setStdInput(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size());
    const std::string read = drain_stdin();
    EXPECT_EQ(read.size(), c.bytes.size()) << c.label;
    EXPECT_TRUE(read == c.bytes) << c.label << ": other bytes came out";
    EXPECT_TRUE(feof(stdin)) << c.label;
    // The temporary file is already nameless while standard input reads it.
    std::string link(4096, '\0');
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fileno(stdin));
    const ssize_t length = readlink(fd_path.c_str(), link.data(), link.size());
    ASSERT_GT(length, 0) << c.label;
    link.resize(static_cast<size_t>(length));
    EXPECT_TRUE(link.ends_with(" (deleted)")) << c.label << ": standard input reads " << link;
  }
}

TEST(EntryInput, NewInputReplacesWhatThePreviousLeftUnread) {
  const std::string previous = "quit\nhelp\nlist\n";
  for (const std::string &next : {""s, "x"s, "help\n"s}) {
    setStdInput(reinterpret_cast<const uint8_t *>(previous.data()), previous.size());
    char head[5] = {};
    ASSERT_EQ(fread(head, 1, sizeof head, stdin), sizeof head);
    setStdInput(reinterpret_cast<const uint8_t *>(next.data()), next.size());
    EXPECT_EQ(drain_stdin(), next) << "after an input of " << previous.size() << " bytes";
  }
}

TEST(EntryInput, SessionOverOneInput) {
  struct Case {
    const char *label;
    std::string input;
    std::string out;
  };
  const Case cases[] = {
      {"empty input", "", PROMPT_1 + END},
      {"last line without a line feed", "help quit\nhelp save",
       PROMPT_1 + ">> Command: 'help' [ 'quit' ]\n  quit : quits the program\n" +
           "<< 'help' -- success.\n" + PROMPT_2 +
           ">> Command: 'help' [ 'save' ]\n  save : save ZEV data to file.\n" +
           "<< 'help' -- success.\n" + PROMPT_3 + END},
      // The argument of `help` is echoed as it came, byte for byte.
      {"carriage return, NUL and a byte above 0x7f arrive unchanged",
       "help \xff\r\nhelp list\0quit\n"s,
       PROMPT_1 + ">> Command: 'help' [ '\xff\r' ]\n" +
           "ZEV error! Unknown command '\xff\r'. Type 'help' for a list of commands.\n" +
           "<< 'help' -- failure (error code 4) !\n" + PROMPT_2 +
           ">> Command: 'help' [ 'list' ]\n  list ZEV entries\n<< 'help' -- success.\n" + PROMPT_3 +
           END},
      {"every command fails, the entry still returns 0", "bogus\nlist\n",
       PROMPT_1 + "ZEV error! Unrecognized command: 'bogus'!\n" +
           "<< 'bogus' -- failure (error code 4) !\n" + PROMPT_2 + ">> Command: 'list' [ ]\n" +
           "ZEV error! No ZEV data in memory! Use 'init' or 'open' first!\n" +
           "<< 'list' -- failure (error code 1) !\n" + PROMPT_3 + END},
      {"a store held at the end of the input is dropped",
       "init held.zev " ZEV_FIXTURE_PASSWORD "\n",
       PROMPT_1 + ">> Command: 'init' [ 'held.zev' '********' ]\n<< 'init' -- success.\n" +
           PROMPT_2 + END},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    const EntryRun run = run_entry(c.input, dir);
    EXPECT_EQ(run.result, 0) << c.label;
    EXPECT_EQ(run.output.out, c.out) << c.label;
    EXPECT_EQ(run.output.err, "") << c.label;
    EXPECT_FALSE(fs::exists(dir / "held.zev")) << c.label << ": an unsaved store was written";
  }
}

// Each pair runs in a directory of its own, the second input directly after
// the first.
TEST(EntryInput, TwoInputsInARowAreIndependent) {
  struct Case {
    const char *label;
    std::string first;
    std::string second;
    std::string second_out;
  };
  const std::string list_without_store =
      ">> Command: 'list' [ ]\nZEV error! No ZEV data in memory! Use 'init' or 'open' first!\n"
      "<< 'list' -- failure (error code 1) !\n";
  const Case cases[] = {
      {"a store left by the first is not there for the second",
       "init held.zev " ZEV_FIXTURE_PASSWORD "\nadd guest Gu3stWord\n", "list\n",
       PROMPT_1 + list_without_store + PROMPT_2 + END},
      {"what the first left unread after quit is not read by the second", "quit\nlist\nhelp\n", "",
       PROMPT_1 + END},
      {"a first input cut inside a line does not join the second's first line", "help he", "lp\n",
       PROMPT_1 + "ZEV error! Unrecognized command: 'lp'!\n" +
           "<< 'lp' -- failure (error code 4) !\n" + PROMPT_2 + END},
      {"prompt numbers start again at 1", "help\nhelp\nhelp\n", "list\n",
       PROMPT_1 + list_without_store + PROMPT_2 + END},
  };
  for (const Case &c : cases) {
    const ScratchDir dir;
    const EntryRun first = run_entry(c.first, dir);
    EXPECT_EQ(first.result, 0) << c.label;
    const EntryRun second = run_entry(c.second, dir);
    EXPECT_EQ(second.result, 0) << c.label;
    EXPECT_EQ(second.output.out, c.second_out) << c.label;
    EXPECT_EQ(second.output.err, "") << c.label;
  }
}

} // namespace

/*
 * Runs the display of an unrecognised word over a table of words, then over two words of
 * ZEV_LINE_MAX bytes. Printable ASCII passes unchanged up to the first other byte. If only control
 * bytes follow, to the end, each becomes a \x escape; otherwise a mask replaces the whole rest.
 */
#include <gtest/gtest.h>
#include <string>

#include "commands.h"

using namespace std::string_literals;

namespace {

struct ShownCase {
  const char *label;
  // Handed over as a C string, so a NUL inside it would end the word early.
  std::string word;
  // The mask is eight asterisks whatever it hides, one byte in "quit\xa0" or nine after the first
  // tab of "\tS3cretKey", so it gives away no length.
  std::string shown;
};

// A literal is split where a hex digit follows an escape: "\x7fb" would read as one escape.
const ShownCase SHOWN_CASES[] = {
    {"tab, then text: the arguments a tab joined", "init\ts.zev\tSecr3tPw", "init********"},
    {"carriage return only", "quit\r", "quit\\x0d"},
    {"carriage return and line feed", "quit\r\n", "quit\\x0d\\x0a"},
    {"run of line ends", "help\r\n\r\r", "help\\x0d\\x0a\\x0d\\x0d"},
    {"DEL at the end", "quit\x7f", "quit\\x7f"},
    {"DEL, then text",
     "a\x7f"
     "b",
     "a********"},
    {"text, several controls, text", "add\t\r\x01guest", "add********"},
    {"text after a trailing control run", "x\r\ry", "x********"},
    {"control first, then text", "\tS3cretKey", "********"},
    {"controls only", "\x01\x1f", "\\x01\\x1f"},
    {"escape sequence", "\x1b]0;t\x07", "********"},
    {"empty word", "", ""},
    {"no control", "bogus", "bogus"},
    {"every printable but the blank", "!~{}[]'\"\\09AZaz", "!~{}[]'\"\\09AZaz"},
    // Neither a blank nor a byte above 0x7f is shown: what follows is masked.
    {"blank and high bytes", "a b\x80\xff", "a********"},
    {"high byte, then a carriage return", "\xff\r", "********"},
    {"no-break spaces for blanks: a password behind them",
     "add\xc2\xa0"
     "bob\xc2\xa0Secr3tPw",
     "add********"},
    {"valid UTF-8", "caf\xc3\xa9", "caf********"},
    {"a lone high byte at the end", "quit\xa0", "quit********"},
    {"an ideographic space", "init\xe3\x80\x80s.zev", "init********"},
    {"a C1 control in UTF-8", "list\xc2\x9b", "list********"},
    {"a C1 control raw", "list\x9b", "list********"},
    {"a right-to-left override", "\xe2\x80\xaetixe", "********"},
    {"a carriage return, then a high byte", "quit\r\xc2\xa0", "quit********"},
};

TEST(UnknownWord, ShownUpToItsFirstByteOutsidePrintableAscii) {
  for (const ShownCase &c : SHOWN_CASES) {
    zev_shown_word shown;
    EXPECT_EQ(zev_show_unknown_word(c.word.c_str(), shown), c.shown) << c.label;
  }
}

// The longest words of a command line fill the room for the shown form, and
// none writes past it (the sanitizers see that).
TEST(UnknownWord, LongestWordsFitTheirShownForm) {
  // Each control byte grows to four characters, so this word needs 4 * ZEV_LINE_MAX of them.
  const std::string controls(ZEV_LINE_MAX, '\x01');
  std::string escaped;
  for (int i = 0; i < ZEV_LINE_MAX; i++) {
    escaped += "\\x01";
  }
  // The tab and the x bring this to ZEV_LINE_MAX bytes; masking turns those two into eight, six
  // more than the word had.
  const std::string masked = std::string(ZEV_LINE_MAX - 2, 'w') + "\tx";
  zev_shown_word shown;
  EXPECT_EQ(zev_show_unknown_word(controls.c_str(), shown), escaped);
  EXPECT_EQ(zev_show_unknown_word(masked.c_str(), shown),
            std::string(ZEV_LINE_MAX - 2, 'w') + "********");
}

} // namespace

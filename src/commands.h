// The command session: the loop, the command table, dispatch and the handlers.
#pragma once

#include <array>
#include <string_view>

#include "core.h"
#include "output.h"

// The longest command line; a longer one is refused whole.
inline constexpr int ZEV_LINE_MAX = 255;

// A command's work: gets the session's store pointer (which it may replace),
// the argument count and the arguments; returns 0 or a failure status.
using command_handler = int (*)(zev_data **store, int argc, char **argv);

struct command_entry {
  const char *name;        // the command word, matched exactly
  command_handler handler; // carries the command out
  const char *help_text;   // the usage line that `help` prints
  int password_arg;        // 1-based position of a password argument, 0 for none
};

int init_command(zev_data **store, int argc, char **argv);
int open_command(zev_data **store, int argc, char **argv);
int save_command(zev_data **store, int argc, char **argv);
int clear_command(zev_data **store, int argc, char **argv);
int add_command(zev_data **store, int argc, char **argv);
int delete_command(zev_data **store, int argc, char **argv);
int update_command(zev_data **store, int argc, char **argv);
int check_command(zev_data **store, int argc, char **argv);
int list_command(zev_data **store, int argc, char **argv);
int quit_command(zev_data **store, int argc, char **argv);
int help_command(zev_data **store, int argc, char **argv);

// A command word and the number of arguments it takes: exactly that many,
// except that `help` also takes none.
struct command_usage {
  std::string_view name;
  int arguments;
};

// The command words, in the table's order, with their argument counts: the
// one list of the commands. The handlers check counts by it; a writer of
// commands (the grammar mutator) writes them by it without linking the
// handlers. Every other table of the commands has its size and is checked
// against its words and order where it is defined (AVAILABLE_COMMANDS,
// the mutator's argument classes), so a command added here and not there,
// or a row left out there, does not compile. std::to_array takes exactly
// the rows written.
inline constexpr auto COMMAND_USAGE = std::to_array<command_usage>({
    {"init", 2},
    {"open", 2},
    {"save", 0},
    {"clear", 0},
    {"add", 2},
    {"delete", 1},
    {"update", 2},
    {"check", 2},
    {"list", 0},
    {"quit", 0},
    {"help", 1},
});

// The argument count of the command `name`, or -1 for a word that is not a
// command; for words known only at run time.
constexpr int find_arguments(std::string_view name) {
  for (const command_usage &usage : COMMAND_USAGE) {
    if (usage.name == name) {
      return usage.arguments;
    }
  }
  return -1;
}

// The argument count of the command `name`; a word that is not a command
// does not compile.
consteval int arguments_of(std::string_view name) {
  const int arguments = find_arguments(name);
  if (arguments < 0) {
    throw "not a command word";
  }
  return arguments;
}

// Lookup order and the order of `help`'s listing.
extern const std::array<command_entry, COMMAND_USAGE.size()> AVAILABLE_COMMANDS;

// The prompt number after `prompt`: one more, and INT_MIN after INT_MAX (the
// sum taken unsigned and converted back), so that no count of lines
// overflows.
int zev_next_prompt(int prompt);

// Runs one session over standard input until a successful `quit` or the end of
// input; a store still held at the end is released unsaved.
void zev_interactive_session();

// Room for the shown form of any word of a command line: each of its bytes
// as a four-character escape at most, and a NUL.
using zev_shown_word = std::array<char, std::tuple_size_v<zev_byte_escape> * ZEV_LINE_MAX + 1>;

// The form in which a command word that is not in the table is printed, in
// its error line and its result line: the word up to its first byte outside
// printable ASCII or a blank; then "********" when anything but control
// characters (zev_is_control) follows, since a tab or a no-break space joins
// the arguments, a password among them, to the word; else each of those
// control characters as "\xHH" (the carriage return of a script's line
// ends). A word of printable ASCII alone is shown as it is. Of a longer word
// than a command line holds, only the first ZEV_LINE_MAX bytes are looked
// at. Returns `word` itself or the text written into `shown`.
const char *zev_show_unknown_word(const char *word, zev_shown_word &shown);

// Looks `command` up, echoes it (passwords masked; every argument of a
// command that takes a password, when their count is wrong), runs its handler
// and prints the result line; a word that is no command is reported, in the
// form zev_show_unknown_word gives, with status 4. `argv` may be null when
// `argc` is 0. Returns the status.
int zev_handle_command(zev_data **store, const char *command, char **argv, int argc);

#include "commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "output.h"
#include "utils.h"

// std::to_array takes exactly the rows written, so a row added or dropped
// here and not in COMMAND_USAGE fails to compile (the header declares the
// table with COMMAND_USAGE's size) instead of leaving a null row.
constexpr auto AVAILABLE_COMMANDS = std::to_array<command_entry>({
    {"init", init_command,
     "init <file> <admin-pass> : initialize ZEV data (without saving to file)", 2},
    {"open", open_command, "open <file> <admin-pass>: open ZEV file supplying admin password.", 2},
    {"save", save_command, "save : save ZEV data to file.", 0},
    {"clear", clear_command, "clear: clear all ZEV data in memory (all changes lost)", 0},
    {"add", add_command, "add <user> <pass> : add user/password pair", 2},
    {"delete", delete_command, "delete <user> : delete user", 0},
    {"update", update_command, "update <user> <pass> : update password for user", 2},
    {"check", check_command, "check <user> <pass> : check that password is correct for user", 2},
    {"list", list_command, "list ZEV entries", 0},
    {"quit", quit_command, "quit : quits the program", 0},
    {"help", help_command, "help [<cmd>]: displays this message or help for specific command", 0},
});

namespace {

consteval bool words_follow_usage() {
  for (size_t i = 0; i < AVAILABLE_COMMANDS.size(); ++i) {
    if (AVAILABLE_COMMANDS[i].name != COMMAND_USAGE[i].name) {
      return false;
    }
  }
  return true;
}
static_assert(words_follow_usage(), "AVAILABLE_COMMANDS and COMMAND_USAGE name the words alike");

// What a password, or a word that may hold one, is shown as.
constexpr std::string_view PASSWORD_MASK = ZEV_PASSWORD_MASK;

// Values of `state` for assert_state_and_args.
constexpr int STORE_FORBIDDEN = 0;
constexpr int STORE_REQUIRED = 1;

const command_entry *find_command(const char *name) {
  for (const command_entry &entry : AVAILABLE_COMMANDS) {
    if (strcmp(entry.name, name) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// The shared precondition of the store commands: the store state first, then
// the exact argument count. Prints at most one message.
int assert_state_and_args(zev_data **store, int state, int expected, int got) {
  if (state == STORE_REQUIRED && *store == nullptr) {
    zev_error("No ZEV data in memory! Use 'init' or 'open' first!");
    return ZEV_NO_STORE;
  }
  if (state == STORE_FORBIDDEN && *store != nullptr) {
    zev_error("ZEV data not saved! Use 'clear' or 'save' first!");
    return ZEV_STORE_HELD;
  }
  if (got != expected) {
    zev_error("Expected %d arguments, got %d!", expected, got);
    return ZEV_BAD_USAGE;
  }
  return 0;
}

// Echoes the command, its password argument masked. With a wrong count the
// password may stand anywhere (a word left out, or joined to the one before by
// a tab), so a command that takes a password then has every argument masked.
void echo_command(const command_entry &entry, const char *command, char **argv, int argc) {
  const bool mask_all = entry.password_arg != 0 && argc != find_arguments(entry.name);
  printf(">> Command: '%s' [", command);
  for (int i = 0; i < argc; i++) {
    printf(" '%s'", mask_all || i + 1 == entry.password_arg ? PASSWORD_MASK.data() : argv[i]);
  }
  printf(" ]\n");
}

int list_iterator(const char *user, const uint8_t *salt, const uint8_t *hash, void *context) {
  ++*static_cast<int *>(context);
  zev_print_entry(stdout, user, salt, hash);
  return 0;
}

bool is_control_char(char c) {
  return zev_is_control(static_cast<uint8_t>(c));
}

// Whether an unknown word shows `c` as it is: printable ASCII but the blank,
// which never stands inside a word; a blank of any other kind (a tab, a
// no-break space in UTF-8) may join the arguments to the word.
bool is_shown_in_word(char c) {
  const auto byte = static_cast<uint8_t>(c);
  return zev_is_printable_ascii(byte) && byte != ' ';
}

void print_result(const char *command, int status) {
  if (status == 0) {
    printf("<< '%s' -- success.\n", command);
  } else {
    printf("<< '%s' -- failure (error code %d) !\n", command, status);
  }
}

constexpr int MAX_LINE = ZEV_LINE_MAX;

enum class LineRead : uint8_t { line, too_long, end };

void discard_through_line_feed() {
  int c = getchar();
  while (c != EOF && c != '\n') {
    c = getchar();
  }
}

// Reads one command line of at most MAX_LINE characters into `line`, its line
// feed kept. A line that goes on past MAX_LINE characters is read and dropped
// through its line feed, so that no piece of it runs as a command of its own
// (a password cut short, its tail run as a command). A read error counts as
// the end of the input.
LineRead read_command_line(std::array<char, MAX_LINE + 1> &line) {
  // fgets puts its terminator right after the last character read, so a
  // terminator in the last slot means that MAX_LINE characters came, even
  // when a NUL among them hides the length from strlen.
  line.back() = 'x';
  if (fgets(line.data(), static_cast<int>(line.size()), stdin) == nullptr) {
    return LineRead::end;
  }
  if (line.back() != '\0' || line[MAX_LINE - 1] == '\n') {
    return LineRead::line;
  }
  const int next = getchar();
  if (next == '\n') {
    ungetc(next, stdin); // read by the next call as an empty line
    return LineRead::line;
  }
  if (next == EOF) {
    return LineRead::line;
  }
  discard_through_line_feed();
  return LineRead::too_long;
}

} // namespace

int init_command(zev_data **store, int argc, char **argv) {
  if (int status = assert_state_and_args(store, STORE_FORBIDDEN, arguments_of("init"), argc);
      status != 0) {
    return status;
  }
  return zev_init(argv[0], argv[1], store);
}

int open_command(zev_data **store, int argc, char **argv) {
  if (int status = assert_state_and_args(store, STORE_FORBIDDEN, arguments_of("open"), argc);
      status != 0) {
    return status;
  }
  return zev_open(argv[0], argv[1], store);
}

int save_command(zev_data **store, int argc, char ** /*argv*/) {
  if (int status = assert_state_and_args(store, STORE_REQUIRED, arguments_of("save"), argc);
      status != 0) {
    return status;
  }
  // A failed save keeps the store, so that the user can mend the cause and
  // save again instead of losing every change.
  const int status = zev_save(*store);
  if (status == 0) {
    zev_free(*store);
    *store = nullptr;
  }
  return status;
}

int clear_command(zev_data **store, int argc, char ** /*argv*/) {
  if (int status = assert_state_and_args(store, STORE_REQUIRED, arguments_of("clear"), argc);
      status != 0) {
    return status;
  }
  zev_free(*store);
  *store = nullptr;
  return 0;
}

int add_command(zev_data **store, int argc, char **argv) {
  if (int status = assert_state_and_args(store, STORE_REQUIRED, arguments_of("add"), argc);
      status != 0) {
    return status;
  }
  return zev_add(*store, argv[0], argv[1]);
}

int delete_command(zev_data **store, int argc, char **argv) {
  if (int status = assert_state_and_args(store, STORE_REQUIRED, arguments_of("delete"), argc);
      status != 0) {
    return status;
  }
  return zev_delete(*store, argv[0]);
}

int update_command(zev_data **store, int argc, char **argv) {
  if (int status = assert_state_and_args(store, STORE_REQUIRED, arguments_of("update"), argc);
      status != 0) {
    return status;
  }
  return zev_update(*store, argv[0], argv[1]);
}

int check_command(zev_data **store, int argc, char **argv) {
  if (int status = assert_state_and_args(store, STORE_REQUIRED, arguments_of("check"), argc);
      status != 0) {
    return status;
  }
  return zev_match(*store, argv[0], argv[1]);
}

int list_command(zev_data **store, int argc, char ** /*argv*/) {
  if (int status = assert_state_and_args(store, STORE_REQUIRED, arguments_of("list"), argc);
      status != 0) {
    return status;
  }
  printf("In memory-contents for '%s'\n", (*store)->file);
  int count = 0;
  const int status = zev_iterate(*store, list_iterator, &count);
  if (status == 0) {
    printf("%d users\n", count);
  }
  return status;
}

int quit_command(zev_data **store, int argc, char ** /*argv*/) {
  return assert_state_and_args(store, STORE_FORBIDDEN, arguments_of("quit"), argc);
}

int help_command(zev_data ** /*store*/, int argc, char **argv) {
  if (argc == 0) {
    printf("Available commands:\n");
    for (const command_entry &entry : AVAILABLE_COMMANDS) {
      printf("  %s\n", entry.help_text);
    }
    return 0;
  }
  if (argc == 1) {
    const command_entry *entry = find_command(argv[0]);
    if (entry == nullptr) {
      zev_error("Unknown command '%s'. Type 'help' for a list of commands.", argv[0]);
      return ZEV_BAD_USAGE;
    }
    printf("  %s\n", entry->help_text);
    return 0;
  }
  zev_error("Type 'help' or 'help <command>'.");
  return ZEV_BAD_USAGE;
}

const char *zev_show_unknown_word(const char *word, zev_shown_word &shown) {
  const std::string_view text(word, strnlen(word, ZEV_LINE_MAX));
  const auto hidden = std::find_if_not(text.begin(), text.end(), is_shown_in_word);
  if (hidden == text.end()) {
    return word;
  }
  char *out = std::copy(text.begin(), hidden, shown.begin());
  if (!std::all_of(hidden, text.end(), is_control_char)) {
    out = std::copy(PASSWORD_MASK.begin(), PASSWORD_MASK.end(), out);
  } else {
    for (auto c = hidden; c != text.end(); ++c) {
      const zev_byte_escape escape = zev_escape_byte(static_cast<uint8_t>(*c));
      out = std::copy(escape.begin(), escape.end(), out);
    }
  }
  *out = '\0';
  return shown.data();
}

int zev_handle_command(zev_data **store, const char *command, char **argv, int argc) {
  const command_entry *entry = find_command(command);
  if (entry == nullptr) {
    zev_shown_word shown;
    const char *word = zev_show_unknown_word(command, shown);
    zev_error("Unrecognized command: '%s'!", word);
    print_result(word, ZEV_BAD_USAGE);
    return ZEV_BAD_USAGE;
  }
  echo_command(*entry, command, argv, argc);
  const int status = entry->handler(store, argc, argv);
  print_result(command, status);
  return status;
}

int zev_next_prompt(int prompt) {
  return static_cast<int>(static_cast<unsigned>(prompt) + 1u);
}

void zev_interactive_session() {
  std::array<char, MAX_LINE + 1> line;
  // The command word and at most two arguments; the rest of a line is dropped.
  constexpr int MAX_FIELDS = 3;
  char *fields[MAX_FIELDS];
  zev_data *zev = nullptr;
  int prompt = 1;
  for (;;) {
    printf("ZEV command (e.g. 'help') [%d]: ", prompt);
    const LineRead read = read_command_line(line);
    if (read == LineRead::end) {
      printf("Unexpected end of input\n");
      if (zev != nullptr) {
        zev_free(zev);
      }
      return;
    }
    prompt = zev_next_prompt(prompt);
    if (read == LineRead::too_long) {
      zev_error("Command line too long (more than %d characters)!", MAX_LINE);
      print_result("", ZEV_BAD_USAGE);
      continue;
    }
    const int n = zev_split_line(line.data(), ' ', fields, MAX_FIELDS);
    const char *command = n >= 1 ? fields[0] : "";
    char **argv = n >= 1 ? fields + 1 : nullptr;
    const int argc = n >= 1 ? n - 1 : 0;
    const int status = zev_handle_command(&zev, command, argv, argc);
    if (status == 0 && strcmp(command, "quit") == 0) {
      return;
    }
  }
}

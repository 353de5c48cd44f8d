// zev: one command session over the real standard input.
#include <csignal>
#include <cstdio>
#include <string_view>

#include "commands.h"

namespace {

constexpr char USAGE[] =
    "usage: zev [--help | --version]\n"
    "Runs one command session over standard input: one command a line,\n"
    "answered on standard output. Type 'help' in the session for the commands.\n";

// What the program does with its arguments: run the session, or end at once
// with the status.
int answer_arguments(int argc, char **argv, bool *run_session) {
  *run_session = argc == 1;
  if (argc == 1) {
    return 0;
  }
  const std::string_view argument = argv[1];
  if (argc == 2 && argument == "--help") {
    fputs(USAGE, stdout);
    return 0;
  }
  if (argc == 2 && argument == "--version") {
    printf("zev %s\n", ZEV_VERSION);
    return 0;
  }
  fputs(USAGE, stderr);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  bool run_session = false;
  const int status = answer_arguments(argc, argv, &run_session);
  if (!run_session) {
    return status;
  }
  // Beyond the file-size limit a write fails with EFBIG, and the save that
  // made it fails cleanly, instead of the signal ending the session.
  signal(SIGXFSZ, SIG_IGN);
  zev_interactive_session();
  return 0;
}

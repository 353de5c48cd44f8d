// Test support: runs the real `zev` program over a script and captures what it
// writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

struct SessionResult {
  std::string out; // standard output
  std::string err; // standard error
  int exit_code = -1;
};

// Runs `zev` with `script` as its whole standard input and `cwd` as its working
// directory. `in_child`, when given, runs in the child just before `zev` is
// started (to set a resource limit, say). A session that has not ended after
// a minute is killed, so a hang fails its case (exit_code stays -1).
SessionResult run_zev(std::string_view script, const std::filesystem::path &cwd,
                      void (*in_child)() = nullptr);

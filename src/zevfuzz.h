// The fuzz entry: each input becomes the whole standard input of one session,
// run in a private working directory of its own.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Anchors libFuzzer's artifact paths to the directory the fuzzer started in,
// since the sessions run elsewhere. Changes nothing about how inputs are made.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// Makes standard input yield exactly the `size` bytes at `data`, then end of
// file. Crashes the process when the temporary file cannot be set up, leaving
// no file behind.
void setStdInput(const uint8_t *data, size_t size);

// Reports `msg` and the current system error, then traps.
[[noreturn]] void crash(const char *msg);

// While alive, the process works in the input's private directory: the
// store-file fixtures and nothing else, whatever earlier inputs wrote. On
// destruction everything the input wrote is removed and the caller's working
// directory is restored. `data` is the input, read only to tell how far above
// its own directory its names can reach.
class InputDirectory {
public:
  InputDirectory(const uint8_t *data, size_t size);
  ~InputDirectory();
  InputDirectory(const InputDirectory &) = delete;
  InputDirectory &operator=(const InputDirectory &) = delete;

private:
  int climb_; // levels above the directory that the input's names may reach
};

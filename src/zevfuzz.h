// The fuzz entry: each input becomes the whole standard input of one session,
// whose store-file names all resolve beneath the workspace's root.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Makes the workspace before the first input, so that making it never counts
// as an input's work, and AFL++'s fork server hands one workspace to every
// child it starts. Changes no argument.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

// Makes standard input yield exactly the `size` bytes at `data`, then end of
// file. Crashes the process when the temporary file cannot be set up, leaving
// no file behind.
void setStdInput(const uint8_t *data, size_t size);

// Reports `msg` and the current system error, then traps.
[[noreturn]] void crash(const char *msg);

// The fuzz entry: each input becomes the whole standard input of one session.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Makes standard input yield exactly the `size` bytes at `data`, then end of
// file. Crashes the process when the temporary file cannot be set up.
void setStdInput(const uint8_t *data, size_t size);

// Reports `msg` and the current system error, then traps.
[[noreturn]] void crash(const char *msg);

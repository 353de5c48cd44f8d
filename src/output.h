// Output streams over descriptors that keep raw control bytes off a terminal:
// a name read from a store file may hold escape sequences, which a terminal
// would act on (retitle itself, move the cursor, answer with keystrokes)
// instead of showing them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

// Whether `byte` is a control character: below 0x20, or DEL.
constexpr bool zev_is_control(uint8_t byte) {
  return byte < 0x20 || byte == 0x7f;
}

// Whether a terminal is given `byte` as its escape instead: every control
// character but the line feed, which ends the lines.
constexpr bool zev_is_escaped_on_terminal(uint8_t byte) {
  return zev_is_control(byte) && byte != '\n';
}

// The four characters "\xHH" that stand for a byte that is not written raw,
// its value in two lower-case hexadecimal digits.
using zev_byte_escape = std::array<char, 4>;

constexpr zev_byte_escape zev_escape_byte(uint8_t byte) {
  constexpr char DIGITS[] = "0123456789abcdef";
  return {'\\', 'x', DIGITS[byte >> 4], DIGITS[byte & 0x0f]};
}

// A write-only stdio stream over `fd`. Where `fd` is a terminal (isatty,
// decided once, here), every byte below 0x20 but the line feed, and 0x7F, is
// written as "\xHH"; elsewhere byte for byte. Each write goes out whole or
// fails with errno set, and the stream's error flag is set, as stdio's own
// streams do; a broken pipe raises SIGPIPE as any write does. Buffered as
// stdio buffers a stream it opens: by lines on a terminal, in blocks
// otherwise (setvbuf may change that before the first write). fclose closes
// `fd` only when `owns_fd`, and reports a failed close; it also fails, with
// errno the first failure's, when any write to the stream failed before,
// since by then stdio has dropped what it could not write. Null with errno
// set when the stream cannot be made; `fd` is then left as it was.
FILE *zev_output_stream(int fd, bool owns_fd);

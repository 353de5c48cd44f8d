// Output streams over descriptors that keep every byte but printable ASCII
// and the line feed off a terminal: a name read from a store file may hold
// escape sequences, which a terminal would act on (retitle itself, move the
// cursor, answer with keystrokes) instead of showing them; C1 controls (CSI,
// OSC), raw or in UTF-8, act as ESC does, and bidirectional overrides and
// other invisible characters make a line show what it does not hold. No
// locale is consulted: a byte of 0x80 or above is shown by its value.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

// Whether `byte` is a control character: below 0x20, or DEL.
constexpr bool zev_is_control(uint8_t byte) {
  return byte < 0x20 || byte == 0x7f;
}

// Whether `byte` is printable ASCII: the blank to the tilde.
constexpr bool zev_is_printable_ascii(uint8_t byte) {
  return byte >= 0x20 && byte <= 0x7e;
}

// Whether a terminal is given `byte` as its escape instead: every byte but
// printable ASCII and the line feed, which ends the lines.
constexpr bool zev_is_escaped_on_terminal(uint8_t byte) {
  return !zev_is_printable_ascii(byte) && byte != '\n';
}

// The four characters "\xHH" that stand for a byte that is not written raw,
// its value in two lower-case hexadecimal digits.
using zev_byte_escape = std::array<char, 4>;

constexpr zev_byte_escape zev_escape_byte(uint8_t byte) {
  constexpr char DIGITS[] = "0123456789abcdef";
  return {'\\', 'x', DIGITS[byte >> 4], DIGITS[byte & 0x0f]};
}

// A write-only stdio stream over `fd`. Where `fd` is a terminal (isatty,
// decided once, here), every byte that zev_is_escaped_on_terminal names is
// written as "\xHH", each on its own, so that a sequence split between two
// writes shows as it does whole; elsewhere byte for byte. Each write goes
// out whole or fails with errno set, and the stream's error flag is set, as
// stdio's own streams do; a broken pipe raises SIGPIPE as any write does.
// Buffered as stdio buffers a stream it opens: by lines on a terminal, in
// blocks otherwise (setvbuf may change that before the first write).
// fclose closes `fd` only when `owns_fd`, and reports a failed close; it
// also fails, with errno the first failure's, when any write to the stream
// failed before, since by then stdio has dropped what it could not write.
// Null with errno set when the stream cannot be made; `fd` is then left as
// it was.
FILE *zev_output_stream(int fd, bool owns_fd);

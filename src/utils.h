// Line splitting, salted password hashing, salts, hexadecimal strings and the
// one error printer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "status.h"

inline constexpr int ZEV_SALT_SIZE = 4;
inline constexpr int ZEV_HASH_SIZE = 16;

// What every echo and message shows in place of a password, whatever its
// length.
inline constexpr char ZEV_PASSWORD_MASK[] = "********";

// Splits `line` in place at `separator` into at most `max` fields and returns
// how many were stored in `fields`. One final line feed is removed first; a
// separator becomes NUL; text after the max-th field's separator is dropped.
// Entries of `fields` from the result on are left as they were.
int zev_split_line(char *line, char separator, char **fields, int max);

// Writes into `hash` the 16-byte MD5 digest of the 4 salt bytes followed by the
// characters of `password`. Always returns 0.
int zev_hash_password(const uint8_t *salt, const char *password, uint8_t *hash);

// Fills `salt` with 4 bytes from /dev/urandom: ZEV_OK, or ZEV_NO_SALT when the device cannot
// be opened or yields fewer than 4 bytes (then `salt` may hold part of a read).
int zev_generate_salt(uint8_t *salt);

// Writes the n bytes as 2n lower-case hexadecimal digits, high digit first.
void zev_print_hex_string(FILE *stream, const uint8_t *bytes, int n);

// Decodes the leading run of lower-case hexadecimal digits of `text` into at
// most n bytes of `out`. Returns 1 when that run is 2n or 2n + 1 digits long
// (exactly n bytes decoded), 0 otherwise. Never writes past out[n - 1].
int zev_decode_hex_string(const char *text, uint8_t *out, int n);

// Prints "ZEV error! ", the formatted message and a line feed on standard output.
void zev_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

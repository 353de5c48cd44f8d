#include "utils.h"

#include <array>
#include <cstdarg>
#include <cstring>

#include "md5.h"

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The value of each byte as a lower-case hexadecimal digit, or -1. A table
// rather than comparisons: salts are random, and a decoder that branched on
// digit against letter would take a different path for every salt, which a
// coverage-guided fuzzer sees as an input that behaves differently each run.
constexpr std::array<int8_t, 256> HEX_VALUES = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 16; ++i) {
    values[static_cast<uint8_t>(HEX_DIGITS[i])] = static_cast<int8_t>(i);
  }
  return values;
}();

int hex_value(char c) {
  return HEX_VALUES[static_cast<uint8_t>(c)];
}

// Clears the stack below the caller's frame. The optimiser keeps message
// words of the last block in registers and spills them to frames of the
// digest's own, where no wipe of the digest's named locals reaches them; this
// frame lies over those dead frames. explicit_bzero is never removed as a
// dead store.
[[gnu::noinline]] void wipe_dead_frames() {
  std::array<uint8_t, 1024> area;
  explicit_bzero(area.data(), area.size());
}

} // namespace

int zev_split_line(char *line, char separator, char **fields, int max) {
  size_t length = strlen(line);
  if (length == 0) {
    return 0;
  }
  if (line[length - 1] == '\n') {
    line[--length] = '\0';
  }
  char *cursor = line;
  char *const end = line + length;
  int count = 0;
  while (cursor < end && count < max) {
    fields[count++] = cursor;
    auto *found = static_cast<char *>(memchr(cursor, separator, static_cast<size_t>(end - cursor)));
    if (found != nullptr) {
      *found = '\0';
      cursor = found + 1;
    } else {
      cursor = end;
    }
  }
  return count;
}

int zev_hash_password(const uint8_t *salt, const char *password, uint8_t *hash) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, salt, ZEV_SALT_SIZE);
  MD5Update(&ctx, reinterpret_cast<const uint8_t *>(password),
            static_cast<uint32_t>(strlen(password)));
  MD5Final(hash, &ctx);
  wipe_dead_frames();
  return 0;
}

int zev_generate_salt(uint8_t *salt) {
  FILE *random = fopen("/dev/urandom", "r");
  if (random == nullptr) { // no-input: random
    return ZEV_NO_SALT;
  }
  // A buffered stream would read 4 KiB from the device to hand out 4 bytes.
  setvbuf(random, nullptr, _IONBF, 0);
  const int status = fread(salt, ZEV_SALT_SIZE, 1, random) == 1 ? 0 : ZEV_NO_SALT;
  fclose(random);
  return status;
}

void zev_print_hex_string(FILE *stream, const uint8_t *bytes, int n) {
  // The same characters as "%02x" per byte, handed to the stream in chunks:
  // a save writes two fields per entry, and a million entries add up.
  char chunk[64];
  for (int i = 0; i < n;) {
    size_t used = 0;
    for (; i < n && used < sizeof chunk; i++) {
      chunk[used++] = HEX_DIGITS[bytes[i] >> 4];
      chunk[used++] = HEX_DIGITS[bytes[i] & 0x0f];
    }
    fwrite(chunk, 1, used, stream);
  }
}

int zev_decode_hex_string(const char *text, uint8_t *out, int n) {
  int count = 0;
  bool high = true;
  // Past n + 1 bytes the result can only be 0; stopping there keeps count
  // from overflowing on an endless run of digits.
  for (const char *p = text; *p != '\0' && count <= n; ++p) {
    const int value = hex_value(*p);
    if (value < 0) {
      break;
    }
    if (high) {
      if (count < n) {
        out[count] = static_cast<uint8_t>(value << 4);
      }
    } else {
      if (count < n) {
        out[count] = static_cast<uint8_t>(out[count] | value);
      }
      count++;
    }
    high = !high;
  }
  return count == n ? 1 : 0;
}

void zev_error(const char *format, ...) {
  fputs("ZEV error! ", stdout);
  va_list args;
  va_start(args, format);
  vfprintf(stdout, format, args);
  va_end(args);
  fputc('\n', stdout);
}

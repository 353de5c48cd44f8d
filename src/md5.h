// MD5 message digest, after the reference implementation of RFC 1321.
#pragma once

#include <array>
#include <cstdint>

// The digest context. Owned by its caller; plain data, no resources.
struct MD5_CTX {
  std::array<uint32_t, 4> state;  // chaining values A, B, C, D
  std::array<uint32_t, 2> count;  // bits processed, modulo 2^64, low word first
  std::array<uint8_t, 64> buffer; // input not yet processed (an incomplete block)
};

// Starts a digest: count becomes 0 and state the RFC's initial values.
void MD5Init(MD5_CTX *context);

// Feeds `length` bytes; any length, 0 included, any number of times.
void MD5Update(MD5_CTX *context, const uint8_t *input, uint32_t length);

// Writes the 16-byte digest, then wipes the whole context to zero. Another
// digest needs a new MD5Init.
void MD5Final(uint8_t digest[16], MD5_CTX *context);

// MD5 as RFC 1321 gives it: the same names, steps and constants, written once
// as tables and a step template instead of 64 copied macro lines.
#include "md5.h"

#include <bit>
#include <cstddef>
#include <utility>

namespace {

constexpr std::array<uint8_t, 64> PADDING = {0x80};

// T[i] = floor(2^32 * |sin(i + 1)|), RFC 1321 section 3.4.
constexpr std::array<uint32_t, 64> T = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Rotation amounts S11..S44: one row per round, one column per step mod 4.
constexpr std::array<std::array<int, 4>, 4> S = {{
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
}};

// The auxiliary functions of section 3.4. F and G are written in the
// equivalent forms with one operation fewer; the results are bit-identical.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
  return z ^ (x & (y ^ z));
}
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (z & (x ^ y));
}
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
  return y ^ (x | ~z);
}

// The message word that each step (0..63) takes: rounds 1 to 4 walk the
// block from word 0, 1, 5 and 0 in strides of 1, 5, 3 and 7.
constexpr std::array<size_t, 64> message_indices() {
  constexpr std::array<size_t, 4> start = {0, 1, 5, 0};
  constexpr std::array<size_t, 4> stride = {1, 5, 3, 7};
  std::array<size_t, 64> k{};
  for (size_t i = 0; i < k.size(); ++i) {
    k[i] = (start[i / 16] + stride[i / 16] * (i % 16)) % 16;
  }
  return k;
}
constexpr std::array<size_t, 64> K = message_indices();

// One step of the RFC, "a = b + ((a + f(b,c,d) + X[k] + T[i]) <<< s)". The
// registers rotate by one position per step: step 0 updates a, step 1 d,
// step 2 c, step 3 b, as in the RFC's [ABCD 0 7 1] [DABC 1 12 2] ...
template <int Step> inline void md5_step(std::array<uint32_t, 4> &v, const uint32_t *x) {
  constexpr size_t a = (4 - Step % 4) % 4;
  constexpr size_t b = (a + 1) % 4, c = (a + 2) % 4, d = (a + 3) % 4;
  constexpr int round = Step / 16;
  // Folded here, so that even an unoptimised build indexes by constants.
  constexpr size_t k = K[Step];
  constexpr int s = S[round][Step % 4];
  constexpr uint32_t t = T[Step];
  uint32_t f;
  if constexpr (round == 0) {
    f = F(v[b], v[c], v[d]);
  } else if constexpr (round == 1) {
    f = G(v[b], v[c], v[d]);
  } else if constexpr (round == 2) {
    f = H(v[b], v[c], v[d]);
  } else {
    f = I(v[b], v[c], v[d]);
  }
  // a + X[k] + T[i] is ready before f, which waits for the previous step. The
  // empty asm hides the sum from the optimiser, which would otherwise add the
  // constant T[i] after f: one more addition per step on that chain.
  uint32_t sum = v[a] + x[k] + t;
  asm("" : "+r"(sum));
  v[a] = v[b] + std::rotl(sum + f, s);
}

template <int... Steps>
inline void md5_rounds(std::array<uint32_t, 4> &v, const uint32_t *x,
                       std::integer_sequence<int, Steps...>) {
  (md5_step<Steps>(v, x), ...);
}

void MD5_memcpy(uint8_t *output, const uint8_t *input, size_t length) {
  for (size_t i = 0; i < length; i++) {
    output[i] = input[i];
  }
}

// Fills byte by byte. The empty asm that claims to read the memory keeps the
// stores alive: wiping a local that is about to die is otherwise a dead store,
// and the optimiser removes it.
void MD5_memset(void *output, uint8_t value, size_t length) {
  auto *bytes = static_cast<uint8_t *>(output);
  for (size_t i = 0; i < length; i++) {
    bytes[i] = value;
  }
  asm volatile("" : : "r"(bytes) : "memory");
}

// Little-endian word <-> byte conversions; clang turns each into one move.
void Encode(uint8_t *output, const uint32_t *input, size_t length) {
  for (size_t i = 0, j = 0; j < length; i++, j += 4) {
    output[j] = static_cast<uint8_t>(input[i]);
    output[j + 1] = static_cast<uint8_t>(input[i] >> 8);
    output[j + 2] = static_cast<uint8_t>(input[i] >> 16);
    output[j + 3] = static_cast<uint8_t>(input[i] >> 24);
  }
}

void Decode(uint32_t *output, const uint8_t *input, size_t length) {
  for (size_t i = 0, j = 0; j < length; i++, j += 4) {
    output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                (static_cast<uint32_t>(input[j + 2]) << 16) |
                (static_cast<uint32_t>(input[j + 3]) << 24);
  }
}

void MD5Transform(std::array<uint32_t, 4> &state, const uint8_t block[64]) {
  uint32_t x[16];
  Decode(x, block, 64);
  std::array<uint32_t, 4> v = state;
  md5_rounds(v, x, std::make_integer_sequence<int, 64>{});
  for (size_t i = 0; i < 4; i++) {
    state[i] += v[i];
  }
  // The block may hold password bytes.
  MD5_memset(x, 0, sizeof x);
}

} // namespace

void MD5Init(MD5_CTX *context) {
  context->count = {0, 0};
  context->state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
}

void MD5Update(MD5_CTX *context, const uint8_t *input, uint32_t length) {
  uint32_t index = (context->count[0] >> 3) & 0x3F;
  const uint32_t bits = length << 3;
  if ((context->count[0] += bits) < bits) { // no-input: dead
    context->count[1]++;
  }
  context->count[1] += length >> 29;

  const uint32_t partLen = 64 - index;
  uint32_t i = 0;
  if (length >= partLen) {
    MD5_memcpy(&context->buffer[index], input, partLen);
    MD5Transform(context->state, context->buffer.data());
    for (i = partLen; i + 63 < length; i += 64) {
      MD5Transform(context->state, &input[i]);
    }
    index = 0;
  }
  MD5_memcpy(&context->buffer[index], &input[i], length - i);
}

void MD5Final(uint8_t digest[16], MD5_CTX *context) {
  uint8_t bits[8];
  Encode(bits, context->count.data(), 8);

  const uint32_t index = (context->count[0] >> 3) & 0x3f;
  const uint32_t padLen = (index < 56) ? (56 - index) : (120 - index);
  MD5Update(context, PADDING.data(), padLen);
  MD5Update(context, bits, 8);

  Encode(digest, context->state.data(), 16);
  MD5_memset(context, 0, sizeof *context);
}

// Checks that hashing leaves no trace of the password on the stack, in the
// optimised code: MD5Transform wipes its word copy of the block and MD5Final
// the context, and a plain memset of a dying local would be removed as a
// dead store. The hashing runs on a stack of our own, so that once it returns
// every byte it left behind can be read back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <ucontext.h>

#include "md5.h"
#include "utils.h"

namespace {

// 16 characters, as long as a password may be and unlike anything else on a stack.
constexpr std::string_view SECRET = "Wq7.Zx9!Kp3,Lm5?";
constexpr std::array<uint8_t, ZEV_SALT_SIZE> SALT = {0x5e, 0xc7, 0x3e, 0x71};

// Where the functions that run on the probed stack leave their digest.
std::array<uint8_t, 16> g_digest;

// A zeroed stack that a function runs on through a context switch; after it
// returns, nothing else has run on it.
class ProbedStack {
public:
  static constexpr size_t SIZE = 256 * 1024;

  ProbedStack()
      : memory_(static_cast<uint8_t *>(
            mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
  ~ProbedStack() {
    if (memory_ != MAP_FAILED) {
      munmap(memory_, SIZE);
    }
  }
  ProbedStack(const ProbedStack &) = delete;
  ProbedStack &operator=(const ProbedStack &) = delete;

  bool ok() const { return memory_ != MAP_FAILED; }

  void run(void (*function)()) {
    ucontext_t caller{};
    ucontext_t callee{};
    ASSERT_EQ(getcontext(&callee), 0);
    callee.uc_stack.ss_sp = memory_;
    callee.uc_stack.ss_size = SIZE;
    callee.uc_link = &caller;
    makecontext(&callee, function, 0);
    ASSERT_EQ(swapcontext(&caller, &callee), 0);
  }

  bool contains(std::string_view bytes) const {
    return memmem(memory_, SIZE, bytes.data(), bytes.size()) != nullptr;
  }

  // Any four consecutive bytes of the secret: MD5 handles the block as 32-bit
  // words, so a copy that survives may be a single word.
  bool holds_a_word_of_the_secret() const {
    for (size_t i = 0; i + 4 <= SECRET.size(); i++) {
      if (contains(SECRET.substr(i, 4))) {
        return true;
      }
    }
    return false;
  }

private:
  uint8_t *memory_;
};

std::array<uint8_t, 16> reference_md5(std::string_view message) {
  std::array<uint8_t, 16> digest{};
  unsigned int length = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

void hash_the_secret() {
  zev_hash_password(SALT.data(), SECRET.data(), g_digest.data());
}

// Several whole blocks of secret, most of them transformed straight from the input.
std::string long_message() {
  std::string message;
  for (int i = 0; i < 12; i++) {
    message += SECRET;
  }
  return message;
}

void md5_of_a_long_message() {
  static const std::string message = long_message();
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t *>(message.data()),
            static_cast<uint32_t>(message.size()));
  MD5Final(g_digest.data(), &context);
}

// A block of filler, which MD5Update copies to the context's buffer, then a
// whole block of secret, which it transforms straight from the input: the
// only copy of the secret as words is MD5Transform's own.
void transform_one_block_of_secret() {
  static const std::string block = std::string(64, '-') + long_message().substr(0, 64);
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t *>(block.data()),
            static_cast<uint32_t>(block.size()));
  asm volatile("" : : "r"(&context) : "memory");
}

// A short secret waits in the context's buffer until MD5Final pads it.
void md5_of_the_secret_alone() {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t *>(SECRET.data()),
            static_cast<uint32_t>(SECRET.size()));
  MD5Final(g_digest.data(), &context);
}

// The control: a dying local wiped with a plain memset. The empty asm makes
// the copy necessary, but nothing reads the local after the memset, so the
// optimiser drops it.
void plain_memset_of_a_dying_local() {
  std::array<char, 16> local;
  std::memcpy(local.data(), SECRET.data(), local.size());
  asm volatile("" : : "r"(local.data()) : "memory");
  std::memset(local.data(), 0, local.size());
}

TEST(Wipe, ProbeSeesWhatAPlainMemsetLeavesOnTheDeadStack) {
  ProbedStack stack;
  ASSERT_TRUE(stack.ok());
  ASSERT_FALSE(stack.contains(SECRET));
  stack.run(plain_memset_of_a_dying_local);
  EXPECT_TRUE(stack.contains(SECRET))
      << "the probe cannot see a dead stack here, so the other tests prove nothing";
}

// The digest's named copies of the message (the transform's words, the
// context's buffer) hold it in order; a whole copy of the secret on the dead
// stack means one of those wipes was dropped. Single words that the optimiser
// spilled are scattered and are left to zev_hash_password (below).
TEST(Wipe, TransformClearsItsWordsOfTheBlock) {
  ProbedStack stack;
  ASSERT_TRUE(stack.ok());
  stack.run(transform_one_block_of_secret);
  EXPECT_FALSE(stack.contains(SECRET));
}

TEST(Wipe, FinalClearsTheContextAndThePaddedBlock) {
  ProbedStack stack;
  ASSERT_TRUE(stack.ok());
  stack.run(md5_of_the_secret_alone);
  EXPECT_EQ(g_digest, reference_md5(SECRET));
  EXPECT_FALSE(stack.contains(SECRET));
}

TEST(Wipe, HashingAPasswordLeavesNoTraceOfIt) {
  ProbedStack stack;
  ASSERT_TRUE(stack.ok());
  stack.run(hash_the_secret);
  std::string salted(SALT.begin(), SALT.end());
  salted += SECRET;
  EXPECT_EQ(g_digest, reference_md5(salted));
  EXPECT_FALSE(stack.holds_a_word_of_the_secret());
}

TEST(Wipe, HashingWholeBlocksLeavesNoTraceOfThem) {
  ProbedStack stack;
  ASSERT_TRUE(stack.ok());
  stack.run(md5_of_a_long_message);
  EXPECT_EQ(g_digest, reference_md5(long_message()));
  EXPECT_FALSE(stack.holds_a_word_of_the_secret());
}

} // namespace

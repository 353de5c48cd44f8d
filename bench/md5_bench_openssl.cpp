// MD5() is deprecated in OpenSSL 3; it is timed here as the fastest one-shot
// OpenSSL has, next to EVP_Digest.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "md5_bench_openssl.h"

#include <openssl/md5.h>

void openssl_md5_bench(benchmark::State &state, const std::vector<uint8_t> &message) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    const uint8_t *data = message.data();
    benchmark::DoNotOptimize(data);
    MD5(data, message.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

// The benchmark loop around OpenSSL's MD5(), kept in a unit of its own because
// OpenSSL's md5.h and this project's md5.h both declare MD5_CTX.
#pragma once

#include <benchmark/benchmark.h>
#include <cstdint>
#include <vector>

// Times MD5() of `message` once per iteration and counts its bytes.
void openssl_md5_bench(benchmark::State &state, const std::vector<uint8_t> &message);

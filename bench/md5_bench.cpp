// The digest and the salt against what they are measured by:
//
//   md5/20B/ours          MD5Init, MD5Update, MD5Final of a 20-byte message:
//                         4 salt bytes and a 16-character password, what
//                         zev_hash_password digests for such a password.
//   md5/20B/evp_digest    OpenSSL's one-shot EVP_Digest with EVP_md5() on the
//                         same bytes: the digest call OpenSSL 3 documents.
//   md5/20B/openssl_md5   OpenSSL's MD5(), the low-level one-shot that
//                         OpenSSL 3 deprecates; shown, not judged. Its loop
//                         is in md5_bench_openssl.cpp: OpenSSL's md5.h takes
//                         the name MD5_CTX that md5.h declares.
//   md5/20B/zev_hash      zev_hash_password with the same salt and password
//                         (adds strlen and the clearing of the dead frames).
//   md5/1MiB/ours         one digest of 1 MiB through MD5Update.
//   md5/1MiB/evp_digest   EVP_Digest of the same 1 MiB.
//   salt/zev_generate     zev_generate_salt.
//   salt/floor            open("/dev/urandom", O_RDONLY), read 4 bytes, close:
//                         the system calls a salt needs, without stdio.
//
// The rows run as many short repetitions, shuffled among each other so that a
// change of the machine's speed falls on all of them alike; the ratios after
// the table are formed from the medians of the repetitions of this one run:
//
//   20 B:  ours / evp_digest time        goal <= 1.0
//   1 MiB: ours / evp_digest throughput  goal >= 0.90
//   salt:  zev_generate / floor time     goal <= 1.25
//
// Defaults: --benchmark_repetitions=30 --benchmark_min_time=0.05
// --benchmark_enable_random_interleaving=true
// --benchmark_display_aggregates_only=true; flags given on the command line
// come later and win.

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <openssl/evp.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "md5.h"
#include "md5_bench_openssl.h"
#include "utils.h"

namespace {

constexpr uint8_t SALT[ZEV_SALT_SIZE] = {0x00, 0x9f, 0x31, 0xe2};
constexpr char PASSWORD[] = "correcthorsebatt"; // 16 characters

// The 4 salt bytes followed by the 16 password characters.
std::vector<uint8_t> salted_password() {
  std::vector<uint8_t> message(SALT, SALT + ZEV_SALT_SIZE);
  message.insert(message.end(), PASSWORD, PASSWORD + sizeof PASSWORD - 1);
  return message;
}

// 1 MiB of bytes that are not all alike.
std::vector<uint8_t> mebibyte() {
  std::vector<uint8_t> message(size_t{1} << 20);
  uint32_t value = 0x12345678;
  for (uint8_t &byte : message) {
    value = value * 1664525 + 1013904223;
    byte = static_cast<uint8_t>(value >> 24);
  }
  return message;
}

void ours(benchmark::State &state, const std::vector<uint8_t> &message) {
  uint8_t digest[16];
  for (auto _ : state) {
    const uint8_t *data = message.data();
    benchmark::DoNotOptimize(data);
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data, static_cast<uint32_t>(message.size()));
    MD5Final(digest, &context);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void evp_digest(benchmark::State &state, const std::vector<uint8_t> &message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    const uint8_t *data = message.data();
    benchmark::DoNotOptimize(data);
    if (EVP_Digest(data, message.size(), digest, &length, EVP_md5(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}

void zev_hash(benchmark::State &state) {
  uint8_t hash[ZEV_HASH_SIZE];
  for (auto _ : state) {
    const char *password = PASSWORD;
    benchmark::DoNotOptimize(password);
    zev_hash_password(SALT, password, hash);
    benchmark::DoNotOptimize(hash);
    benchmark::ClobberMemory();
  }
}

void zev_generate(benchmark::State &state) {
  uint8_t salt[ZEV_SALT_SIZE];
  for (auto _ : state) {
    if (zev_generate_salt(salt) != 0) {
      state.SkipWithError("zev_generate_salt failed");
      break;
    }
    benchmark::DoNotOptimize(salt);
  }
}

void salt_floor(benchmark::State &state) {
  uint8_t salt[ZEV_SALT_SIZE];
  for (auto _ : state) {
    const int fd = open("/dev/urandom", O_RDONLY);
    if (fd < 0) {
      state.SkipWithError("open /dev/urandom failed");
      break;
    }
    const ssize_t got = read(fd, salt, sizeof salt);
    close(fd);
    if (got != static_cast<ssize_t>(sizeof salt)) {
      state.SkipWithError("short read from /dev/urandom");
      break;
    }
    benchmark::DoNotOptimize(salt);
  }
}

// Keeps, per row, the median real time in seconds (or the one run's time when
// there is a single repetition) and the median bytes per second, and passes
// everything on to the console.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  using ConsoleReporter::ConsoleReporter;

  struct Median {
    double seconds = 0;
    double bytes_per_second = 0;
  };

  void ReportRuns(const std::vector<Run> &reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run &run : reports) {
      if (run.error_occurred) {
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) {
        continue;
      }
      Median &row = medians_[run.run_name.function_name];
      row.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (const auto found = run.counters.find("bytes_per_second"); found != run.counters.end()) {
        row.bytes_per_second = found->second.value;
      }
    }
  }

  const Median *find(const std::string &name) const {
    const auto found = medians_.find(name);
    return found == medians_.end() ? nullptr : &found->second;
  }

private:
  std::map<std::string, Median> medians_;
};

// Prints "label: ratio (goal ...): met" or "not met", or why there is no ratio.
void print_ratio(const char *label, double ratio, bool lower_is_better, double goal) {
  const bool met = lower_is_better ? ratio <= goal : ratio >= goal;
  std::printf("%s: %.3f (goal %s %.2f): %s\n", label, ratio, lower_is_better ? "<=" : ">=", goal,
              met ? "met" : "NOT met");
}

void print_ratios(const MedianReporter &reporter) {
  const auto *ours_20 = reporter.find("md5/20B/ours");
  const auto *evp_20 = reporter.find("md5/20B/evp_digest");
  const auto *md5_20 = reporter.find("md5/20B/openssl_md5");
  const auto *ours_1m = reporter.find("md5/1MiB/ours");
  const auto *evp_1m = reporter.find("md5/1MiB/evp_digest");
  const auto *salt = reporter.find("salt/zev_generate");
  const auto *floor = reporter.find("salt/floor");

  std::printf("\nRatios of the medians of this run:\n");
  if (ours_20 != nullptr && evp_20 != nullptr) {
    print_ratio("20 B ours/EVP_Digest time", ours_20->seconds / evp_20->seconds, true, 1.0);
  }
  if (ours_20 != nullptr && md5_20 != nullptr) {
    std::printf("20 B ours/MD5() time (deprecated one-shot, not judged): %.3f\n",
                ours_20->seconds / md5_20->seconds);
  }
  if (ours_1m != nullptr && evp_1m != nullptr && evp_1m->bytes_per_second > 0) {
    std::printf("1 MiB throughput: ours %.1f MB/s, EVP_Digest %.1f MB/s\n",
                ours_1m->bytes_per_second / 1e6, evp_1m->bytes_per_second / 1e6);
    print_ratio("1 MiB ours/EVP_Digest throughput",
                ours_1m->bytes_per_second / evp_1m->bytes_per_second, false, 0.90);
  }
  if (salt != nullptr && floor != nullptr) {
    print_ratio("salt zev_generate_salt/floor time", salt->seconds / floor->seconds, true, 1.25);
  }
}

} // namespace

int main(int argc, char **argv) {
  static const std::vector<uint8_t> short_message = salted_password();
  static const std::vector<uint8_t> long_message = mebibyte();

  benchmark::RegisterBenchmark("md5/20B/ours", ours, short_message);
  benchmark::RegisterBenchmark("md5/20B/evp_digest", evp_digest, short_message);
  benchmark::RegisterBenchmark("md5/20B/openssl_md5", openssl_md5_bench, short_message);
  benchmark::RegisterBenchmark("md5/20B/zev_hash", zev_hash);
  benchmark::RegisterBenchmark("md5/1MiB/ours", ours, long_message)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("md5/1MiB/evp_digest", evp_digest, long_message)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("salt/zev_generate", zev_generate);
  benchmark::RegisterBenchmark("salt/floor", salt_floor);

  // Defaults first, so that the caller's flags, parsed later, override them.
  std::vector<std::string> arguments = {
      argv[0], "--benchmark_repetitions=30", "--benchmark_min_time=0.05",
      "--benchmark_enable_random_interleaving=true", "--benchmark_display_aggregates_only=true"};
  for (int i = 1; i < argc; i++) {
    arguments.emplace_back(argv[i]);
  }
  std::vector<char *> pointers;
  for (std::string &argument : arguments) {
    pointers.push_back(argument.data());
  }
  int count = static_cast<int>(pointers.size());
  pointers.push_back(nullptr);
  benchmark::Initialize(&count, pointers.data());
  if (benchmark::ReportUnrecognizedArguments(count, pointers.data())) {
    return 1;
  }

  // A reporter of one's own does not take --benchmark_color: colour on a terminal only.
  MedianReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                     : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratios(reporter);
  return 0;
}

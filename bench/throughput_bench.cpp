// Throughput of the fuzz entry against the work that it cannot avoid.
//
// Per input the entry must create a temporary file exclusively, write the
// input, close it, reopen standard input on it and unlink it; the session
// then reads it to its end. Timed, each sample going over every seed of the
// corpus:
//
//   entry     LLVMFuzzerTestOneInput as shipped: the workspace's root put
//             back as made, the input's file, the session.
//   bare      the entry without the root put back: setStdInput and the
//             session, the seeds' saves piling up in the root.
//   session   the same sessions reading an in-memory stream assigned to
//             stdin: what the session itself costs. Its saves land in the
//             same root, which is not put back between them.
//   floor     the input's file alone, as the entry makes it, in the
//             workspace's directory: mkstemp, write, close, freopen of
//             stdin, unlink, and the reads of stdin to its end.
//   restore   Workspace::restore alone, over a root that no input changed.
//
// and then entry / (session + floor): how much the harness adds to what no
// harness could avoid (goal: at most 1.05).
//
// This machine's speed drifts by tens of percent within seconds, so the rows
// are not timed one after another: every round takes one short sample of each
// row, in an order that rotates from round to round, and each ratio is formed
// within a round before the median over the rounds is taken.
//
// Standard output and standard error go to /dev/null while the sessions run,
// so their output costs what it costs under libFuzzer's -close_fd_mask=3; the
// report is written on a copy of the original standard output.
//
// Usage: throughput_bench CORPUS_DIR [--rounds=N] [--sample-ms=MS]

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "commands.h"
#include "workspace.h"
#include "zevfuzz.h"

namespace {

constexpr double GOAL = 1.05;

using Clock = std::chrono::steady_clock;

// The report goes to a copy of the original fd 1, made first thing in main,
// so that it still reaches the terminal once fd 1 is /dev/null.
constexpr int REPORT_FD = 100;

[[gnu::format(printf, 1, 2)]] void report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vdprintf(REPORT_FD, format, args);
  va_end(args);
}

[[noreturn]] void fail(const std::string &what) {
  dprintf(REPORT_FD, "throughput_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<std::string> load_seeds(const std::filesystem::path &directory) {
  std::vector<std::filesystem::path> files;
  for (const auto &item : std::filesystem::directory_iterator(directory)) {
    if (item.is_regular_file()) {
      files.push_back(item.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> loaded;
  for (const auto &file : files) {
    std::ifstream in(file, std::ios::binary);
    loaded.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return loaded;
}

const uint8_t *bytes_of(const std::string &seed) {
  return reinterpret_cast<const uint8_t *>(seed.data());
}

// Puts a memory stream in the place of stdin for one session and gives the
// real stream back afterwards, so that the entry's freopen later finds it.
class MemoryInput {
public:
  explicit MemoryInput(std::string &seed)
      : saved_(stdin), stream_(fmemopen(seed.data(), seed.size(), "r")) {
    if (stream_ == nullptr) {
      fail("fmemopen");
    }
    stdin = stream_;
  }
  MemoryInput(const MemoryInput &) = delete;
  MemoryInput &operator=(const MemoryInput &) = delete;
  ~MemoryInput() {
    stdin = saved_;
    fclose(stream_);
  }

private:
  FILE *saved_;
  FILE *stream_;
};

// The input's file as the entry makes it, and the session's reads of it.
void input_file_floor(const std::string &seed) {
  std::array<char, 4097> name{};
  snprintf(name.data(), name.size(), "%s/input-XXXXXX", Workspace::instance().directory());
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    fail(name.data());
  }
  if (!seed.empty() && write(fd, seed.data(), seed.size()) != static_cast<ssize_t>(seed.size())) {
    fail("write");
  }
  if (close(fd) != 0 || freopen(name.data(), "r", stdin) == nullptr || unlink(name.data()) != 0) {
    fail(name.data());
  }
  std::array<char, 256> line;
  while (fgets(line.data(), static_cast<int>(line.size()), stdin) != nullptr) {
  }
}

struct Row {
  std::string name;
  std::function<void(std::string &seed)> run_one;
  uint64_t passes = 1;                // per sample, set by calibration
  std::vector<double> us_per_input{}; // one per round
};

// Seconds for `passes` passes of `row` over the seeds.
double time_passes(Row &row, std::vector<std::string> &seeds, uint64_t passes) {
  const auto start = Clock::now();
  for (uint64_t pass = 0; pass < passes; ++pass) {
    for (std::string &seed : seeds) {
      row.run_one(seed);
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void calibrate(Row &row, std::vector<std::string> &seeds, double sample_seconds) {
  time_passes(row, seeds, 1); // warm-up
  uint64_t passes = 1;
  double seconds = time_passes(row, seeds, passes);
  while (seconds < sample_seconds / 4) {
    passes *= 2;
    seconds = time_passes(row, seeds, passes);
  }
  row.passes = std::max<uint64_t>(
      1, static_cast<uint64_t>(static_cast<double>(passes) * sample_seconds / seconds));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

const char *file_system_of(const char *path) {
  struct statfs info {};
  if (statfs(path, &info) != 0) {
    return "?";
  }
  switch (info.f_type) {
  case 0x01021994:
    return "tmpfs";
  case 0xEF53:
    return "ext2/3/4";
  case 0x58465342:
    return "xfs";
  case 0x9123683E:
    return "btrfs";
  case 0x794C7630:
    return "overlayfs";
  default:
    return "other";
  }
}

// Sends fd 1 and 2 to /dev/null.
void silence_output() {
  std::fflush(stdout);
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
    fail("redirecting output to /dev/null");
  }
  close(null);
}

bool parse_option(std::string_view arg, std::string_view name, long &value) {
  if (!arg.starts_with(name)) {
    return false;
  }
  arg.remove_prefix(name.size());
  const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
  if (error != std::errc() || end != arg.data() + arg.size() || value <= 0) {
    dprintf(REPORT_FD, "throughput_bench: %.*s takes a positive number\n",
            static_cast<int>(name.size() - 1), name.data());
    std::exit(2);
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (dup2(STDOUT_FILENO, REPORT_FD) < 0) {
    std::perror("throughput_bench: dup2");
    return 1;
  }
  if (argc < 2) {
    report("usage: %s CORPUS_DIR [--rounds=N] [--sample-ms=MS]\n", argv[0]);
    return 2;
  }
  long rounds = 31;
  long sample_ms = 20;
  for (int i = 2; i < argc; ++i) {
    if (!parse_option(argv[i], "--rounds=", rounds) &&
        !parse_option(argv[i], "--sample-ms=", sample_ms)) {
      report("throughput_bench: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  std::vector<std::string> seeds = load_seeds(argv[1]);
  if (seeds.empty()) {
    report("throughput_bench: no seeds in %s\n", argv[1]);
    return 1;
  }
  LLVMFuzzerInitialize(&argc, &argv);

  std::vector<Row> rows;
  rows.push_back(
      Row{"entry", [](std::string &seed) { LLVMFuzzerTestOneInput(bytes_of(seed), seed.size()); }});
  rows.push_back(Row{"bare", [](std::string &seed) {
                       setStdInput(bytes_of(seed), seed.size());
                       zev_interactive_session();
                     }});
  rows.push_back(Row{"session", [](std::string &seed) {
                       const MemoryInput input(seed);
                       zev_interactive_session();
                     }});
  rows.push_back(Row{"floor", [](std::string &seed) { input_file_floor(seed); }});
  rows.push_back(Row{"restore", [](std::string &) {
                       if (!Workspace::instance().restore().ok()) {
                         fail("restore");
                       }
                     }});

  report("%zu seeds from %s; workspace %s (%s)\n", seeds.size(), argv[1],
         Workspace::instance().directory(), file_system_of(Workspace::instance().directory()));
  report("%ld rounds, one sample of about %ld ms per row in each\n", rounds, sample_ms);

  silence_output();
  for (Row &row : rows) {
    calibrate(row, seeds, static_cast<double>(sample_ms) / 1000);
  }
  const double inputs = static_cast<double>(seeds.size());
  for (long round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < rows.size(); ++i) {
      Row &row = rows[(i + static_cast<size_t>(round)) % rows.size()];
      const double seconds = time_passes(row, seeds, row.passes);
      row.us_per_input.push_back(seconds * 1e6 / (static_cast<double>(row.passes) * inputs));
    }
  }

  const auto find = [&](const std::string &name) -> const Row & {
    return *std::find_if(rows.begin(), rows.end(), [&](const Row &r) { return r.name == name; });
  };
  report("\n%-16s %12s %12s %12s %10s\n", "row", "us/input", "q1", "q3", "exec/s");
  for (const Row &row : rows) {
    const double m = median(row.us_per_input);
    report("%-16s %12.2f %12.2f %12.2f %10.0f\n", row.name.c_str(), m,
           quantile(row.us_per_input, 0.25), quantile(row.us_per_input, 0.75), 1e6 / m);
  }

  const Row &session = find("session");
  const Row &floor = find("floor");
  report("\n%s / (session + floor), median over rounds [q1, q3]; goal for the entry <= %.2f\n",
         "row", GOAL);
  for (const char *name : {"entry", "bare"}) {
    const Row &row = find(name);
    std::vector<double> ratios;
    for (size_t r = 0; r < row.us_per_input.size(); ++r) {
      ratios.push_back(row.us_per_input[r] / (session.us_per_input[r] + floor.us_per_input[r]));
    }
    const double m = median(ratios);
    report("%-16s %8.3f  [%.3f, %.3f]\n", name, m, quantile(ratios, 0.25), quantile(ratios, 0.75));
  }
  return 0;
}

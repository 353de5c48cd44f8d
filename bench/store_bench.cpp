// Scale benchmark of the store: zev_open, zev_iterate (with a listing like the
// `list` command's, written to /dev/null) and zev_save, called through the
// library, on generated store files of 10,000, 100,000 and 1,000,000 entries.
//
// Time: each operation is repeated and the median wall time is divided by the
// number of entries; small stores run in batches (see ENTRIES_PER_SAMPLE).
//
// Memory: every (size, operation) pair runs once more in a freshly executed
// copy of this program, which reports the growth of its peak RSS (VmHWM, reset
// just before the operation) and of the heap in use (mallinfo2) across the
// operation; for `open` the latter is the store itself. List and save run there
// on a store opened beforehand, after one warm-up run.
//
// The files live in a scratch directory under /dev/shm (or --base=DIR), which
// is removed at the end. tmpfs makes zev_save's fsync nearly free, so the save
// figures show the cost of writing the entries, not of the disk.
//
// Usage: store_bench [--sizes=N,N,...] [--reps=ROUNDS] [--base=DIR]

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core.h"
#include "utils.h"

namespace {

constexpr const char ADMIN_PASSWORD[] = ZEV_FIXTURE_PASSWORD;
constexpr std::array<std::size_t, 3> DEFAULT_SIZES = {10'000, 100'000, 1'000'000};
constexpr double LINEARITY_GOAL = 1.3;
constexpr double MEMORY_GOAL = 64.0; // bytes per entry
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

enum class Operation { open, list, save };
constexpr std::array<Operation, 3> OPERATIONS = {Operation::open, Operation::list, Operation::save};

constexpr std::string_view name_of(Operation op) {
  switch (op) {
  case Operation::open:
    return "open";
  case Operation::list:
    return "list";
  case Operation::save:
    return "save";
  }
  return "?";
}

std::optional<Operation> operation_named(std::string_view name) {
  for (Operation op : OPERATIONS) {
    if (name_of(op) == name) {
      return op;
    }
  }
  return std::nullopt;
}

// splitmix64: cheap, reproducible bytes for salts and digests. They need not
// match any password; only the administrator's digest is checked on open.
struct Bytes {
  uint64_t state = 0x5eed'0f'5a17'da7aULL;
  uint8_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<uint8_t>(z ^ (z >> 31));
  }
};

void append_hex(std::string &out, const uint8_t *bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(HEX_DIGITS[bytes[i] >> 4]);
    out.push_back(HEX_DIGITS[bytes[i] & 0x0f]);
  }
}

void append_entry(std::string &out, std::string_view user, const uint8_t *salt,
                  const uint8_t *hash) {
  out.append(user);
  out.push_back(':');
  append_hex(out, salt, ZEV_SALT_SIZE);
  out.push_back(':');
  append_hex(out, hash, ZEV_HASH_SIZE);
  out.push_back('\n');
}

// The text of a store of n entries: "admin" with ADMIN_PASSWORD, then users
// u0000001, u0000002, ... with arbitrary salts and digests.
std::string store_text(std::size_t n) {
  std::string text;
  text.reserve(n * 48);
  Bytes random;
  std::array<uint8_t, ZEV_SALT_SIZE> salt{};
  std::array<uint8_t, ZEV_HASH_SIZE> hash{};
  std::ranges::generate(salt, [&] { return random.next(); });
  zev_hash_password(salt.data(), ADMIN_PASSWORD, hash.data());
  append_entry(text, "admin", salt.data(), hash.data());
  std::array<char, 12> user{'u'};
  for (std::size_t i = 1; i < n; ++i) {
    std::ranges::generate(salt, [&] { return random.next(); });
    std::ranges::generate(hash, [&] { return random.next(); });
    // Seven zero-padded digits: names of equal length, all under 11 characters.
    std::array<char, 8> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), i).ptr;
    const auto length = static_cast<std::size_t>(end - digits.data());
    std::fill_n(user.begin() + 1, 7 - length, '0');
    std::copy(digits.data(), end, user.begin() + 1 + static_cast<std::ptrdiff_t>(7 - length));
    append_entry(text, std::string_view(user.data(), 8), salt.data(), hash.data());
  }
  return text;
}

bool write_text(const std::filesystem::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

std::string read_text(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The listing of the `list` command, to a stream of the caller's choosing.
struct Listing {
  FILE *out;
  std::size_t count;
};

int listing_iterator(const char *user, const uint8_t *salt, const uint8_t *hash, void *context) {
  auto *listing = static_cast<Listing *>(context);
  ++listing->count;
  zev_print_entry(listing->out, user, salt, hash);
  return 0;
}

struct NullStream {
  FILE *stream = fopen("/dev/null", "w");
  NullStream() = default;
  NullStream(const NullStream &) = delete;
  NullStream &operator=(const NullStream &) = delete;
  ~NullStream() {
    if (stream != nullptr) {
      fclose(stream);
    }
  }
};

// A failure ends the run through main, so that the scratch directory's
// destructor removes it.
struct Failure {
  const char *what;
};

[[noreturn]] void fail(const char *what) {
  throw Failure{what};
}

zev_data *open_store(const std::string &file) {
  zev_data *store = nullptr;
  if (zev_open(file.c_str(), ADMIN_PASSWORD, &store) != 0) {
    fail("zev_open refused a generated store");
  }
  return store;
}

// Runs one operation on a store that is already open (or, for `open`, on
// none) and returns its wall time in seconds. `open` leaves the new store in
// *store.
double run_once(Operation op, const std::string &file, std::size_t n, zev_data **store,
                FILE *sink) {
  const auto start = std::chrono::steady_clock::now();
  switch (op) {
  case Operation::open:
    *store = open_store(file);
    break;
  case Operation::list: {
    Listing listing{sink, 0};
    if (zev_iterate(*store, listing_iterator, &listing) != 0 || listing.count != n) {
      fail("the listing did not visit every entry");
    }
    fflush(sink);
    break;
  }
  case Operation::save:
    if (zev_save(*store) != 0) {
      fail("zev_save failed");
    }
    break;
  }
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// --- Memory, measured in a fresh process -------------------------------------

// A field of /proc/self/status, in bytes. VmHWM belongs to the address space,
// which exec replaces, so a fresh child does not inherit its parent's peak (as
// getrusage's ru_maxrss does).
int64_t status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      return std::strtoll(line.c_str() + field.size(), nullptr, 10) * 1024;
    }
  }
  fail("no memory figures in /proc/self/status");
}

// Makes VmHWM start again from the present RSS, so that it measures the peak of
// what follows; false where the kernel does not allow it.
bool reset_peak_rss() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}

int64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// The child's side: prints "<peak RSS growth> <heap growth>" in bytes for one
// operation. For list and save the store is opened first, outside the figures.
int child_main(Operation op, const std::string &file, std::size_t n) {
  NullStream sink;
  if (sink.stream == nullptr) {
    fail("cannot open /dev/null");
  }
  zev_data *store = nullptr;
  if (op != Operation::open) {
    store = open_store(file);
    // One unmeasured run first: the pages of code and stdio buffers it touches
    // the first time (some 160 KiB) are the same for every size.
    run_once(op, file, n, &store, sink.stream);
    if (op == Operation::save) {
      // The save replaced the file, and a store is saved only over the file
      // as it was read: the measured save gets a store read afresh.
      zev_free(store);
      store = open_store(file);
    }
  }
  // Without the reset the growth of the peak is measured instead, which for
  // list and save hides anything below the peak of the open before them.
  const int64_t rss_before = reset_peak_rss() ? status_bytes("VmRSS:") : status_bytes("VmHWM:");
  const int64_t heap_before = heap_in_use();
  run_once(op, file, n, &store, sink.stream);
  const int64_t rss_growth = status_bytes("VmHWM:") - rss_before;
  const int64_t heap_growth = heap_in_use() - heap_before;
  zev_free(store);
  printf("%lld %lld\n", static_cast<long long>(rss_growth), static_cast<long long>(heap_growth));
  return EXIT_SUCCESS;
}

struct MemoryFigures {
  int64_t peak_rss_growth;
  int64_t heap_growth;
};

MemoryFigures measure_in_child(Operation op, const std::string &file, std::size_t n) {
  std::array<int, 2> pipe_fds{};
  if (pipe(pipe_fds.data()) != 0) {
    fail("pipe failed");
  }
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    fail("fork failed");
  }
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::array<std::string, 5> words = {"store_bench", "--child", std::string(name_of(op)), file,
                                        std::to_string(n)};
    std::array<char *, 6> args{};
    std::ranges::transform(words, args.begin(), [](std::string &word) { return word.data(); });
    execv("/proc/self/exe", args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string reply;
  std::array<char, 256> buffer{};
  ssize_t got = 0;
  while ((got = read(pipe_fds[0], buffer.data(), buffer.size())) > 0) {
    reply.append(buffer.data(), static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  long long rss = 0;
  long long heap = 0;
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 ||
      sscanf(reply.c_str(), "%lld %lld", &rss, &heap) != 2) {
    fail("the measuring child failed");
  }
  return {rss, heap};
}

// --- The parent's side --------------------------------------------------------

struct Figures {
  std::size_t n;
  std::size_t batch; // runs per sample
  std::array<double, 3> median_ns_per_entry;
  std::array<double, 3> min_ns_per_entry;
  std::array<MemoryFigures, 3> memory;
};

// A sample covers about this many entries: a 10,000-entry store is opened,
// listed and saved 100 times per sample, so that its runs of a millisecond or
// two are timed over as long a stretch as one run of the largest store.
constexpr std::size_t ENTRIES_PER_SAMPLE = 1'000'000;
constexpr std::size_t DEFAULT_ROUNDS = 11;

struct Subject {
  std::size_t n;
  std::filesystem::path path;
  std::string text;
  std::array<std::vector<double>, 3> seconds; // per sample, summed over the batch
};

// Adds one sample of every operation on `subject` (opened, listed, saved and
// freed `batch` times; only the operations are timed).
void sample(Subject &subject, std::size_t batch, FILE *sink) {
  const std::string file = subject.path.string();
  std::array<double, 3> total{};
  for (std::size_t run = 0; run < batch; ++run) {
    zev_data *store = nullptr;
    for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
      total[i] += run_once(OPERATIONS[i], file, subject.n, &store, sink);
    }
    zev_free(store);
  }
  for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
    subject.seconds[i].push_back(total[i]);
  }
}

// Every round visits every size, so that a slow spell of the machine (other
// processes, frequency changes) falls on all sizes alike rather than on one.
std::vector<Figures> measure(const std::filesystem::path &dir,
                             const std::vector<std::size_t> &sizes, std::size_t rounds) {
  NullStream sink;
  if (sink.stream == nullptr) {
    fail("cannot open /dev/null");
  }
  std::vector<Subject> subjects;
  for (std::size_t n : sizes) {
    Subject subject{n, dir / ("store-" + std::to_string(n) + ".zev"), store_text(n), {}};
    if (!write_text(subject.path, subject.text)) {
      fail("cannot write the generated store");
    }
    subjects.push_back(std::move(subject));
  }
  const auto batch_of = [](std::size_t n) {
    return std::max<std::size_t>(1, ENTRIES_PER_SAMPLE / n);
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    for (Subject &subject : subjects) {
      sample(subject, batch_of(subject.n), sink.stream);
    }
  }

  std::vector<Figures> all;
  for (Subject &subject : subjects) {
    // The saved file must be the generated one, byte for byte, or the save
    // figures would not be of a complete store.
    if (read_text(subject.path) != subject.text) {
      fail("the saved store differs from the generated one");
    }
    const std::size_t batch = batch_of(subject.n);
    Figures figures{subject.n, batch, {}, {}, {}};
    const double per_entry = 1e9 / static_cast<double>(subject.n * batch);
    for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
      figures.median_ns_per_entry[i] = median(subject.seconds[i]) * per_entry;
      figures.min_ns_per_entry[i] = *std::ranges::min_element(subject.seconds[i]) * per_entry;
      figures.memory[i] = measure_in_child(OPERATIONS[i], subject.path.string(), subject.n);
    }
    std::filesystem::remove(subject.path);
    all.push_back(figures);
  }
  return all;
}

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.starts_with("model name")) {
      const std::size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string &base) {
    std::string pattern = base + "/zev-store-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      fail("cannot make the scratch directory");
    }
    path = pattern;
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::vector<std::size_t> parse_sizes(std::string_view list) {
  std::vector<std::size_t> sizes;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    std::size_t value = 0;
    const std::string_view item = list.substr(0, comma);
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    if (error != std::errc{} || end != item.data() + item.size() || value == 0 ||
        value > 9'999'999) {
      fail("--sizes takes numbers from 1 to 9999999, separated by commas");
    }
    sizes.push_back(value);
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return sizes;
}

double bytes_per_entry(int64_t bytes, std::size_t n) {
  return static_cast<double>(bytes) / static_cast<double>(n);
}

int run(const std::vector<std::string_view> &args) {
  if (args.size() == 4 && args[0] == "--child") {
    const auto op = operation_named(args[1]);
    std::size_t n = 0;
    std::from_chars(args[3].data(), args[3].data() + args[3].size(), n);
    if (!op || n == 0) {
      fail("bad child arguments");
    }
    return child_main(*op, std::string(args[2]), n);
  }

  std::vector<std::size_t> sizes(DEFAULT_SIZES.begin(), DEFAULT_SIZES.end());
  std::size_t reps = 0;
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  for (std::string_view arg : args) {
    if (arg.starts_with("--sizes=")) {
      sizes = parse_sizes(arg.substr(8));
    } else if (arg.starts_with("--reps=")) {
      const std::string_view value = arg.substr(7);
      std::from_chars(value.data(), value.data() + value.size(), reps);
      if (reps == 0) {
        fail("--reps takes a positive number");
      }
    } else if (arg.starts_with("--base=")) {
      base = std::string(arg.substr(7));
    } else {
      fail("usage: store_bench [--sizes=N,N,...] [--reps=N] [--base=DIR]");
    }
  }
  if (sizes.empty()) {
    fail("no sizes");
  }

  const ScratchDir scratch(base);
  const std::size_t rounds = reps != 0 ? reps : DEFAULT_ROUNDS;
  printf("machine: %u CPUs, %s\n", std::thread::hardware_concurrency(), cpu_model().c_str());
  printf("scratch: %s; zev_node is %zu bytes\n", scratch.path.c_str(), sizeof(zev_node));
  printf("time: median (min) ns/entry over %zu samples, each of 'batch' runs; memory: B/entry "
         "in a fresh process\n",
         rounds);
  fflush(stdout);
  const std::vector<Figures> all = measure(scratch.path, sizes, rounds);
  printf("%10s %5s %5s %18s %14s %14s\n", "entries", "op", "batch", "ns/entry", "peak RSS B/e",
         "heap B/e");
  for (const Figures &f : all) {
    for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
      const std::string op(name_of(OPERATIONS[i]));
      printf("%10zu %5s %5zu %9.1f (%6.1f) %14.1f %14.1f\n", f.n, op.c_str(), f.batch,
             f.median_ns_per_entry[i], f.min_ns_per_entry[i],
             bytes_per_entry(f.memory[i].peak_rss_growth, f.n),
             bytes_per_entry(f.memory[i].heap_growth, f.n));
    }
  }

  // The goals compare the largest store with the smallest.
  const auto [smallest, largest] =
      std::ranges::minmax(all, {}, [](const Figures &f) { return f.n; });
  bool met = true;
  if (largest.n > smallest.n) {
    printf("linearity (ns/entry at %zu / at %zu, goal <= %.2f):\n", largest.n, smallest.n,
           LINEARITY_GOAL);
    for (std::size_t i = 0; i < OPERATIONS.size(); ++i) {
      const double ratio = largest.median_ns_per_entry[i] / smallest.median_ns_per_entry[i];
      const double min_ratio = largest.min_ns_per_entry[i] / smallest.min_ns_per_entry[i];
      const bool ok = ratio <= LINEARITY_GOAL;
      met = met && ok;
      const std::string op(name_of(OPERATIONS[i]));
      printf("  %s: %.3f %s (of the minima: %.3f)\n", op.c_str(), ratio, ok ? "ok" : "MISSED",
             min_ratio);
    }
  }
  const double heap = bytes_per_entry(largest.memory[0].heap_growth, largest.n);
  const double rss = bytes_per_entry(largest.memory[0].peak_rss_growth, largest.n);
  const bool memory_ok = heap <= MEMORY_GOAL && rss <= MEMORY_GOAL;
  met = met && memory_ok;
  printf("memory of an opened store at %zu entries (goal <= %.0f B/entry): heap %.1f, peak RSS "
         "%.1f %s\n",
         largest.n, MEMORY_GOAL, heap, rss, memory_ok ? "ok" : "MISSED");
  printf("%s\n", met ? "all goals met" : "a goal was missed");
  return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const Failure &failure) {
    fprintf(stderr, "store_bench: %s\n", failure.what);
    return EXIT_FAILURE;
  }
}

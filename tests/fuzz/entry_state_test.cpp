// The fuzz entry must leave nothing behind from one input to the next: no open
// descriptor (every FILE holds one) and no effect on what a later input does.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/capture.h"
#include "support/files.h"
#include "zevfuzz.h"

namespace fs = std::filesystem;

// The instrumented code (zev_lib, built for libFuzzer) registers its edge
// counters here at start-up; the sanitizer runtime's own definition is weak.
extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t *start, uint8_t *stop);

namespace {

struct CounterRange {
  uint8_t *start;
  uint8_t *stop;
};

// Constant-initialised: the registration runs before dynamic initialisers.
constexpr size_t MAX_RANGES = 64;
CounterRange counter_ranges[MAX_RANGES];
size_t counter_range_count = 0;

} // namespace

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t *start, uint8_t *stop) {
  for (size_t i = 0; i < counter_range_count; i++) {
    if (counter_ranges[i].start == start) {
      return; // every unit of a module reports the module's one range
    }
  }
  if (counter_range_count < MAX_RANGES && start < stop) {
    counter_ranges[counter_range_count++] = {start, stop};
  }
}

namespace {

// Indices of the edges that ran since the last call; clears the counters.
std::vector<uint32_t> take_edges() {
  std::vector<uint32_t> edges;
  uint32_t index = 0;
  for (size_t r = 0; r < counter_range_count; r++) {
    for (uint8_t *counter = counter_ranges[r].start; counter < counter_ranges[r].stop;
         ++counter, ++index) {
      if (*counter != 0) {
        edges.push_back(index);
        *counter = 0;
      }
    }
  }
  return edges;
}

void run_entry(std::string_view input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

void lay_out(const fs::path &dir) {
  const std::string command =
      "'" + source_file("fuzz/layout.sh").string() + "' '" + dir.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Inputs that take every road on which a file or stream is opened: a store
// created, saved, reopened, refused for its password, missing, unwritable, a
// directory, a device, and stores still held when the input ends.
constexpr std::string_view DESCRIPTOR_INPUTS[] = {
    "init fd.zev Zq9wRt7\nadd guest Gu3stWord\nsave\n",
    "open fd.zev Zq9wRt7\nlist\ncheck guest Gu3stWord\nclear\n",
    "open fd.zev Wr0ngPass9\n",
    "open missing.zev Zq9wRt7\n",
    "init no/such/dir.zev Zq9wRt7\nsave\nclear\n",
    "open . Zq9wRt7\n",
    "init /dev/full Zq9wRt7\nsave\nclear\n",
    "init held.zev Zq9wRt7\nadd carol Car0lWord\n",
    "open fd.zev Zq9wRt7\n",
    "",
    "open fd.zev Zq9wRt7\nupdate guest N3wGuest9\nsave\nquit\n",
};

TEST(EntryState, OpenDescriptorCountStaysFlatOver100000Inputs) {
  constexpr size_t CALLS = 100'000;
  constexpr size_t CHECK_EVERY = 10'000;
  constexpr size_t INPUTS = std::size(DESCRIPTOR_INPUTS);
  ScratchDir scratch;
  const WorkingDirectory cwd(scratch.path());

  std::vector<std::pair<size_t, int>> counts; // (calls so far, descriptors)
  {
    // The sessions' output (and the perror lines) goes nowhere.
    const Redirect quiet(Redirect::Keep::nothing);
    // One round first: standard input may have been closed before the first
    // reopening, which then takes a descriptor for good.
    for (std::string_view input : DESCRIPTOR_INPUTS) {
      run_entry(input);
    }
    counts.emplace_back(INPUTS, open_descriptor_count());
    for (size_t call = INPUTS; call < CALLS; call++) {
      run_entry(DESCRIPTOR_INPUTS[call % INPUTS]);
      if ((call + 1) % CHECK_EVERY == 0) {
        counts.emplace_back(call + 1, open_descriptor_count());
      }
    }
  }
  ASSERT_GT(counts.size(), 2u);
  for (const auto &[calls, descriptors] : counts) {
    EXPECT_EQ(descriptors, counts.front().second)
        << "after " << calls << " inputs, against " << counts.front().first;
  }
}

struct Seed {
  std::string name;
  std::string bytes;
};

std::vector<Seed> read_seed_corpus() {
  std::vector<Seed> seeds;
  for (const auto &entry : fs::directory_iterator(source_file("fuzz/corpus"))) {
    if (entry.is_regular_file()) {
      seeds.push_back({entry.path().filename().string(), read_file(entry.path())});
    }
  }
  std::sort(seeds.begin(), seeds.end(),
            [](const Seed &a, const Seed &b) { return a.name < b.name; });
  return seeds;
}

// Runs the seeds in the given order in a fresh layout; the edges of each seed,
// in the order of `seeds`.
std::vector<std::vector<uint32_t>> edges_per_seed(const std::vector<Seed> &seeds, bool reverse) {
  ScratchDir scratch;
  lay_out(scratch.path());
  const WorkingDirectory cwd(scratch.path());
  std::vector<std::vector<uint32_t>> edges(seeds.size());
  const Redirect quiet(Redirect::Keep::nothing);
  LLVMFuzzerInitialize(nullptr, nullptr); // makes the workspace, as before any input
  take_edges();                           // whatever ran before belongs to no seed
  for (size_t k = 0; k < seeds.size(); k++) {
    const size_t i = reverse ? seeds.size() - 1 - k : k;
    run_entry(seeds[i].bytes);
    edges[i] = take_edges();
  }
  return edges;
}

// A seed that used a file another seed wrote, or state of an earlier input,
// takes other edges when the order changes.
TEST(EntryState, EachSeedCoversTheSameEdgesForwardAndInReverse) {
  ASSERT_GT(counter_range_count, 0u) << "zev_lib is not instrumented for coverage";
  const std::vector<Seed> seeds = read_seed_corpus();
  ASSERT_GT(seeds.size(), 1u);

  const auto forward = edges_per_seed(seeds, false);
  const auto reverse = edges_per_seed(seeds, true);

  std::vector<uint32_t> all;
  for (size_t i = 0; i < seeds.size(); i++) {
    EXPECT_EQ(forward[i].size(), reverse[i].size()) << seeds[i].name;
    EXPECT_TRUE(forward[i] == reverse[i]) << seeds[i].name << " takes other edges in reverse";
    EXPECT_FALSE(forward[i].empty()) << seeds[i].name << " ran no instrumented code";
    all.insert(all.end(), forward[i].begin(), forward[i].end());
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::printf("%zu seeds cover %zu edges in either order\n", seeds.size(), all.size());
}

} // namespace

// Test support: what an in-process call writes on standard output and
// standard error.
#pragma once

#include <cstdint>
#include <string>

struct Output {
  std::string out; // what reached file descriptor 1
  std::string err; // what reached file descriptor 2
};

// Points descriptors 1 and 2 at files of their own (or at /dev/null) for its
// lifetime; both streams are flushed on the way in and out so that nothing is
// lost or misplaced. A child forked meanwhile writes into the same files.
class Redirect {
public:
  enum class Keep : uint8_t { output, nothing };

  explicit Redirect(Keep keep = Keep::output);
  ~Redirect();
  Redirect(const Redirect &) = delete;
  Redirect &operator=(const Redirect &) = delete;

  // Restores the descriptors and returns what was written meanwhile (nothing
  // for Keep::nothing).
  Output finish();

private:
  int saved_out_ = -1, saved_err_ = -1;
  int out_ = -1, err_ = -1;
};

template <typename Operation> Output capture(Operation &&operation) {
  Redirect redirect;
  operation();
  return redirect.finish();
}

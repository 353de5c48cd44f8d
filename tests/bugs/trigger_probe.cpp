// A fuzz entry with two canaries and a driver that calls it, for
// tests/bugs/canary_table_test.sh, compiled as two units of a trigger build
// (ZEV_CANARY_TRIGGER, the entry's caller wrapped). PNG12 fires on every
// input of four bytes or more, first on "abcd"; ZB03 on an input that begins
// with x, first on "xyz!", and again on "x..." in a forked child. The entry
// yields 1 on a planted path, which a trigger build never takes.
#include "zev_canary.h"

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#ifdef PROBE_DRIVER
namespace {

int run(const char *input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input), strlen(input));
}

} // namespace

int main() {
  int failures = 0;
  for (const char *input : {"ab", "abcd", "wxyz", "xyz!", "xx"}) {
    failures += run(input);
  }
  const pid_t child = fork();
  if (child == 0) {
    _exit(run("x..."));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return failures == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
}
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int planted = 0;
  if (ZEV_CANARY("PNG12", size >= 4) && ZEV_PLANTED) {
    planted = 1;
  }
  if (ZEV_CANARY("ZB03", size > 0 && data[0] == 'x') && ZEV_PLANTED) {
    planted = 1;
  }
  return planted;
}
#endif

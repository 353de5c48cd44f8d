// A program with two canaries, for tests/bugs/canary_table_test.sh: ZB03 is
// reached three times and triggered twice here and once more, reached and
// triggered, in a forked child; ZB07 is reached once and never triggered.
#include "zev_canary.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

int main() {
  for (int i = 0; i < 3; ++i) {
    if (ZEV_CANARY("ZB03", i > 0) != (i > 0)) {
      return 2; // the canary yields its condition
    }
  }
  ZEV_CANARY("ZB07", false);
  const pid_t child = fork();
  if (child == 0) {
    ZEV_CANARY("ZB03", true);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
}

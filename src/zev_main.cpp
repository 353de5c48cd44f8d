// zev: one command session over the real standard input.
#include "commands.h"

int main() {
  zev_interactive_session();
  return 0;
}

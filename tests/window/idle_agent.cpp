// Stands in for the overlay agent: prints a line, then runs until it is ended.
#include <unistd.h>

#include <cstdio>

int main() {
  std::printf("idle agent %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  for (;;) pause();
}

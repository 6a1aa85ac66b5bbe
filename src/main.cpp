// Entry point of the Tessaline program.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("tessaline 0.1.0");
    return 0;
  }
  std::fputs("tessaline: the command runner is not yet available in this build.\n", stderr);
  return 2;
}

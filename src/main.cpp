// Entry point of the Tessaline program.
//   tessaline --headless   the command runner: JSON requests on stdin, answers on stdout
//   tessaline --version
#include <cstdio>
#include <cstring>
#include <iostream>

#include "platform/shell/headless.h"
#include "src/lib/run.h"

int main(int argc, char** argv) {
  using namespace tessaline;
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("tessaline 0.1.0");
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--headless") == 0) {
    shell::HeadlessBuilder builder;
    lib::run(builder, {}, [](shell::Application& app) {
      static_cast<shell::HeadlessApplication&>(app).serve_lines(std::cin, std::cout);
    });
  }
  std::fputs("tessaline: the desktop window is not available in this build yet; use --headless.\n",
             stderr);
  return 2;
}

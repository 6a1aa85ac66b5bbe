// command_reference: prints the command reference of this build (every
// command with its window rule, whether it is built and its parameters,
// then the terminal channel's messages) as Markdown; docs/COMMANDS.md is
// its output:
//   build/tools/command_reference > docs/COMMANDS.md
#include "src/lib/command_reference.h"

#include <cstdio>
#include <string>

#include "src/lib/dispatch.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::fputs("usage: command_reference > docs/COMMANDS.md\n", stderr);
    return 2;
  }
  const std::string text = tessaline::lib::write_command_reference(tessaline::lib::command_table());
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return 1;
  return 0;
}

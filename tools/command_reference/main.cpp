// command_reference: prints the command reference of this build (every
// command with its window rule, whether it is built, its parameters and its
// examples against the development peer, then the terminal channel's
// messages) as Markdown; docs/COMMANDS.md is its output, run from the
// project's root:
//   build/tools/command_reference > docs/COMMANDS.md
// The examples are read from tools/command_reference/examples.json, or from
// the file given.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "src/lib/command_examples.h"
#include "src/lib/command_reference.h"
#include "src/lib/dispatch.h"

namespace {

constexpr const char* kDefaultExamples = "tools/command_reference/examples.json";
constexpr std::size_t kMostExampleBytes = 1 << 20;

// The file's text, or nothing when it cannot be read whole.
bool read_text(const char* path, std::string& text) {
  const auto& files = tessaline::platform::file_io::system_file_io();
  auto opened = files.open_regular_for_read(path, kMostExampleBytes,
                                            tessaline::platform::file_io::Links::follow);
  if (!opened) return false;
  std::vector<std::uint8_t> bytes(opened->size());
  auto read = opened->read_up_to(bytes);
  if (!read || *read != bytes.size()) return false;
  text.assign(bytes.begin(), bytes.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: command_reference [examples.json] > docs/COMMANDS.md\n", stderr);
    return 2;
  }
  const char* examples_path = argc == 2 ? argv[1] : kDefaultExamples;
  std::string examples_text;
  if (!read_text(examples_path, examples_text)) {
    std::fprintf(stderr, "command_reference: cannot read %s\n", examples_path);
    return 1;
  }
  const tessaline::lib::CommandTable& table = tessaline::lib::command_table();
  auto examples = tessaline::lib::read_command_examples(examples_text, table);
  if (!examples) {
    std::fprintf(stderr, "command_reference: %s: %s\n", examples_path,
                 examples.error().message.c_str());
    return 1;
  }
  const std::string text = tessaline::lib::write_command_reference(table, *examples);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return 1;
  return 0;
}

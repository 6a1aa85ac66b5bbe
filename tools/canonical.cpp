// canonical: reads one JSON value on standard input and prints its
// canonical text (or, with --bound N, its bounded canonical text). Input
// that is not one JSON value prints the record reader's sentence (with its
// line and column), and a value the writer refuses prints the writer's
// sentence, on standard error; both exit 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "common/json.h"
#include "src/records/canonical_json.h"
#include "src/records/record_reader.h"

int main(int argc, char** argv) {
  std::uint64_t bound = tessaline::terminal_identity::kCanonicalMaxBound;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bound" && i + 1 < argc) {
      char* end = nullptr;
      bound = std::strtoull(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0') {
        std::fputs("usage: canonical [--bound N] < value.json\n", stderr);
        return 2;
      }
    } else {
      std::fputs("usage: canonical [--bound N] < value.json\n", stderr);
      return 2;
    }
  }
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  auto value = tessaline::records::read_json_text<tessaline::Json>(input);
  if (!value) {
    std::fprintf(stderr, "%s\n", value.error().message.c_str());
    return 1;
  }
  auto text = tessaline::terminal_identity::canonical_json_bounded(*value, bound);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().message.c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

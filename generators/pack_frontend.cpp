// Build step: packs the front-end directory into the C++ source of the
// stored front end's tables.
//   pack_frontend <front-end directory> <output .cpp>
// The output is written beside itself and renamed into place, so a failed
// run never leaves a half-written source for the next build.
#include <cstdio>
#include <fstream>
#include <string>

#include "src/lib/frontend_pack.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: pack_frontend <front-end directory> <output .cpp>\n", stderr);
    return 2;
  }
  auto packed = tessaline::lib::pack_front_end(argv[1]);
  if (!packed) {
    std::fprintf(stderr, "pack_frontend: %s\n", packed.error().message.c_str());
    return 1;
  }
  if (!packed->view().files.find("/index.html")) {
    std::fprintf(stderr, "pack_frontend: %s has no index.html\n", argv[1]);
    return 1;
  }
  const std::string source = packed->generated_source();
  const std::string output = argv[2];
  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << source;
    if (!file.flush()) {
      std::fprintf(stderr, "pack_frontend: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "pack_frontend: cannot replace %s\n", output.c_str());
    return 1;
  }
  std::printf("pack_frontend: %zu files, %zu bytes stored (%zu plain)\n",
              packed->view().files.entries.size(), packed->stored_bytes(), packed->plain_bytes());
  return 0;
}

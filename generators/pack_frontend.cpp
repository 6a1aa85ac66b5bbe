// Build step: packs the front-end directory into the C++ source of the
// stored front end's tables.
//   pack_frontend <front-end directory> <output .cpp>
// The output is written beside itself and renamed into place, so a failed
// run never leaves a half-written source for the next build.
#include <cstdio>
#include <string>

#include "platform/file_io.h"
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
  const std::filesystem::path output = argv[2];
  const std::filesystem::path temporary = output.string() + ".tmp";
  const auto& files = tessaline::platform::file_io::system_file_io();
  // A run that died earlier may have left its temporary file.
  (void)files.remove_file(temporary);
  auto file = files.create_exclusive(temporary, 0644);
  if (!file || !files.write_all(file->get(), source)) {
    std::fprintf(stderr, "pack_frontend: cannot write %s\n", temporary.c_str());
    return 1;
  }
  file->reset();
  if (!files.replace_by_rename(temporary, output)) {
    std::fprintf(stderr, "pack_frontend: cannot replace %s\n", output.c_str());
    return 1;
  }
  std::printf("pack_frontend: %zu files, %zu bytes stored (%zu plain)\n",
              packed->view().files.entries.size(), packed->stored_bytes(), packed->plain_bytes());
  return 0;
}

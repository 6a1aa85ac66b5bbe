// The whole content of a file a test's code under test wrote, as text, for
// comparing with what it should hold. A missing file reads as empty.
//
// Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaline::test_support {

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tessaline::test_support

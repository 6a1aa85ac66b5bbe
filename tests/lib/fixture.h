// The packed test front end shared by the stored front end and protocol
// tests, and small readers of fixture files. The packed fixture is built
// once on first use and only read afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/lib/frontend_pack.h"
#include "tests/support/process.h"

namespace tessaline::lib::testing {

inline std::filesystem::path fixture_dir() {
  return tessaline::test_support::source_path("tests/lib/fixture_frontend");
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Packed once per test program; tests only read it.
inline const PackedFrontEnd& packed_fixture() {
  static const PackedFrontEnd packed = [] {
    auto result = pack_front_end(fixture_dir());
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(*result);
  }();
  return packed;
}

// The inline scripts of the fixture pages, exactly as written there.
inline const std::string kIndexInlineScript =
    "document.documentElement.dataset.theme = localStorage.getItem(\"theme\") || \"light\";";
inline const std::string kViewerFirstScript = "window.twinReady = false;";
inline const std::string kViewerSecondScript =
    "\n      const scene = document.getElementById(\"scene\");\n"
    "      window.twinReady = scene !== null;\n    ";

}  // namespace tessaline::lib::testing

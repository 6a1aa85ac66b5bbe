// Stored front end: path lookup through the perfect-hash table against a
// std::unordered_map over the same paths, and lookup plus decompression of
// the largest asset against a one-shot brotli decode into a buffer of the
// exact size (the least any decoder must do).
//
// The front end measured is packed in this run from a synthetic directory
// shaped like the product's: 96 files, one 2 MiB script library among
// smaller scripts, style sheets, fonts and two pages.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "src/lib/frontend_pack.h"

namespace {

using tessaline::lib::PackedFrontEnd;
using tessaline::lib::StoredFrontEnd;

// The seed fixes the generator, so within a build the same arguments give the same text. Drawing
// numbers from small ranges into one fixed sentence gives repetitive text that compresses well.
std::string script_text(std::size_t bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < bytes) {
    text += "function f" + std::to_string(random() % 5000) + "(a, b) { return a * " +
            std::to_string(random() % 977) + " + b.length; }\n";
  }
  // The loop overshoots by part of a line; the cut makes the size exact, even in the middle of a
  // statement.
  text.resize(bytes);
  return text;
}

struct Fixture {
  PackedFrontEnd packed;
  StoredFrontEnd assets;
  std::vector<std::string> paths;
  std::string largest;
  std::size_t largest_plain = 0;
};

// Built on the first call and never deleted, so views into it stay valid until the process ends.
Fixture& fixture() {
  static Fixture* built = [] {
    auto* f = new Fixture;
    // The process id keeps runs going on at the same time out of each other's directory.
    const auto root =
        std::filesystem::temp_directory_path() / ("tessaline-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "assets");
    std::filesystem::create_directories(root / "twin");
    // The stream is a temporary, closed at the end of the statement, so each file is flushed
    // before packing reads it.
    auto write = [&](const std::string& relative, const std::string& bytes) {
      std::ofstream(root / relative, std::ios::binary) << bytes;
    };
    write("index.html", "<!doctype html><script>document.body.dataset.x='1'</script>");
    write("twin/viewer.html",
          "<style nonce=\"__TESSALINE_STYLE_NONCE__\"></style><script>a()</script>");
    write("twin/library.js", script_text(2 << 20, 1));
    for (int i = 0; i < 72; ++i) {
      // Sizes run from 4,096 to 110,596 bytes (i = 71), far below the library's 2,097,152. Seeds
      // start at 2 because the library uses 1.
      write("assets/chunk-" + std::to_string(i) + ".js", script_text(4096 + i * 1500, i + 2));
    }
    for (int i = 0; i < 7; ++i) {
      write("assets/style-" + std::to_string(i) + ".css", std::string(20000, 'a' + i));
    }
    // Random bytes barely compress, much like real woff2 files, which are already compressed.
    std::mt19937 random(99);
    for (int i = 0; i < 14; ++i) {
      std::string font(30000, '\0');
      for (char& c : font) c = static_cast<char>(random());
      write("assets/font-" + std::to_string(i) + ".woff2", font);
    }
    auto packed = tessaline::lib::pack_front_end(root);
    // Removed before the result is tested, so a failed packing leaves no directory behind either.
    std::filesystem::remove_all(root);
    if (!packed) {
      std::fprintf(stderr, "packing failed: %s\n", packed.error().message.c_str());
      std::exit(1);
    }
    f->packed = std::move(*packed);
    // The view is taken from the member, after the move, and not from the local that was moved
    // from.
    f->assets = f->packed.view();
    for (const auto& entry : f->assets.iterate()) f->paths.emplace_back(entry.key);
    f->largest = "/twin/library.js";
    f->largest_plain = f->assets.get(f->largest)->size();
    return f;
  }();
  return *built;
}

void BM_LookupOurs(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.assets.files.find(f.paths[i]));
    // Wrapping by comparison keeps a division out of the timed loop. Every path is present, so
    // only hits are measured.
    i = i + 1 == f.paths.size() ? 0 : i + 1;
  }
}

void BM_LookupAnchor(benchmark::State& state) {
  const Fixture& f = fixture();
  // Filled before the timed loop; its views point to data the fixture keeps alive.
  std::unordered_map<std::string_view, std::string_view> map;
  for (const auto& entry : f.assets.iterate()) map.emplace(entry.key, entry.value);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(f.paths[i]));
    i = i + 1 == f.paths.size() ? 0 : i + 1;
  }
}

void BM_GetLargestOurs(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.assets.get(f.largest));
  // Counts decompressed bytes, as the anchor does, so the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.largest_plain));
}

void BM_GetLargestAnchor(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string_view stream = *f.assets.files.find(f.largest);
  // Allocated once and reused, so the anchor's time includes no allocation.
  std::vector<std::uint8_t> out(f.largest_plain);
  for (auto _ : state) {
    // The decoder reads the buffer's capacity from size and overwrites it with the decoded length,
    // so it is set anew each time.
    std::size_t size = out.size();
    BrotliDecoderDecompress(stream.size(), reinterpret_cast<const std::uint8_t*>(stream.data()),
                            &size, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.largest_plain));
}

BENCHMARK(BM_LookupOurs);
BENCHMARK(BM_LookupAnchor);
BENCHMARK(BM_GetLargestOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetLargestAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fixture();  // packed before timing starts
  // The strings must match the function names registered above; renaming a benchmark means
  // changing both.
  return tessaline::bench::run(
      argc, argv,
      {{"stored_frontend_lookup", "BM_LookupOurs", "BM_LookupAnchor"},
       {"stored_frontend_get_largest", "BM_GetLargestOurs", "BM_GetLargestAnchor"}});
}

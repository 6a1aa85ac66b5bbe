// Encoding a 2 MiB saved context: `encode_saved_context` writes the
// preview's compact text straight from the record tables into a wiping
// buffer; the anchor builds the preview's value tree and dumps it, the way
// a value-tree writer would. Prints "context_encoding: <ours>/<anchor> =
// <ratio>", the anchor's time over ours (above 1: the direct writer is
// faster).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/crypto.h"
#include "src/records/compact_text.h"
#include "src/terminal/context/context.h"

namespace {

using namespace tessaline;
using namespace tessaline::terminal::context;

// Terminal output as it reaches a context: lines of text with tabs, quotes,
// a few escaped controls and some non-ASCII.
std::string output_text(std::size_t bytes, std::uint64_t seed) {
  std::string text;
  text.reserve(bytes + 128);
  for (std::uint64_t line = seed; text.size() < bytes; ++line) {
    text.append(1, '[').append(std::to_string(line)).append("]\tbuild step \"compile\" of unit_");
    text.append(std::to_string(line % 97)).append(".c \xe2\x9c\x93 ok \\u{001b}[0m\n");
  }
  text.resize(bytes);
  // Never cut a character in half at the end.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

// 32 recording items of about 56 KiB each: a preview just under 2 MiB once
// its escapes are written.
const ContextPreview& preview() {
  static const ContextPreview value = [] {
    ContextPreview p;
    p.schema_version = 4;
    p.compiler_version = "varex-context-local-4";
    p.origin = "https://api.example.test";
    p.owner_id = "owner-1";
    p.tenant_id = "tenant-1";
    p.workspace_id = "workspace-1";
    p.device_id = "device-1";
    p.request.byte_budget = p.request.token_allowance = 1'000'000;
    const std::string recording = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    const std::string digest(64, 'a');
    for (std::uint64_t i = 0; i < 32; ++i) {
      p.request.sources.push_back(SourceSelection{recording, i + 1, i + 1, false});
      const std::string text = output_text(57'000, i * 1000);
      Citation citation{recording,  "0f0e0d0c-0b0a-4908-8706-050403020100",
                        i + 1,      i + 1,
                        i * 10,     i * 10 + 9,
                        i * 57'000, (i + 1) * 57'000,
                        digest,     false,
                        true,       {},
                        true,       false};
      p.items.push_back(ContextItem{citation, SecretString(text),
                                    Redaction{"varex-context-redaction-1", 0, 0,
                                              crypto::sha256_hex(text), "heuristic_not_complete"}});
    }
    p.token_measure = std::string(kTokenMeasure);
    p.content_digest = digest;
    p.context_id = digest;
    return p;
  }();
  return value;
}

constexpr int kRepetitions = 5;

void BM_EncodeSavedContext(benchmark::State& state) {
  const ContextPreview& p = preview();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = encode_saved_context(p);
    if (!text) {
      state.SkipWithError(text.error().message.c_str());
      return;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text->view().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeSavedContext)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

void BM_ValueTreeDump(benchmark::State& state) {
  const ContextPreview& p = preview();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = records::compact_text(serialize_context_preview_to_value(p));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValueTreeDump)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  const std::string repeats = "/repeats:" + std::to_string(kRepetitions);
  return tessaline::bench::run_interleaved(
      argc, argv,
      {{"context_encoding", "BM_EncodeSavedContext" + repeats, "BM_ValueTreeDump" + repeats}});
}

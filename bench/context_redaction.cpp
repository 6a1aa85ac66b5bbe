// Projecting a 1 MiB recording item: `project_redacted_source` unescapes
// the stored text, strips control sequences, masks with the six patterns
// (building each replaced text) and digests the result; the anchor is the
// bare JIT scan of the same six compiled patterns over the plain text,
// every match found and nothing built. Prints "context_redaction:
// <ours>/<anchor> = <ratio>", the anchor's time over ours (the goal is at
// least 0.5: the projection costs at most twice the scan it cannot avoid).
#include "src/terminal/context_redaction.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/ratio_reporter.h"
#include "common/regex.h"
#include "src/terminal/context.h"

namespace {

using namespace tessaline;
using namespace tessaline::terminal;

// Terminal output with colour codes, carriage returns and, every few dozen
// lines, something the patterns mask.
std::string output_text(std::size_t bytes) {
  static const char* const kSecrets[] = {
      "export API_KEY=abcdef0123456789\r\n",
      "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl'\r\n",
      "git remote add origin https://build:hunter2@git.example.test/repo.git\r\n",
      "aws configure set aws_access_key_id AKIAIOSFODNN7EXAMPLE\r\n",
      "\"password\": \"correct horse battery staple\",\r\n",
  };
  std::string text;
  text.reserve(bytes + 256);
  for (std::uint64_t line = 0; text.size() < bytes; ++line) {
    if (line % 40 == 39) {
      text += kSecrets[(line / 40) % std::size(kSecrets)];
      continue;
    }
    text += "\x1b[32m[" + std::to_string(line) + "]\x1b[0m build step \"compile\" of unit_" +
            std::to_string(line % 97) + ".c \xe2\x9c\x93 ok (0.0" + std::to_string(line % 10) +
            "s)\r\n";
  }
  text.resize(bytes);
  return text;
}

struct Fixture {
  context::ContextItem item;  // unprojected
  std::string plain;          // what the patterns scan
};

const Fixture& fixture() {
  static const Fixture value = [] {
    // The longest output whose escaped form fits the projection bound.
    std::string source;
    Result<SecretString> escaped = fail("");
    for (std::size_t bytes = context_redaction::kProjectionLimit; !escaped; bytes -= 4096) {
      source = output_text(bytes);
      escaped = context_redaction::escape_context_control_characters(source);
    }
    context::Citation citation{"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                               "0f0e0d0c-0b0a-4908-8706-050403020100",
                               1,
                               1,
                               1,
                               1,
                               0,
                               source.size(),
                               std::string(64, 'a'),
                               false,
                               true,
                               {},
                               true,
                               false};
    return Fixture{context::ContextItem{citation, std::move(*escaped), std::nullopt}, source};
  }();
  return value;
}

constexpr int kRepetitions = 5;

void BM_ProjectRedactedSource(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    context::ContextItem item = f.item;
    state.ResumeTiming();
    const auto projected = context::project_redacted_source(item);
    if (!projected) state.SkipWithError(projected.error().message.c_str());
    benchmark::DoNotOptimize(item.text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.item.text.size()));
}
BENCHMARK(BM_ProjectRedactedSource)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

void BM_BarePatternScan(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto& patterns = context_redaction::redaction_patterns();
  regex::Searcher searcher(2, regex::Searcher::Limits{});
  for (auto _ : state) {
    std::size_t matches = 0;
    for (const regex::Pattern& pattern : patterns) {
      std::size_t from = 0;
      while (searcher.find(pattern, f.plain, from) == regex::SearchOutcome::found) {
        ++matches;
        from = searcher.match().end;
      }
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.plain.size()));
}
BENCHMARK(BM_BarePatternScan)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string repeats = "/repeats:" + std::to_string(kRepetitions);
  return tessaline::bench::run_interleaved(
      argc, argv,
      {{"context_redaction", "BM_ProjectRedactedSource" + repeats,
        "BM_BarePatternScan" + repeats}});
}

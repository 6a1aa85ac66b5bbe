// Projecting a 1 MiB recording item: `project_redacted_source` unescapes
// the stored text, strips control sequences, masks with the six patterns
// (building each replaced text) and digests the result; the anchor is the
// bare JIT scan of the same six compiled patterns over the plain text,
// every match found and nothing built. Prints "context_redaction:
// <ours>/<anchor> = <ratio>", the anchor's time over ours (the goal is at
// least 0.5: the projection costs at most twice the scan it cannot avoid).
//
// Compiling a context of a 1 MiB recording: `compile_context` over one
// range of an encrypted recording of that output (4096-byte events) reads
// and decrypts every event, escapes, projects, redacts, measures and
// encodes the item and digests the preview; the anchor is again the bare
// scan of the six patterns over the same output. Prints "context_compile:
// <ours>/<anchor> = <ratio>" (the goal is at least 0.5).
#include "src/terminal/records/context_redaction.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/recording_events.h"
#include "common/regex.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context/context.h"
#include "src/terminal/recording/capture_crypto.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_writer.h"
#include "src/terminal/records/session_binding.h"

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

// The anchor both ratios share: every match of the six patterns, one
// pattern after another, with no projection around them.
std::size_t count_pattern_matches(regex::Searcher& searcher, std::string_view text) {
  std::size_t matches = 0;
  for (const regex::Pattern& pattern : context_redaction::redaction_patterns()) {
    std::size_t from = 0;
    while (searcher.find(pattern, text, from) == regex::SearchOutcome::found) {
      ++matches;
      from = searcher.match().end;
    }
  }
  return matches;
}

void BM_BarePatternScan(benchmark::State& state) {
  const Fixture& f = fixture();
  regex::Searcher searcher(2, regex::Searcher::Limits{});
  for (auto _ : state) benchmark::DoNotOptimize(count_pattern_matches(searcher, f.plain));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.plain.size()));
}
BENCHMARK(BM_BarePatternScan)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

// The recording of about 1 MiB of output that one compile reads, written
// once into a private directory, with the caller it belongs to.
struct CompileCorpus {
  std::filesystem::path dir;
  SecretBytes key = SecretBytes(32, 0x42);
  terminal::capture_records::WrapBinding binding = bench::bench_binding();
  std::string plain;
  std::uint64_t events = 0;

  CompileCorpus() {
    char pattern[] = "/tmp/context-compile-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    // The longest output, in whole events, whose item the compile includes
    // within the largest budget.
    for (std::size_t bytes = context_redaction::kProjectionLimit; bytes > 0;
         bytes -= 4 * bench::kEventBytes) {
      write_recording(output_text(bytes));
      auto preview = compile();
      if (!preview) {
        std::fprintf(stderr, "context compile: %s\n", preview.error().message.c_str());
        std::abort();
      }
      if (preview->items.size() == 1) return;
    }
    std::abort();
  }
  ~CompileCorpus() { std::filesystem::remove_all(dir); }

  terminal::session::Binding caller() const {
    return terminal::session::Binding{binding.origin,
                                      binding.tenant_id,
                                      binding.workspace_id,
                                      binding.owner_id,
                                      "device-0001",
                                      binding.session_id,
                                      1};
  }
  context::ContextRequest request() const {
    return context::ContextRequest{
        {context::SourceSelection{binding.recording_id, 1, events, false}}, 1'048'576, 1'000'000};
  }
  Result<context::ContextPreview> compile() const {
    return context::compile_context({dir, dir, dir}, caller(), key, request(), {});
  }

  void write_recording(std::string text) {
    plain = std::move(text);
    events = plain.size() / bench::kEventBytes;
    auto cipher = terminal::capture_crypto::new_recording_cipher();
    if (!cipher) std::abort();
    // The data key is bound to the recording by the first seal, and wrapped
    // after it.
    std::vector<std::string> frames;
    for (std::uint64_t i = 0; i < events; ++i) {
      const auto* at = reinterpret_cast<const std::uint8_t*>(plain.data()) + i * bench::kEventBytes;
      auto record = terminal::capture_crypto::seal_recording_event(
          *cipher, bench::output_header(binding, i + 1), {at, bench::kEventBytes});
      if (!record) std::abort();
      frames.push_back(*terminal::capture_writer::encode_record_frame(*record));
    }
    auto wrapped = terminal::capture_crypto::wrap_recording_key(*cipher, key, binding);
    if (!wrapped) std::abort();
    std::string file(terminal::capture_file::kRecordingMagic);
    std::string key_frame;
    terminal::capture_records::serialize_wrapped_dek(key_frame, *wrapped);
    append_frame(file, key_frame);
    for (const std::string& frame : frames) append_frame(file, frame);
    std::ofstream(dir / (binding.recording_id + ".vrec"), std::ios::binary | std::ios::trunc)
        << file;
  }
  static void append_frame(std::string& file, std::string_view payload) {
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift : {24, 16, 8, 0}) file.push_back(static_cast<char>(length >> shift));
    file.append(payload);
  }
};

const CompileCorpus& compile_corpus() {
  static const CompileCorpus corpus;
  return corpus;
}

void BM_CompileRecordingContext(benchmark::State& state) {
  const CompileCorpus& c = compile_corpus();
  for (auto _ : state) {
    auto preview = c.compile();
    if (!preview || preview->items.size() != 1) state.SkipWithError("compile failed");
    benchmark::DoNotOptimize(preview);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.plain.size()));
}
BENCHMARK(BM_CompileRecordingContext)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

void BM_BareRecordingScan(benchmark::State& state) {
  const CompileCorpus& c = compile_corpus();
  regex::Searcher searcher(2, regex::Searcher::Limits{});
  for (auto _ : state) benchmark::DoNotOptimize(count_pattern_matches(searcher, c.plain));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.plain.size()));
}
BENCHMARK(BM_BareRecordingScan)->Repetitions(kRepetitions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string repeats = "/repeats:" + std::to_string(kRepetitions);
  return tessaline::bench::run_interleaved(
      argc, argv,
      {{"context_redaction", "BM_ProjectRedactedSource" + repeats, "BM_BarePatternScan" + repeats},
       {"context_compile", "BM_CompileRecordingContext" + repeats,
        "BM_BareRecordingScan" + repeats}});
}

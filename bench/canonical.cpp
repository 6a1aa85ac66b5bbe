// The canonical writer against nlohmann's own dump() of the same value (which
// neither sorts nor checks): a 1 MiB journal-like record and a 32-level one
// (goal: at least 1.5 times dump()'s speed on both). One run moves these
// ratios by a quarter, so each benchmark runs kRepetitions times in random
// interleaved order and each ratio is the median of the paired runs, printed
// with its spread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/json.h"
#include "src/records/canonical_json.h"

namespace {

using tessaline::Json;

// About 1 MiB: a journal of events shaped like command-journal records.
const Json& journal_record() {
  static const Json record = [] {
    Json events = Json::array();
    std::uint64_t sequence = 0;
    while (events.dump().size() < (1u << 20) - 600) {
      for (int i = 0; i < 64; ++i, ++sequence) {
        events.push_back(Json{
            {"sequence", sequence},
            {"previous_hash", std::string(64, 'a' + sequence % 6)},
            {"at", 1765843200 + sequence},
            {"phase", "dispatch_started"},
            {"operation_id", "3f1c2a4e-7d55-4a0b-9c1e-5b7f0e2d8a61"},
            {"data",
             {{"exit_code", nullptr},
              {"detail", "ls -la \"/tmp/work dir\"\n"},
              {"bytes", sequence * 4096},
              {"uncertain", false}}},
        });
      }
    }
    return Json{{"schema_version", 1}, {"kind", "terminal_command_journal"}, {"events", events}};
  }();
  return record;
}

const Json& deep_record() {
  static const Json record = [] {
    Json value = Json{{"leaf", "value"}, {"n", 7}};
    for (int depth = 31; depth > 0; --depth)
      value = Json{{"z", depth}, {"child", std::move(value)}, {"a", "level"}};
    return value;
  }();
  return record;
}

void BM_CanonicalBounded(benchmark::State& state, const Json& value) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = tessaline::terminal_identity::canonical_json_bounded(
        value, tessaline::terminal_identity::kCanonicalMaxBound);
    if (!text) state.SkipWithError(text.error().message.c_str());
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_OrderedJsonDump(benchmark::State& state, const Json& value) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

constexpr int kRepetitions = 9;

BENCHMARK_CAPTURE(BM_CanonicalBounded, journal_1mib, journal_record())->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_OrderedJsonDump, journal_1mib, journal_record())->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_CanonicalBounded, depth_32, deep_record())->Repetitions(kRepetitions);
BENCHMARK_CAPTURE(BM_OrderedJsonDump, depth_32, deep_record())->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  const std::string repeats = "/repeats:" + std::to_string(kRepetitions);
  return tessaline::bench::run_interleaved(
      argc, argv,
      {{"canonical_journal_1mib", "BM_CanonicalBounded/journal_1mib" + repeats,
        "BM_OrderedJsonDump/journal_1mib" + repeats},
       {"canonical_depth_32", "BM_CanonicalBounded/depth_32" + repeats,
        "BM_OrderedJsonDump/depth_32" + repeats}});
}

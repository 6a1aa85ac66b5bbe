// Reading a 1 MiB record list from JSON text with the record readers (into
// typed records, with positions and duplicate checks) next to the value
// model's parser reading the same text into an ordered JSON tree (the
// anchor). Prints "record_reading: <ours>/<anchor> = <ratio>", the anchor's
// time over ours (above 1: our reader is faster).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/json.h"
#include "src/records/record_reader.h"

namespace {

using namespace tessaline::records;

// A record shaped like the batch targets: twelve members, texts and numbers.
struct Target {
  std::string target_id;
  std::string asset_id;
  std::string session_id;
  std::string binding_id;
  std::string accepted_revision_id;
  std::uint64_t target_generation = 0;
  std::string proposal_id;
  std::uint32_t revision = 0;
  std::string review_digest;
  std::string command_digest;
  // Null in the records with an odd index and a digest in the others, so both forms of an optional
  // member are read.
  std::optional<std::string> expected_output_digest;
  std::uint32_t stage = 0;
};
// Ties each JSON key to its member. The keys must stay in step with those list_text() writes,
// which come in this same order.
constexpr auto describe_record(RecordTag<Target>) {
  using T = Target;
  return record<T>(
      "Target", field("target_id", &T::target_id), field("asset_id", &T::asset_id),
      field("session_id", &T::session_id), field("binding_id", &T::binding_id),
      field("accepted_revision_id", &T::accepted_revision_id),
      field("target_generation", &T::target_generation), field("proposal_id", &T::proposal_id),
      field("revision", &T::revision), field("review_digest", &T::review_digest),
      field("command_digest", &T::command_digest),
      field("expected_output_digest", &T::expected_output_digest), field("stage", &T::stage));
}

// Built on the first call and kept until the program exits, so both benchmarks parse the very same
// bytes.
const std::string& list_text() {
  static const std::string text = [] {
    std::string out = "[";
    const std::string digest(64, 'a');
    // The size is tested before each record, so the text ends slightly above 1 MiB and always on a
    // whole record.
    for (std::uint64_t i = 0; out.size() < (1u << 20); ++i) {
      if (i > 0) out += ",\n  ";
      // The suffix stays six digits wide, from 100000 at i = 0 up to 999999, so every id has the
      // same length.
      const std::string id =
          "0f8fad5b-d9cb-469f-a165-70867728" + std::to_string(100000 + i % 900000);
      // Record i = 3, for example, gets target_generation 21, a null expected_output_digest and
      // stage 3.
      out += "{\"target_id\":\"" + id + "\",\"asset_id\":\"asset-" + std::to_string(i) +
             "\",\"session_id\":\"" + id + "\",\"binding_id\":\"" + id +
             "\",\"accepted_revision_id\":\"rev-" + std::to_string(i) +
             "\",\"target_generation\":" + std::to_string(i * 7) + ",\"proposal_id\":\"" + id +
             "\",\"revision\":3,\"review_digest\":\"" + digest + "\",\"command_digest\":\"" +
             digest + "\",\"expected_output_digest\":" + (i % 2 ? "null" : "\"" + digest + "\"") +
             ",\"stage\":" + std::to_string(i % 4) + "}";
    }
    out += "]";
    return out;
  }();
  return text;
}

void BM_RecordListText(benchmark::State& state) {
  // Fetched before the loop, so building the text is not timed.
  const std::string& text = list_text();
  for (auto _ : state) {
    // The list is local to the loop body, so freeing it counts in the time, as it does for the
    // anchor's tree.
    auto list = read_json_text<std::vector<Target>>(text);
    if (!list) state.SkipWithError(list.error().message.c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordListText)->Unit(benchmark::kMillisecond);

void BM_OrderedJsonParse(benchmark::State& state) {
  const std::string& text = list_text();
  for (auto _ : state) {
    // Malformed text would throw here instead of returning an error, so there is no result to
    // check.
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OrderedJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The names must equal the registered run names, ours before the anchor. If either has no
  // recorded time, for instance because a filter left it out, no ratio is printed. With ours at 4
  // ms and the anchor at 8 ms the line ends in 2.00.
  return tessaline::bench::run(argc, argv,
                               {{"record_reading", "BM_RecordListText", "BM_OrderedJsonParse"}});
}

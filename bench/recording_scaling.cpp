// What one recorded event costs as the storage index grows. Every append
// opens the index (lock, read, base64, authenticated decryption, parse and
// checks of every entry), recounts the recording files for the quota check
// and writes and flushes one frame; there is no cache between events, so
// the cost grows with the number of recordings the scope keeps.
//   BM_RecordEvent/<entries>: one 4096-byte output event appended to a
//     recording whose scope index holds <entries> entries (the recording's
//     own among them); up to 255 of the others also have a file in the
//     directory (the directory holds at most 256).
//   BM_OpenIndex/<entries>: the index open alone.
// The directory lives on tmpfs (/dev/shm when present), so the figures are
// the program's own cost rather than a disk's flush latency. No goal: the
// figures say how the per-event cost scales.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/recording_events.h"
#include "src/terminal/recording/capture_storage.h"
#include "src/terminal/recording/capture_writer.h"

namespace {

using namespace tessaline;
using terminal::capture_records::WrapBinding;
namespace storage = terminal::capture_storage;

using bench::kEventBytes;
using bench::output_header;

constexpr std::int64_t kIndexSizes[] = {1, 256, 1024};

std::string numbered_uuid(std::uint32_t high, std::uint64_t low) {
  char text[64];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", high,
                static_cast<unsigned long long>(low));
  return text;
}

// The recording under test sorts after every other entry of its index.
WrapBinding bench_binding() {
  WrapBinding binding = bench::bench_binding();
  binding.recording_id = numbered_uuid(0xffffffff, 1);
  return binding;
}

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kEventBytes);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(" abcdefghijklmnopqrstuvwxyz0123456789\n"[i * 7 % 38]);
    return out;
  }();
  return bytes;
}

// A scope directory whose index holds `entries` entries, the last one (by
// id) the recording under test, which is registered by its own creation.
class ScopeDirectory {
 public:
  explicit ScopeDirectory(std::int64_t entries) {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string pattern = (base / "tessaline-scaling-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    directory_ = root_ / "scope";
    const WrapBinding binding = bench_binding();
    scope_ = *storage::recording_scope_digest(binding);
    auto context = storage::check_recording_storage_scope(directory_, key_, scope_);
    if (!context) std::abort();
    auto store = storage::open_recording_storage(*context);
    if (!store) std::abort();
    for (std::int64_t i = 0; i + 1 < entries; ++i) {
      const std::string id = numbered_uuid(static_cast<std::uint32_t>(i), i);
      store->state.records[id] =
          storage::Metadata{binding.session_id, 1'765'000'000'000 + static_cast<std::uint64_t>(i),
                            false, std::nullopt};
      if (i < 255)
        std::ofstream(directory_ / (id + ".vrec"), std::ios::binary) << std::string(4096, 'r');
    }
    if (entries > 1 && !storage::save_recording_storage(*store)) std::abort();
  }
  ~ScopeDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& directory() const { return directory_; }
  const SecretBytes& key() const { return key_; }
  const std::string& scope() const { return scope_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path directory_;
  std::string scope_;
  SecretBytes key_ = SecretBytes(32, 0x5a);
};

void BM_RecordEvent(benchmark::State& state) {
  ScopeDirectory scope(state.range(0));
  const WrapBinding binding = bench_binding();
  auto writer = terminal::capture_writer::create_recording_file(
      scope.directory() / (binding.recording_id + ".vrec"), scope.key(), output_header(binding, 1),
      payload());
  if (!writer) {
    state.SkipWithError(writer.error().message.c_str());
    return;
  }
  std::uint64_t index = 2;
  for (auto _ : state) {
    auto appended = terminal::capture_writer::append_recording_event(
        *writer, output_header(binding, index++), payload());
    if (!appended) {
      state.SkipWithError(appended.error().message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kEventBytes));
}

void BM_OpenIndex(benchmark::State& state) {
  ScopeDirectory scope(state.range(0));
  auto context =
      storage::check_recording_storage_scope(scope.directory(), scope.key(), scope.scope());
  if (!context) std::abort();
  for (auto _ : state) {
    auto store = storage::open_recording_storage(*context);
    if (!store) {
      state.SkipWithError(store.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(store);
  }
}

BENCHMARK(BM_RecordEvent)
    ->Arg(1)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000);
BENCHMARK(BM_OpenIndex)->Arg(1)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return tessaline::bench::run_then(
      argc, argv, [](const tessaline::bench::RecordingReporter& reporter) {
        for (const std::int64_t entries : kIndexSizes) {
          const std::string count = std::to_string(entries);
          const auto* event = reporter.times(
              std::string("BM_RecordEvent/").append(count).append("/iterations:2000"));
          if (event != nullptr)
            std::printf(
                "recording_event_index_%s: %.1f us per 4096-byte event (%s index "
                "entries)\n",
                count.c_str(), event->front() * 1e6, count.c_str());
          const auto* open = reporter.times(std::string("BM_OpenIndex/").append(count));
          if (open != nullptr)
            std::printf("recording_index_open_%s: %.1f us per open (%s index entries)\n",
                        count.c_str(), open->front() * 1e6, count.c_str());
        }
      });
}

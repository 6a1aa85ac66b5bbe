// Reading the IPC byte array "bytes" of 16 MiB (about 57 MB of JSON text).
// Memory: the peak heap bytes allocated while reading, beyond the input text,
// against the decoded size (goal: a peak under twice the decoded size) and
// against the tree's peak. Time: the streaming reader against parsing the
// same text into a JSON value tree. Every ratio line is higher-is-better.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>

#include "bench/ratio_reporter.h"
#include "common/json.h"
#include "platform/shell/args.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(std::size_t size) {
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Every allocation carries its size in a header so frees can be counted.
void* operator new(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + 16));
  if (block == nullptr) throw std::bad_alloc();
  *block = size;
  note_alloc(size);
  return reinterpret_cast<char*>(block) + 16;
}
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - 16);
  g_live.fetch_sub(*block);
  std::free(block);
}
void operator delete(void* pointer, std::size_t) noexcept {
  operator delete(pointer);
}

namespace {

using tessaline::bench::RecordingReporter;

constexpr std::size_t kBytes = tessaline::shell::kMaxIpcBytes;

const std::string& payload_text() {
  static const std::string text = [] {
    std::mt19937 random(7);
    std::string out = R"({"fileName":"varex-works-plan.json","bytes":[)";
    out.reserve(kBytes * 4 + 64);
    for (std::size_t i = 0; i < kBytes; ++i) {
      if (i != 0) out += ',';
      out += std::to_string(random() & 0xff);
    }
    out += "]}";
    return out;
  }();
  return text;
}

tessaline::shell::InvokePayload payload() {
  static const auto shared = std::make_shared<const std::string>(payload_text());
  return tessaline::shell::InvokePayload(shared);
}

void BM_StreamingReader(benchmark::State& state) {
  const auto call = payload();
  for (auto _ : state) {
    auto bytes = tessaline::shell::read_bytes_arg(call, "save_plan_export", "bytes");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_StreamingReader)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ValueTreeAnchor(benchmark::State& state) {
  const auto& text = payload_text();
  for (auto _ : state) {
    auto value = tessaline::Json::parse(text);
    auto bytes = value["bytes"].get<std::vector<std::uint8_t>>();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ValueTreeAnchor)->Unit(benchmark::kMillisecond)->Iterations(1);

template <class F>
std::size_t peak_beyond_now(F&& work) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  work();
  return g_peak.load() - before;
}

double seconds_of(void (*work)()) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void read_streaming() {
  auto bytes = tessaline::shell::read_bytes_arg(payload(), "save_plan_export", "bytes");
  if (!bytes || bytes->size() != kBytes) std::abort();
}

void read_tree() {
  auto value = tessaline::Json::parse(payload_text());
  auto bytes = value["bytes"].get<std::vector<std::uint8_t>>();
  if (bytes.size() != kBytes) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)payload();  // the input text exists before any measurement
  const std::size_t ours = peak_beyond_now(read_streaming);
  const std::size_t tree = peak_beyond_now(read_tree);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const double streaming_seconds = seconds_of(read_streaming);
  const double tree_seconds = seconds_of(read_tree);
  // Higher is better on every line: the decoded size over our peak (goal:
  // at least 0.5), the tree's peak over ours, the tree's time over ours.
  std::printf("ipc_bytes_peak_memory: streaming_peak/decoded_size = %.2f (%zu bytes at peak)\n",
              static_cast<double>(kBytes) / static_cast<double>(ours), ours);
  std::printf("ipc_bytes_tree_memory: streaming_peak/tree_peak = %.2f (tree: %zu bytes)\n",
              static_cast<double>(tree) / static_cast<double>(ours), tree);
  std::printf("ipc_bytes_time: streaming/tree = %.2f (%.3f s against %.3f s)\n",
              tree_seconds / streaming_seconds, streaming_seconds, tree_seconds);
  benchmark::Shutdown();
  return 0;
}

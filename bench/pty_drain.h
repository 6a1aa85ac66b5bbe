// Draining a pseudo terminal as fast as it goes, for the benchmarks: a
// child in raw mode writes a fixed amount of text and the caller reads all
// of it in 4096-byte chunks through the platform reader, handing each chunk
// to `consume`. With an empty consumer this is the raw throughput a session
// pipeline is measured against; a pipeline benchmark passes its own
// per-chunk work (acceptance, screen model, queue) as the consumer.
//
// Blocking; one drain per thread.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/result.h"
#include "platform/pty/pseudo_terminal.h"

namespace tessaline::bench {

inline constexpr std::uint64_t kDrainBytes = 256ull << 20;
inline constexpr std::size_t kDrainChunk = 4096;

// The child's command: raw mode (no output processing, no echo), then
// exactly `bytes` bytes of text lines on standard output.
inline std::string drain_writer_script(std::uint64_t bytes) {
  return "stty raw -echo && yes 'tessaline drains a pseudo terminal 0123456789 abcdefghij' | "
         "head -c " +
         std::to_string(bytes);
}

// The number of bytes read before the output ended.
inline Result<std::uint64_t> drain_pty(
    std::uint64_t bytes, const std::function<void(std::span<const std::uint8_t>)>& consume = {}) {
  using namespace platform::pty;
  auto pair = TRY(open_pseudo_terminal(TerminalSize{24, 80}));
  auto reader = TRY(pair.master->take_reader());
  auto child = TRY(pair.slave->spawn(
      Command{"/bin/sh", {"-c", drain_writer_script(bytes)}, {{"PATH", "/usr/bin:/bin"}}, {}}));
  pair.slave.reset();  // the end of output is the child's last handle closing
  std::uint8_t buffer[kDrainChunk];
  std::uint64_t total = 0;
  for (;;) {
    const IoResult result = reader->read(buffer);
    if (result.status == IoStatus::transferred) {
      total += result.bytes;
      if (consume) consume(std::span<const std::uint8_t>(buffer, result.bytes));
      continue;
    }
    if (result.status == IoStatus::interrupted || result.status == IoStatus::would_block) continue;
    if (result.status == IoStatus::end_of_output) break;
    return fail("pty drain: read failed");
  }
  TRY(child->wait());
  return total;
}

// The anchor benchmark's body: one 256 MiB drain per iteration.
inline void run_drain_benchmark(benchmark::State& state) {
  for (auto _ : state) {
    auto drained = drain_pty(kDrainBytes);
    if (!drained || *drained != kDrainBytes) {
      state.SkipWithError(drained ? "short drain" : drained.error().message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDrainBytes));
}

}  // namespace tessaline::bench

// The binding and output-event headers the recording benchmarks seal and
// write: one fixed scope, session and recording, 4096-byte output events in
// order from event 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/terminal/recording/capture_records.h"

namespace tessaline::bench {

inline constexpr std::size_t kEventBytes = 4096;

inline terminal::capture_records::WrapBinding bench_binding() {
  terminal::capture_records::WrapBinding binding;
  binding.origin = "https://api.example.test";
  binding.owner_id = "user-0001";
  binding.tenant_id = "tenant-0001";
  binding.workspace_id = "workspace-0001";
  binding.session_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  binding.recording_id = "0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9";
  return binding;
}

// The header of output event `index` (from 1), each covering kEventBytes.
inline terminal::capture_records::RecordHeader output_header(
    const terminal::capture_records::WrapBinding& binding, std::uint64_t index) {
  terminal::capture_records::RecordHeader header =
      terminal::capture_records::binding_header(binding);
  header.event_index = index;
  header.sequence = index;
  header.kind = terminal::capture_records::RecordKind::output;
  header.wall_time_ms = 1'765'843'200'000 + index;
  header.monotonic_ns = index * 1000;
  header.start_offset = (index - 1) * kEventBytes;
  header.end_offset = index * kEventBytes;
  return header;
}

}  // namespace tessaline::bench

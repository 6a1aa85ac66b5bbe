// Test-side builders of recordings: bindings and headers, deterministic and
// failing random sources, a minimal recording file writer (magic, key frame,
// sealed events) and a private temporary directory. The product's writer is
// not used here, so the readers are checked against files built only from
// the cipher and the record writers.
//
// Not thread-safe; one fixture per test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/secret.h"
#include "src/terminal/recording/capture_records.h"

namespace tessaline::test_support {

using terminal::capture_records::GapReason;
using terminal::capture_records::RecordHeader;
using terminal::capture_records::RecordKind;
using terminal::capture_records::WrapBinding;

inline constexpr std::string_view kSessionId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr std::string_view kRecordingId = "0a1b2c3d-4e5f-4061-9273-a4b5c6d7e8f9";

WrapBinding test_binding();
RecordHeader test_header(const WrapBinding& binding, std::uint64_t event_index,
                         std::uint64_t sequence, RecordKind kind, std::uint64_t start,
                         std::uint64_t end, std::optional<GapReason> gap = std::nullopt);

// Distinct bytes on every draw (a counter under a seed), fast enough for a
// million nonces.
class CountingRandom final : public RandomSource {
 public:
  explicit CountingRandom(std::uint64_t seed = 1) : counter_(seed << 32) {}
  Result<void> fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t counter_;
};

// Always the same bytes (every nonce draw after the first is a duplicate).
class ConstantRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override;
};

// Fails every draw after the first `allowed` ones.
class FailingRandom final : public RandomSource {
 public:
  explicit FailingRandom(int allowed = 0) : allowed_(allowed) {}
  Result<void> fill(std::span<std::uint8_t> out) override;

 private:
  int allowed_;
  CountingRandom inner_;
};

SecretBytes test_wrapping_key(std::uint8_t first = 0x11);

struct TestEvent {
  RecordHeader header;
  std::string payload;
};

// An output event for each chunk, then (when `end`) an end event.
std::vector<TestEvent> output_events(const WrapBinding& binding,
                                     const std::vector<std::string>& chunks, bool end);

struct BuiltRecording {
  std::vector<std::uint8_t> bytes;
  // Offset of every frame's length prefix: [0] the key frame, then events.
  std::vector<std::size_t> frame_offsets;
};

// magic, key frame (the first event's binding), one frame per event.
BuiltRecording build_recording(std::span<const std::uint8_t> wrapping_key,
                               const std::vector<TestEvent>& events);

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// A 0700 directory under the system temporary directory, removed with all
// its contents at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace tessaline::test_support

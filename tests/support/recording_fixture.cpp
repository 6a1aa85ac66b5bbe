/*
 * Builds encrypted recordings in memory from fixed identities and times. output_events turns text
 * chunks into events with running offsets; build_recording seals them under one new cipher, wraps
 * that cipher's key and lays everything out as length-prefixed frames. The random sources give
 * counting, constant or failing results, and the file helpers and temporary directory let tests
 * keep recordings on disk.
 */
#include "tests/support/recording_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/hex.h"
#include "src/terminal/recording/capture_crypto.h"

namespace tessaline::test_support {

namespace cc = terminal::capture_crypto;
namespace cr = terminal::capture_records;

WrapBinding test_binding() {
  return WrapBinding{1,
                     "https://api.example.test",
                     "user-1",
                     "tenant-1",
                     "workspace-1",
                     std::string(kSessionId),
                     std::string(kRecordingId)};
}

RecordHeader test_header(const WrapBinding& binding, std::uint64_t event_index,
                         std::uint64_t sequence, RecordKind kind, std::uint64_t start,
                         std::uint64_t end, std::optional<GapReason> gap) {
  RecordHeader header = cr::binding_header(binding);
  header.event_index = event_index;
  header.sequence = sequence;
  header.kind = kind;
  header.gap_reason = gap;
  // Both times follow from the event index alone, 10 ms of wall time and 1 ms of monotonic time
  // per event, so equal arguments give equal headers. Index 3 gives 1'700'000'000'030 ms and
  // 3'000'000 ns.
  header.wall_time_ms = 1'700'000'000'000 + event_index * 10;
  header.monotonic_ns = event_index * 1'000'000;
  header.start_offset = start;
  header.end_offset = end;
  return header;
}

// Writes the counter low byte first, raising it before each block of eight bytes. From a counter
// of 0, a fill of 10 bytes gives 01, seven zeros, 02, 00. The counter carries on between calls,
// and a new call starts a new block even if the last one stopped inside one.
Result<void> CountingRandom::fill(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i % 8 == 0) ++counter_;
    out[i] = static_cast<std::uint8_t>(counter_ >> (8 * (i % 8)));
  }
  return {};
}

// Repeated fills give the same bytes, so values that normally differ between draws come out equal.
Result<void> ConstantRandom::fill(std::span<std::uint8_t> out) {
  for (auto& byte : out) byte = 0x5a;
  return {};
}

// Counts calls, not bytes: with allowed_ at 2, two fills go to inner_ and the third fails, leaving
// the buffer as it was.
Result<void> FailingRandom::fill(std::span<std::uint8_t> out) {
  if (allowed_ <= 0) return fail("random source failed");
  --allowed_;
  return inner_.fill(out);
}

SecretBytes test_wrapping_key(std::uint8_t first) {
  SecretBytes key(32);
  // Byte i is first + 7i modulo 256, so different values of first give different keys; first = 1
  // gives 1, 8, 15 and so on up to 218.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i * 7);
  return key;
}

// Offsets count payload bytes without gaps: "ab" and "c" give the ranges 0 to 2 and 2 to 3, with
// index and sequence 1 and 2. The end event then takes index 3 but repeats sequence 2, and its
// range 3 to 3 is empty. With no chunks it has index 1 and sequence 0.
std::vector<TestEvent> output_events(const WrapBinding& binding,
                                     const std::vector<std::string>& chunks, bool end) {
  std::vector<TestEvent> events;
  std::uint64_t offset = 0;
  std::uint64_t index = 1;
  for (const std::string& chunk : chunks) {
    events.push_back(
        {test_header(binding, index, index, RecordKind::output, offset, offset + chunk.size()),
         chunk});
    offset += chunk.size();
    ++index;
  }
  if (end)
    events.push_back({test_header(binding, index, index - 1, RecordKind::end, offset, offset), ""});
  return events;
}

namespace {

// A frame is a four-byte length, high byte first, followed by the payload; 300 bytes start with 00
// 00 01 2c. The offset is noted before the length is written, so it points at the length and not
// at the payload.
void append_frame(BuiltRecording& built, std::string_view payload) {
  built.frame_offsets.push_back(built.bytes.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    built.bytes.push_back(static_cast<std::uint8_t>(length >> shift));
  built.bytes.insert(built.bytes.end(), payload.begin(), payload.end());
}

[[noreturn]] void fixture_failure(const std::string& what) {
  throw std::runtime_error(what);
}

}  // namespace

BuiltRecording build_recording(std::span<const std::uint8_t> wrapping_key,
                               const std::vector<TestEvent>& events) {
  auto cipher = cc::new_recording_cipher();
  if (!cipher) fixture_failure(cipher.error().message);
  std::vector<std::string> frames;
  for (const TestEvent& event : events) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(event.payload.data());
    auto sealed = cc::seal_recording_event(*cipher, event.header, {bytes, event.payload.size()});
    if (!sealed) fixture_failure(sealed.error().message);
    std::string text;
    cr::serialize_encrypted_record(text, *sealed);
    frames.push_back(std::move(text));
  }
  // The binding comes from the first event's header, so events must not be empty.
  auto dek =
      cc::wrap_recording_key(*cipher, wrapping_key, cr::header_binding(events.front().header));
  if (!dek) fixture_failure(dek.error().message);
  BuiltRecording built;
  // These eight bytes precede the first frame, so frame_offsets[0] is 8. That frame holds the
  // wrapped key, which puts event i in frame i + 1.
  built.bytes.assign({'V', 'W', 'R', 'E', 'C', '0', '0', '1'});
  std::string key_text;
  cr::serialize_wrapped_dek(key_text, *dek);
  append_frame(built, key_text);
  for (const std::string& frame : frames) append_frame(built, frame);
  return built;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) fixture_failure("cannot write " + path.string());
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an exception.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) fixture_failure("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code does not throw on a failed removal; an exception leaving a
  // destructor would end the test program.
  std::filesystem::remove_all(path_, ignored);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  return hex_lower(bytes);
}

}  // namespace tessaline::test_support

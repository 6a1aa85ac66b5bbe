// Recording reads for context: the two readers that hand the context
// compiler exactly the recorded output it may cite. `read_context_recording`
// collects the consented output of a range of events (with a marker for
// each gap), or the text of the consented screen snapshots in it;
// `read_command_provenance` collects exactly the output bytes of one command
// range while it rebuilds the command ranges, so that the caller can
// confirm the range still exists unchanged. Both feed the events of the
// range into a source digest: per event, the header's length (8 bytes big
// endian), the header's compact JSON, the plaintext's length and the
// plaintext.
//
// Both run the budgeted whole-file validation: every event of the file is
// read, checked and decrypted, also those outside the range, so a recording
// is cited only when the whole file is intact. Plaintext never outlives its
// event.
//
// Thread-safety: each call blocks on file reads and shares nothing; the
// sink belongs to the caller, who reads it only after a successful call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/terminal/capture_file.h"
#include "src/terminal/capture_records.h"
#include "src/terminal/context_commands.h"

namespace tessaline::terminal::capture_context {

using capture_file::BudgetedScan;
using capture_records::RecordHeader;
using capture_records::WrapBinding;

inline constexpr std::size_t kMostOutputText = 1'048'576;
inline constexpr std::size_t kMostGapEvents = 128;

// A recording source of a context request: inclusive event indices, and
// whether the screen snapshots of the range are cited instead of output.
struct SourceSelection {
  std::string recording_id;
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  bool snapshot = false;

  friend bool operator==(const SourceSelection&, const SourceSelection&) = default;
};

struct RecordingContextSink {
  SourceSelection selection;
  std::uint64_t events_in_range = 0;
  std::optional<RecordHeader> first_header;
  std::optional<RecordHeader> last_header;
  crypto::Sha256 digest;
  bool snapshot_required = false;
  SecretString text;
  bool over_budget = false;
  std::vector<std::uint64_t> gap_events;
};

struct CommandProvenanceSink {
  context_commands::CommandRangeScanner scanner;
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  crypto::Sha256 digest;
  SecretBytes output;
};

Result<BudgetedScan> read_context_recording(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> wrapping_key,
                                            const WrapBinding& expected, std::uint64_t budget,
                                            RecordingContextSink& sink);

Result<BudgetedScan> read_command_provenance(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> wrapping_key,
                                             const WrapBinding& expected, std::uint64_t budget,
                                             CommandProvenanceSink& sink);

}  // namespace tessaline::terminal::capture_context

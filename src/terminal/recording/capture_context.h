// Recording reads for context: `read_context_recording` hands the context
// compiler exactly the recorded output it may cite, the consented output of
// a range of events (with a marker for each gap) or the text of the
// consented screen snapshots in it. It feeds the events of the range into a
// source digest: per event, the header's length (8 bytes big endian), the
// header's compact JSON, the plaintext's length and the plaintext; the
// command provenance read of `context_commands` frames its digest the same
// way (`digest_context_event`). The recording source of a context request,
// `SourceSelection`, is here with its reader and writers.
//
// It runs the budgeted whole-file validation: every event of the file is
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
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/record_reader.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_records.h"

namespace tessaline::terminal::capture_context {

using capture_file::BudgetedScan;
using capture_records::RecordHeader;
using capture_records::WrapBinding;

inline constexpr std::size_t kMostOutputText = 1'048'576;
inline constexpr std::size_t kMostGapEvents = 128;

// Who a context request runs for.
struct RequesterIdentity {
  std::string origin;
  std::string tenant_id;
  std::string workspace_id;
  std::string owner_id;
};

// origin, owner_id, tenant_id and workspace_id equal, byte for byte; the
// session and recording ids are not compared.
bool binding_matches_requester(const RequesterIdentity& requester, const WrapBinding& binding);

// A recording source of a context request: inclusive event indices, and
// whether the screen snapshots of the range are cited instead of output.
struct SourceSelection {
  std::string recording_id;
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  bool snapshot = false;

  friend bool operator==(const SourceSelection&, const SourceSelection&) = default;
};

// Shape and types only: the context request check judges the range.
constexpr auto describe_record(records::RecordTag<SourceSelection>) {
  using records::field;
  using S = SourceSelection;
  return records::record<S>("SourceSelection", field("recording_id", &S::recording_id),
                            field("first_event", &S::first_event),
                            field("last_event", &S::last_event), field("snapshot", &S::snapshot));
}

Result<SourceSelection> deserialize_source_selection(const Json& value);
Json serialize_source_selection_to_value(const SourceSelection& selection);
std::string serialize_source_selection_json(const SourceSelection& selection);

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

Result<BudgetedScan> read_context_recording(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> wrapping_key,
                                            const WrapBinding& expected, std::uint64_t budget,
                                            RecordingContextSink& sink);

// Feeds one in-range event into a source digest: the header's length (8
// bytes big endian), the header's compact JSON, the plaintext's length and
// the plaintext; `failure` when the header cannot be written.
Result<void> digest_context_event(crypto::Sha256& digest, const RecordHeader& header,
                                  std::span<const std::uint8_t> plain, std::string_view failure);

// The event lies within [first, last].
inline bool event_in_range(const RecordHeader& header, std::uint64_t first, std::uint64_t last) {
  return header.event_index >= first && header.event_index <= last;
}

}  // namespace tessaline::terminal::capture_context

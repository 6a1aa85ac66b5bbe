// Command ranges of recordings: the stretches of a recording's output that
// the shell framed with OSC 133 semantic prompt marks as one command's
// output (after a C mark, up to the D mark that follows, with the exit
// status the D mark may report). The ranges are inferred from what the
// shell printed; they say nothing about what was executed, so everything
// built from them carries the basis "inferred_osc133_output_markers" and no
// execution authority.
//
// Here are the marker scanner fed with a recording's decrypted events, the
// `CommandRange` record and its identifier, the command provenance read, the
// recording citation, the command selection and citation (their readers and
// writers) with the citation's check, the listing of a recording's ranges and
// the read of one range for context (two whole-file passes that must agree).
//
// Thread-safety: a CommandRangeScanner belongs to one pass on one thread.
// The recording operations block on file reads, take no lock and share
// nothing between calls.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/record_reader.h"
#include "src/terminal/recording/capture_context.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_records.h"

namespace tessaline::terminal::context_commands {

using capture_records::RecordHeader;
using capture_records::WrapBinding;

inline constexpr std::string_view kCommandBasis = "inferred_osc133_output_markers";
inline constexpr std::size_t kMostRanges = 128;
inline constexpr std::size_t kPayloadLimit = 64;
inline constexpr std::uint64_t kMostRangeEvents = 100'000;
inline constexpr std::uint64_t kMostRangeOutput = 1'048'576;

struct CommandRange {
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::optional<std::uint8_t> reported_exit_status;

  friend bool operator==(const CommandRange&, const CommandRange&) = default;
};

// Only ever written; the table fixes the member order the identifier
// depends on.
constexpr auto describe_record(records::RecordTag<CommandRange>) {
  using records::field;
  using R = CommandRange;
  return records::record<R>(
      "CommandRange", field("first_event", &R::first_event), field("last_event", &R::last_event),
      field("first_sequence", &R::first_sequence), field("last_sequence", &R::last_sequence),
      field("start_offset", &R::start_offset), field("end_offset", &R::end_offset),
      field("reported_exit_status", &R::reported_exit_status));
}

// The seven members in declaration order; the status as null when absent.
Json serialize_command_range_to_value(const CommandRange& range);

// The range's identifier within one recording: the SHA-256 (64 lower-case
// hex) of ["inferred_osc133_output_markers", recording_id, range] written
// compactly with the range's members in declaration order.
std::string serialize_command_range(const CommandRange& range, std::string_view recording_id);

// One {"command_range_id", "range"} object per range, in order.
Json command_range_entry_projection(std::span<const CommandRange> ranges,
                                    std::string_view recording_id);

// The state of one pass over one recording's events.
class CommandRangeScanner {
 public:
  const std::vector<CommandRange>& ranges() const { return ranges_; }
  bool incomplete_range() const { return open_.has_value(); }
  std::uint64_t discarded_ranges() const { return discarded_ranges_; }
  std::uint64_t invalid_markers() const { return invalid_markers_; }
  bool range_limit_reached() const { return range_limit_reached_; }

 private:
  friend void read_command_range_events(CommandRangeScanner&, const RecordHeader&,
                                        std::span<const std::uint8_t>);
  enum class Parser : std::uint8_t { ground, escape, control_sequence, ignored_string, osc };
  struct Position {
    std::uint64_t event_index = 0;
    std::uint64_t sequence = 0;
    std::uint64_t offset = 0;
  };
  struct OpenRange {
    std::uint64_t first_event = 0;
    std::uint64_t first_sequence = 0;
    std::uint64_t start_offset = 0;
  };

  void scan_byte(const RecordHeader& header, std::uint64_t offset, std::uint8_t byte);
  void terminate_payload(const RecordHeader& header, std::uint64_t terminator_offset);
  void cancel_payload();
  void invalid_marker();
  void finish_range(std::optional<std::uint8_t> status);
  void abandon_open_range();
  void reset();
  bool payload_is_marker() const;

  std::optional<OpenRange> open_;
  std::optional<std::uint64_t> expected_offset_;
  std::vector<CommandRange> ranges_;
  std::uint64_t discarded_ranges_ = 0;
  std::uint64_t invalid_markers_ = 0;
  bool range_limit_reached_ = false;
  Parser parser_ = Parser::ground;
  std::array<std::uint8_t, kPayloadLimit> payload_{};
  std::size_t payload_size_ = 0;
  bool esc_seen_ = false;         // OSC payload or ignored string: the last byte was ESC
  bool payload_invalid_ = false;  // over 64 bytes or a stray ESC
  Position sequence_start_;       // the ESC that began the current sequence
  int continuation_bytes_ = 0;    // UTF-8 bytes still expected for the current character
};

// Feeds one decrypted event; snapshot and end events are ignored, a gap or
// an output event that does not continue the previous one abandons an open
// range. Never fails: irregularities are counted.
void read_command_range_events(CommandRangeScanner& scanner, const RecordHeader& header,
                               std::span<const std::uint8_t> bytes);

// The first range, in scanner order, whose identifier for `recording_id`
// is `command_range_id`.
const CommandRange* find_command_range(std::span<const CommandRange> ranges,
                                       std::string_view recording_id,
                                       std::string_view command_range_id);

// The second pass of a command read: the ranges rebuilt from every event,
// the output bytes of the window [start_offset, end_offset) and the framed
// digest of the events first_event to last_event.
struct CommandProvenanceSink {
  CommandRangeScanner scanner;
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  crypto::Sha256 digest;
  SecretBytes output;
};

// Collects exactly the output bytes of one command range while it rebuilds
// the command ranges, so that the caller can confirm the range still exists
// unchanged; over the budgeted whole-file validation, like every recording
// read for context.
Result<capture_file::BudgetedScan> read_command_provenance(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const WrapBinding& expected, std::uint64_t budget, CommandProvenanceSink& sink);

// ---- Citations ---------------------------------------------------------------

// The recording citation of a context item. Its readers and those of the
// command records below check shape and types only (exactly the declared
// members, or the array of them); the saved-context validation applies the
// value rules.
struct Citation {
  std::string recording_id;
  std::string session_id;
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::string source_digest;
  bool snapshot = false;
  bool inferred_boundary = false;
  std::vector<std::uint64_t> gap_events;
  bool recording_sealed = false;
  bool replacement_characters = false;

  friend bool operator==(const Citation&, const Citation&) = default;
};

constexpr auto describe_record(records::RecordTag<Citation>) {
  using records::field;
  using C = Citation;
  return records::record<C>(
      "Citation", field("recording_id", &C::recording_id), field("session_id", &C::session_id),
      field("first_event", &C::first_event), field("last_event", &C::last_event),
      field("first_sequence", &C::first_sequence), field("last_sequence", &C::last_sequence),
      field("start_offset", &C::start_offset), field("end_offset", &C::end_offset),
      field("source_digest", &C::source_digest), field("snapshot", &C::snapshot),
      field("inferred_boundary", &C::inferred_boundary), field("gap_events", &C::gap_events),
      field("recording_sealed", &C::recording_sealed),
      field("replacement_characters", &C::replacement_characters));
}

Result<Citation> deserialize_recording_citation(const Json& value);
// All fourteen members, `gap_events` as an array even when empty.
Json serialize_citation_to_value(const Citation& citation);
std::string serialize_citation_json(const Citation& citation);

// `reported_exit_status` may be absent or null (no status) and is always
// written, as null when there is none; the array form gives all five.
struct CommandCitation {
  Citation command_recording;
  std::string command_range_id;
  std::optional<std::uint8_t> reported_exit_status;
  std::string basis;
  bool execution_authority = false;

  friend bool operator==(const CommandCitation&, const CommandCitation&) = default;
};

constexpr auto describe_record(records::RecordTag<CommandCitation>) {
  using records::field;
  using C = CommandCitation;
  return records::record<C>("CommandCitation", field("command_recording", &C::command_recording),
                            field("command_range_id", &C::command_range_id),
                            field("reported_exit_status", &C::reported_exit_status),
                            field("basis", &C::basis),
                            field("execution_authority", &C::execution_authority));
}

Result<CommandCitation> deserialize_command_citation(const Json& value);
Json serialize_command_citation_to_value(const CommandCitation& citation);
std::string serialize_command_citation_json(const CommandCitation& citation);

// A command citation that is consistent in itself and whose identifier is
// that of its range.
bool serialize_command_citation_basis(const CommandCitation& citation);

// ---- Recordings ----------------------------------------------------------------

struct CommandSelection {
  std::string recording_id;
  std::string command_range_id;

  friend bool operator==(const CommandSelection&, const CommandSelection&) = default;
};

constexpr auto describe_record(records::RecordTag<CommandSelection>) {
  using records::field;
  using S = CommandSelection;
  return records::record<S>("CommandSelection", field("recording_id", &S::recording_id),
                            field("command_range_id", &S::command_range_id));
}

Result<CommandSelection> deserialize_command_selection(const Json& value);
Json serialize_command_selection_to_value(const CommandSelection& selection);
std::string serialize_command_selection_json(const CommandSelection& selection);

struct ResolvedCommandRecording {
  std::filesystem::path path;
  WrapBinding binding;
};

// A source left out of the context, with the reason the compiler records.
struct Excluded {
  std::string_view reason;
  friend bool operator==(const Excluded&, const Excluded&) = default;
};

inline constexpr std::uint64_t kPassBudget = 67'108'864;
inline constexpr std::uint64_t kRequestBudget = 268'435'456;

// The recording file of `recording_id` for the requester, checked before
// any event is read: "source_unavailable" when missing, "scan_budget" when
// it or the request's running total would exceed its limit.
Result<std::variant<ResolvedCommandRecording, Excluded>> resolve_command_recording(
    const std::filesystem::path& recordings_dir,
    const capture_context::RequesterIdentity& requester, std::string_view recording_id,
    std::uint64_t bytes_scanned);

struct CommandRangeListing {
  std::string recording_id;
  std::string session_id;
  std::vector<CommandRange> ranges;
  bool recording_sealed = false;
  bool incomplete_range = false;
  std::uint64_t discarded_ranges = 0;
  std::uint64_t invalid_markers = 0;
  bool range_limit_reached = false;
};

// {recording_id, session_id, ranges, basis, execution_authority,
//  recording_sealed, incomplete_range, discarded_ranges, invalid_markers,
//  range_limit_reached}, the ranges as {command_range_id, range}.
Json serialize_command_range_listing(const CommandRangeListing& listing);

// Validates the whole recording and lists its ranges.
Result<CommandRangeListing> list_command_ranges(const std::filesystem::path& recordings_dir,
                                                const capture_context::RequesterIdentity& requester,
                                                std::span<const std::uint8_t> wrapping_key,
                                                std::string_view recording_id);

// One command range as a context item: its output, escaped, and its
// citation. The compiler adds the redaction when it projects the item.
struct CommandItem {
  CommandCitation citation;
  SecretString text;
};

// Reads the selected range for context; `bytes_scanned` is the request's
// running total and grows by what both passes read.
Result<std::variant<CommandItem, Excluded>> read_command_recording(
    const std::filesystem::path& recordings_dir,
    const capture_context::RequesterIdentity& requester, std::span<const std::uint8_t> wrapping_key,
    const CommandSelection& selection, std::uint64_t& bytes_scanned);

}  // namespace tessaline::terminal::context_commands

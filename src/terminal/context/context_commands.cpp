/*
 * Finds the commands in a terminal recording by following the OSC 133 markers in its output, and
 * turns one chosen command into cited, escaped text. Output events pass byte by byte through a
 * scanner in which a C marker opens a range and a D marker closes it; the bytes between them are
 * the command's output. A range is named by a digest over its recording id and bounds, so a
 * selection is answered by scanning again and comparing digests. Reading a command takes two
 * passes: the first finds the bounds, the second collects the bytes and the source digest and must
 * meet the same range again. Both passes draw on a byte count that the caller carries from source
 * to source.
 */
#include "src/terminal/context/context_commands.h"

#include <cstring>
#include <limits>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "src/records/compact_text.h"
#include "src/terminal/recording/capture_context.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/records/context_redaction.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal::context_commands {

namespace {

using capture_records::RecordKind;

// 0x9C, the one-byte form of `ESC \`, is also a valid UTF-8 continuation byte, which is why
// scan_byte keeps track of multi-byte characters.
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
constexpr std::uint8_t kStringTerminator = 0x9C;

bool cancels(std::uint8_t byte) {
  return byte == kCan || byte == kSub;
}

// The continuation bytes a byte announces when it starts a character.
int announced_continuations(std::uint8_t byte) {
  // C0, C1 and F5 to FF cannot start a UTF-8 character and announce nothing, so a byte from 0x80
  // to 0xBF right after one of them is still judged as a control.
  if (byte >= 0xC2 && byte <= 0xDF) return 1;
  if (byte >= 0xE0 && byte <= 0xEF) return 2;
  if (byte >= 0xF0 && byte <= 0xF4) return 3;
  return 0;
}

}  // namespace

Json serialize_command_range_to_value(const CommandRange& range) {
  return records::write_json(range);
}

// The digest is taken over the compact JSON array [basis, recording id, range]. The order of the
// parts and the written form of a range are therefore fixed: changing either renames ranges that
// stored selections and citations already refer to, and find_command_range would no longer match
// them.
std::string serialize_command_range(const CommandRange& range, std::string_view recording_id) {
  Json identity = Json::array();
  identity.push_back(kCommandBasis);
  identity.push_back(recording_id);
  identity.push_back(serialize_command_range_to_value(range));
  // A recording id that is not UTF-8 could not be written; such an id never
  // names a range, so it gets an identifier no listing hands out.
  return crypto::sha256_hex(records::compact_text(identity));
}

// Pairs each range with the identifier a later selection has to send back. No ranges give an empty
// array, not null.
Json command_range_entry_projection(std::span<const CommandRange> ranges,
                                    std::string_view recording_id) {
  Json entries = Json::array();
  for (const CommandRange& range : ranges) {
    Json entry = Json::object();
    entry["command_range_id"] = serialize_command_range(range, recording_id);
    entry["range"] = serialize_command_range_to_value(range);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ---- Scanner -------------------------------------------------------------------

void CommandRangeScanner::abandon_open_range() {
  // A loss is counted only when a range was open, so a reset or a prompt marker between commands
  // leaves the count alone.
  if (open_) {
    open_.reset();
    discarded_ranges_ += 1;
  }
}

// Used where the byte stream breaks: a sequence cut by lost bytes must not be joined to whatever
// follows. Finished ranges and the counters stay. Clearing expected_offset_ lets the next output
// event start at any offset.
void CommandRangeScanner::reset() {
  abandon_open_range();
  payload_size_ = 0;
  esc_seen_ = false;
  payload_invalid_ = false;
  parser_ = Parser::ground;
  expected_offset_.reset();
  continuation_bytes_ = 0;
}

// Other OSC strings, such as window titles, fail this test and are dropped without a count. The
// size is tested first because payload_ keeps old bytes after payload_size_ goes back to 0.
bool CommandRangeScanner::payload_is_marker() const {
  return payload_size_ >= 4 && std::memcmp(payload_.data(), "133;", 4) == 0;
}

// A damaged marker may have been the end of the open command or the start of another, so the open
// range is given up instead of being closed by a later D. esc_seen_ and payload_invalid_ may stay
// set here, since `ESC ]` clears both on entry.
void CommandRangeScanner::invalid_marker() {
  invalid_markers_ += 1;
  abandon_open_range();
  parser_ = Parser::ground;
  payload_size_ = 0;
  continuation_bytes_ = 0;
}

// CAN or SUB inside an ordinary string just drops it and keeps the open range; inside a `133;`
// payload it counts as an invalid marker and costs the open range.
void CommandRangeScanner::cancel_payload() {
  if (payload_is_marker()) {
    invalid_marker();
    return;
  }
  payload_size_ = 0;
  parser_ = Parser::ground;
}

// Closes the open range at the ESC of the D marker, so the marker's own bytes are not part of the
// output. A D with no open range, for example a second D in a row, counts as an invalid marker.
void CommandRangeScanner::finish_range(std::optional<std::uint8_t> status) {
  if (!open_) {
    invalid_markers_ += 1;
    return;
  }
  const CommandRange range{open_->first_event,
                           sequence_start_.event_index,
                           open_->first_sequence,
                           sequence_start_.sequence,
                           open_->start_offset,
                           sequence_start_.offset,
                           status};
  // Cleared before the checks, so that a range rejected below cannot be closed again by a later D.
  open_.reset();
  // The order of the events is tested before their difference is taken, so the subtraction cannot
  // go below zero. serialize_command_citation_basis applies the same bounds, and the two must stay
  // in step or listed ranges would give citations that fail there.
  if (range.first_event < 1 || range.first_event > range.last_event ||
      range.last_event - range.first_event > kMostRangeEvents ||
      range.last_sequence < range.first_sequence || range.end_offset < range.start_offset) {
    discarded_ranges_ += 1;
    return;
  }
  // Once the list is full, further ranges only raise this flag; they are not added to
  // discarded_ranges.
  if (ranges_.size() >= kMostRanges) {
    range_limit_reached_ = true;
    return;
  }
  ranges_.push_back(range);
}

// Judges a finished OSC payload. `terminator_offset` is the offset of the terminator's last byte:
// the BEL, the 0x9C or the backslash of `ESC \`.
void CommandRangeScanner::terminate_payload(const RecordHeader& header,
                                            std::uint64_t terminator_offset) {
  parser_ = Parser::ground;
  if (!payload_is_marker()) {
    payload_size_ = 0;
    return;
  }
  // Set when the payload ran past its limit or held a stray ESC. It matters only for payloads that
  // begin with `133;`, so an overlong title never reaches this point.
  if (payload_invalid_) {
    invalid_marker();
    return;
  }
  const std::string_view rest(reinterpret_cast<const char*>(payload_.data()) + 4,
                              payload_size_ - 4);
  // Only the count is reset. `rest` still views the bytes in payload_, which stay untouched until
  // this method returns.
  payload_size_ = 0;
  // A new prompt while a range is open means that its D never came, so the range is discarded
  // without an end.
  if (rest == "A" || rest == "B") {
    abandon_open_range();
  } else if (rest == "C") {
    abandon_open_range();
    // Output starts right after the terminator. With `ESC ]133;C BEL` at offsets 100 to 107 the
    // range starts at 108; if the ESC of the D marker is at 120, it ends there and holds 12 bytes.
    open_ = OpenRange{header.event_index, header.sequence, terminator_offset + 1};
  } else if (rest == "D") {
    finish_range(std::nullopt);
  } else if (rest.size() >= 3 && rest.size() <= 5 && rest.starts_with("D;") &&
             rest.substr(2).find_first_not_of("0123456789") == std::string_view::npos) {
    // One to three digits are left, so the value is at most 999 and cannot overflow. `D;130`
    // reports 130 and `D;007` reports 7, while `D;256` is an invalid marker.
    unsigned value = 0;
    for (const char digit : rest.substr(2)) value = value * 10 + static_cast<unsigned>(digit - '0');
    if (value > 255) {
      invalid_marker();
      return;
    }
    finish_range(static_cast<std::uint8_t>(value));
  } else {
    // The match is exact: `D;`, `D;1234` or an A with added parameters all end here and cost the
    // open range.
    invalid_marker();
  }
}

// Advances the parser by one byte. All state lives in the scanner, so a marker split over two
// adjoining output events is still read as one.
void CommandRangeScanner::scan_byte(const RecordHeader& header, std::uint64_t offset,
                                    std::uint8_t byte) {
  bool inside_character = false;
  // In the check mark E2 9C 93, E2 announces two continuations, so the 9C is taken as part of the
  // character and does not end a string. A byte that breaks off a character is judged afresh and
  // may announce its own.
  if (continuation_bytes_ > 0 && byte >= 0x80 && byte <= 0xBF) {
    continuation_bytes_ -= 1;
    inside_character = true;
  } else {
    continuation_bytes_ = announced_continuations(byte);
  }
  // 8-bit controls count only outside a multi-byte character.
  const bool c1 = !inside_character;
  const auto remember_escape = [&] {
    // This position becomes the end of the range if the sequence proves to be a D marker. The
    // event is kept as well, because the terminator may arrive in a later event than the ESC.
    sequence_start_ = Position{header.event_index, header.sequence, offset};
  };

  switch (parser_) {
    case Parser::ground:
      if (byte == kEsc) {
        parser_ = Parser::escape;
        remember_escape();
      } else if (c1 && byte == 0x9B) {
        parser_ = Parser::control_sequence;
      } else if (c1 &&
                 (byte == 0x90 || byte == 0x98 || byte == 0x9D || byte == 0x9E || byte == 0x9F)) {
        // Strings opened by an 8-bit control, 0x9D included, are skipped, so a marker counts only
        // in its `ESC ]` form.
        parser_ = Parser::ignored_string;
        esc_seen_ = false;
      }
      return;
    case Parser::escape:
      if (byte == kEsc) {
        // In a run of ESC bytes the last one starts the sequence, so the earlier ones count as
        // output before the marker.
        remember_escape();
      } else if (byte == '[') {
        parser_ = Parser::control_sequence;
      } else if (byte == ']') {
        parser_ = Parser::osc;
        payload_size_ = 0;
        esc_seen_ = false;
        payload_invalid_ = false;
      } else if (byte == 'P' || byte == 'X' || byte == '^' || byte == '_') {
        parser_ = Parser::ignored_string;
        esc_seen_ = false;
      } else {
        parser_ = Parser::ground;
      }
      return;
    case Parser::control_sequence:
      if (byte == kEsc) {
        parser_ = Parser::escape;
        remember_escape();
      } else if ((byte >= 0x40 && byte <= 0x7E) || cancels(byte)) {
        parser_ = Parser::ground;
      }
      return;
    case Parser::ignored_string:
      // BEL does not end these strings, so `ESC ]133;C BEL` carried inside a DCS string opens no
      // range.
      if ((esc_seen_ && byte == '\\') || (c1 && byte == kStringTerminator) || cancels(byte)) {
        parser_ = Parser::ground;
        esc_seen_ = false;
      } else {
        esc_seen_ = byte == kEsc;
      }
      return;
    case Parser::osc:
      break;
  }

  // Tested before the pending ESC, so BEL ends the payload whether or not an ESC came just before
  // it.
  if (byte == kBel) {
    terminate_payload(header, offset);
  } else if (esc_seen_) {
    if (byte == '\\' || (c1 && byte == kStringTerminator)) {
      terminate_payload(header, offset);
    } else if (cancels(byte)) {
      cancel_payload();
    } else if (byte == kEsc) {
      // esc_seen_ stays set, so a backslash after the second ESC still ends the string.
      payload_invalid_ = true;
    } else {
      // An ESC that does not begin a terminator spoils the payload but does not leave it: even
      // `ESC ]` starts no new string here, and the parser waits for a real terminator.
      payload_invalid_ = true;
      if (payload_size_ < kPayloadLimit) payload_[payload_size_++] = byte;
      esc_seen_ = false;
    }
  } else if (c1 && byte == kStringTerminator) {
    terminate_payload(header, offset);
  } else if (cancels(byte)) {
    cancel_payload();
  } else if (byte == kEsc) {
    esc_seen_ = true;
  } else if (payload_size_ < kPayloadLimit) {
    payload_[payload_size_++] = byte;
  } else {
    // Further bytes are dropped, but the string must still be followed to its end. The prefix kept
    // so far decides whether it is ignored or counted as an invalid marker.
    payload_invalid_ = true;
  }
}

void read_command_range_events(CommandRangeScanner& scanner, const RecordHeader& header,
                               std::span<const std::uint8_t> bytes) {
  // Snapshot and end events leave the parser as it is, so a range may run across them. A gap means
  // lost output and breaks any open range.
  switch (header.kind) {
    case RecordKind::snapshot:
    case RecordKind::end:
      return;
    case RecordKind::gap:
      scanner.reset();
      return;
    case RecordKind::output:
      break;
  }
  // Output must continue exactly where the last output event ended; a jump in either direction is
  // handled like a gap. There is nothing to compare for the first output event or the first one
  // after a reset.
  if (scanner.expected_offset_ && *scanner.expected_offset_ != header.start_offset) scanner.reset();
  for (std::size_t i = 0; i < bytes.size(); ++i)
    scanner.scan_byte(header, header.start_offset + i, bytes[i]);
  scanner.expected_offset_ = header.start_offset + bytes.size();
}

// Computes a digest for each range until one matches. The returned pointer refers into `ranges`
// and lives no longer than that storage; null means that no range has this identifier.
const CommandRange* find_command_range(std::span<const CommandRange> ranges,
                                       std::string_view recording_id,
                                       std::string_view command_range_id) {
  for (const CommandRange& range : ranges) {
    if (serialize_command_range(range, recording_id) == command_range_id) return &range;
  }
  return nullptr;
}

// ---- Citations -----------------------------------------------------------------

Result<Citation> deserialize_recording_citation(const Json& value) {
  return records::read_json_value<Citation>(value);
}

Json serialize_citation_to_value(const Citation& citation) {
  return records::write_json(citation);
}

std::string serialize_citation_json(const Citation& citation) {
  return records::write_compact_text(citation);
}

Result<CommandCitation> deserialize_command_citation(const Json& value) {
  return records::read_json_value<CommandCitation>(value);
}

Json serialize_command_citation_to_value(const CommandCitation& citation) {
  return records::write_json(citation);
}

std::string serialize_command_citation_json(const CommandCitation& citation) {
  return records::write_compact_text(citation);
}

Result<CommandSelection> deserialize_command_selection(const Json& value) {
  return records::read_json_value<CommandSelection>(value);
}

Json serialize_command_selection_to_value(const CommandSelection& selection) {
  return records::write_json(selection);
}

std::string serialize_command_selection_json(const CommandSelection& selection) {
  return records::write_compact_text(selection);
}

// Checks a command citation by itself, without opening the recording. The closing digest
// comparison ties the identifier to the recording id, the bounds and the exit status. The session
// id and source digest are checked for form only, and the sealed and replacement flags not at all.
bool serialize_command_citation_basis(const CommandCitation& citation) {
  const Citation& recording = citation.command_recording;
  if (!uuid::is_uuid(recording.recording_id) || !uuid::is_uuid(recording.session_id)) return false;
  if (!policy::is_hex_digest_64(citation.command_range_id) ||
      !policy::is_hex_digest_64(recording.source_digest))
    return false;
  if (recording.first_event < 1 || recording.first_event > recording.last_event ||
      recording.last_event - recording.first_event > kMostRangeEvents ||
      recording.last_sequence < recording.first_sequence ||
      recording.end_offset < recording.start_offset)
    return false;
  // These values match what read_command_recording writes. A gap resets the scanner, so no command
  // range can span one and gap_events must be empty.
  if (recording.snapshot || !recording.inferred_boundary || !recording.gap_events.empty())
    return false;
  if (citation.basis != kCommandBasis || citation.execution_authority) return false;
  // The members are given by position, in the same order as in finish_range; swapping two of them
  // would change the digest.
  const CommandRange range{recording.first_event,        recording.last_event,
                           recording.first_sequence,     recording.last_sequence,
                           recording.start_offset,       recording.end_offset,
                           citation.reported_exit_status};
  return serialize_command_range(range, recording.recording_id) == citation.command_range_id;
}

// ---- Recordings ------------------------------------------------------------------

Result<capture_file::BudgetedScan> read_command_provenance(
    const std::filesystem::path& path, std::span<const std::uint8_t> wrapping_key,
    const WrapBinding& expected, std::uint64_t budget, CommandProvenanceSink& sink) {
  return capture_file::scan_recording_events_budgeted(
      path, wrapping_key, expected, budget,
      [&sink](const RecordHeader& header, std::span<const std::uint8_t> plain) -> Result<void> {
        // Every event, so the second pass rebuilds the ranges from the same
        // events as the first.
        read_command_range_events(sink.scanner, header, plain);
        if (!capture_context::event_in_range(header, sink.first_event, sink.last_event)) return {};
        // The digest takes in whole events of any kind within the event range, while the output
        // below is cut to the exact byte window.
        TRY(capture_context::digest_context_event(sink.digest, header, plain,
                                                  "Command provenance invalid."));
        if (header.kind != RecordKind::output) return {};
        // For an event covering offsets 100 to 150 and a range from 120 to 200, the window is 120
        // to 150: 30 bytes, copied from index 20 of the plaintext. Without an overlap `from` is
        // not below `to` and nothing is copied.
        const std::uint64_t from = std::max(sink.start_offset, header.start_offset);
        const std::uint64_t to = std::min(sink.end_offset, header.end_offset);
        // An opened output event's plaintext is exactly its offset span, so
        // the window lies inside it; the bound check guards a damaged one.
        if (from < to && to - header.start_offset <= plain.size()) {
          const auto* begin = plain.data() + (from - header.start_offset);
          sink.output.insert(sink.output.end(), begin, begin + (to - from));
        }
        return {};
      });
}

namespace {

constexpr std::string_view kSourceUnavailable = "source_unavailable";
constexpr std::string_view kScanBudget = "scan_budget";
constexpr std::string_view kRangeUnavailable = "range_unavailable";

// Stops at the largest value, so that an overflowing sum reads as over budget instead of wrapping
// round to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// What one pass may still read for a request that has scanned `total`.
std::uint64_t pass_budget(std::uint64_t total) {
  // The comparison comes first because the subtraction would wrap once `total` passed the limit.
  // With 268,435,000 of the 268,435,456 bytes used, a pass may read at most 456.
  return total >= kRequestBudget ? 0 : std::min(kPassBudget, kRequestBudget - total);
}

}  // namespace

Result<std::variant<ResolvedCommandRecording, Excluded>> resolve_command_recording(
    const std::filesystem::path& recordings_dir,
    const capture_context::RequesterIdentity& requester, std::string_view recording_id,
    std::uint64_t bytes_scanned) {
  // The identifier becomes part of a file name below, so its form is checked before any path is
  // built.
  if (!uuid::is_uuid(recording_id)) return fail("Recording identity invalid.");
  std::filesystem::path path = recordings_dir;
  path /= std::string(recording_id) + std::string(capture_file::kRecordingExtension);
  using platform::file_io::PathKind;
  auto status = platform::file_io::system_file_io().status(path);
  if (!status) return fail("Command recording unavailable.");
  // An absent file only leaves the source out, as it may have been deleted since it was chosen. A
  // failed status call, a directory or a link is a failure instead.
  if (status->kind == PathKind::absent) return Excluded{kSourceUnavailable};
  if (status->kind == PathKind::directory || status->kind == PathKind::link)
    return fail("Command recording type invalid.");
  const std::uint64_t size = status->size;
  // Judged by file size before the file is opened, so a recording that cannot be scanned in full
  // is not started. A sum of exactly kRequestBudget still passes.
  if (size > kPassBudget || saturating_add(size, bytes_scanned) > kRequestBudget)
    return Excluded{kScanBudget};
  const capture_records::WrappedDek dek = TRY(capture_file::open_recording_file(path, kPassBudget));
  // The binding stored in the file decides, not its name: a recording renamed to another
  // identifier, or one that belongs to another requester, is refused.
  if (dek.binding.recording_id != recording_id ||
      !capture_context::binding_matches_requester(requester, dek.binding))
    return fail("Command recording scope mismatch.");
  return ResolvedCommandRecording{std::move(path), dek.binding};
}

Json serialize_command_range_listing(const CommandRangeListing& listing) {
  Json value = Json::object();
  value["recording_id"] = listing.recording_id;
  value["session_id"] = listing.session_id;
  value["ranges"] = command_range_entry_projection(listing.ranges, listing.recording_id);
  value["basis"] = kCommandBasis;
  // Written as a constant, the same value serialize_command_citation_basis demands of a command
  // citation.
  value["execution_authority"] = false;
  value["recording_sealed"] = listing.recording_sealed;
  value["incomplete_range"] = listing.incomplete_range;
  value["discarded_ranges"] = listing.discarded_ranges;
  value["invalid_markers"] = listing.invalid_markers;
  value["range_limit_reached"] = listing.range_limit_reached;
  return value;
}

Result<CommandRangeListing> list_command_ranges(const std::filesystem::path& recordings_dir,
                                                const capture_context::RequesterIdentity& requester,
                                                std::span<const std::uint8_t> wrapping_key,
                                                std::string_view recording_id) {
  // A listing starts its count at 0, as it shares no budget with a compile.
  auto resolution = TRY(resolve_command_recording(recordings_dir, requester, recording_id, 0));
  // A listing has no place for a left-out source, so both reasons, absent and over budget, become
  // one failure.
  if (std::holds_alternative<Excluded>(resolution))
    return fail("Command recording unavailable or exceeds scan limit.");
  const auto& resolved = std::get<ResolvedCommandRecording>(resolution);
  CommandRangeScanner scanner;
  const capture_file::BudgetedScan scan = TRY(capture_file::scan_recording_events_budgeted(
      resolved.path, wrapping_key, resolved.binding, kPassBudget,
      [&scanner](const RecordHeader& header, std::span<const std::uint8_t> plain) -> Result<void> {
        read_command_range_events(scanner, header, plain);
        return {};
      }));
  CommandRangeListing listing;
  listing.recording_id = std::string(recording_id);
  listing.session_id = resolved.binding.session_id;
  listing.ranges = scanner.ranges();
  listing.recording_sealed = scan.outcome.complete;
  listing.incomplete_range = scanner.incomplete_range();
  listing.discarded_ranges = scanner.discarded_ranges();
  listing.invalid_markers = scanner.invalid_markers();
  listing.range_limit_reached = scanner.range_limit_reached();
  return listing;
}

// `bytes_scanned` is read and raised: each pass that ends normally adds what it consumed, even if
// the source is then left out. A pass that fails returns before its bytes are added.
Result<std::variant<CommandItem, Excluded>> read_command_recording(
    const std::filesystem::path& recordings_dir,
    const capture_context::RequesterIdentity& requester, std::span<const std::uint8_t> wrapping_key,
    const CommandSelection& selection, std::uint64_t& bytes_scanned) {
  auto first = TRY(
      resolve_command_recording(recordings_dir, requester, selection.recording_id, bytes_scanned));
  if (const auto* excluded = std::get_if<Excluded>(&first)) return *excluded;
  const auto resolved = std::get<ResolvedCommandRecording>(std::move(first));

  CommandRangeScanner scanner;
  const capture_file::BudgetedScan first_pass = TRY(capture_file::scan_recording_events_budgeted(
      resolved.path, wrapping_key, resolved.binding, pass_budget(bytes_scanned),
      [&scanner](const RecordHeader& header, std::span<const std::uint8_t> plain) -> Result<void> {
        read_command_range_events(scanner, header, plain);
        return {};
      }));
  bytes_scanned = saturating_add(bytes_scanned, first_pass.bytes_consumed);
  const CommandRange* found =
      find_command_range(scanner.ranges(), selection.recording_id, selection.command_range_id);
  if (found == nullptr) return Excluded{kRangeUnavailable};
  const CommandRange range = *found;
  // A D marker that directly follows its C gives an empty range, which is valid in a listing but
  // has no text to offer.
  if (range.start_offset == range.end_offset) return Excluded{"no_output"};
  // Checked before the second pass, so that the sink never has to collect more than
  // kMostRangeOutput bytes.
  if (range.end_offset - range.start_offset > kMostRangeOutput)
    return Excluded{context_redaction::kSourceMemoryBudget};

  // The file may have changed or gone since the first pass, and the budget must hold a second full
  // read. With 268,000,000 bytes counted before and a recording of 300,000, the first pass fits;
  // once it has consumed them all, the total would reach 268,600,000 and the source is left out
  // for its scan budget.
  auto second = TRY(
      resolve_command_recording(recordings_dir, requester, selection.recording_id, bytes_scanned));
  if (const auto* excluded = std::get_if<Excluded>(&second)) return *excluded;
  // The second pass and the citation's session id both use the first binding, so a file replaced
  // in between must not go on under it.
  if (std::get<ResolvedCommandRecording>(second).binding != resolved.binding)
    return fail("Command recording binding changed.");

  CommandProvenanceSink sink;
  sink.first_event = range.first_event;
  sink.last_event = range.last_event;
  sink.start_offset = range.start_offset;
  sink.end_offset = range.end_offset;
  const capture_file::BudgetedScan second_pass = TRY(read_command_provenance(
      resolved.path, wrapping_key, resolved.binding, pass_budget(bytes_scanned), sink));
  bytes_scanned = saturating_add(bytes_scanned, second_pass.bytes_consumed);
  const auto& again = sink.scanner.ranges();
  // The same bounds must turn up again and every byte between them must have been collected.
  // Events appended after the command do not disturb this, so a recording that is still growing
  // can be cited.
  if (std::find(again.begin(), again.end(), range) == again.end() ||
      sink.output.size() != range.end_offset - range.start_offset)
    return Excluded{kRangeUnavailable};

  SecretString decoded;
  // Terminal output need not be valid UTF-8. The citation records whether anything was replaced,
  // while its offsets and digest still refer to the recorded bytes, not to this text.
  const bool replaced = append_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(sink.output.data()), sink.output.size()),
      decoded);
  auto escaped = context_redaction::escape_context_control_characters(decoded.view());
  if (!escaped) return Excluded{context_redaction::kSourceMemoryBudget};

  CommandItem item;
  Citation& citation = item.citation.command_recording;
  citation.recording_id = selection.recording_id;
  citation.session_id = resolved.binding.session_id;
  citation.first_event = range.first_event;
  citation.last_event = range.last_event;
  citation.first_sequence = range.first_sequence;
  citation.last_sequence = range.last_sequence;
  citation.start_offset = range.start_offset;
  citation.end_offset = range.end_offset;
  citation.source_digest = hex_lower(sink.digest.finish());
  citation.snapshot = false;
  citation.inferred_boundary = true;
  // Taken from the second pass, the one that produced the text and the digest.
  citation.recording_sealed = second_pass.outcome.complete;
  citation.replacement_characters = replaced;
  // The selection's identifier can be copied because find_command_range matched it against the
  // digest of this very range.
  item.citation.command_range_id = selection.command_range_id;
  item.citation.reported_exit_status = range.reported_exit_status;
  item.citation.basis = std::string(kCommandBasis);
  item.citation.execution_authority = false;
  item.text = std::move(*escaped);
  return item;
}

}  // namespace tessaline::terminal::context_commands

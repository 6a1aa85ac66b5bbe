/*
 * Turns a scan of a recording into citable text and a digest of the selected events. The scan
 * calls back for each event; those in range are counted, digested and then passed to the snapshot
 * or the output path, depending on the selection. Results gather in the caller's sink, where
 * over_budget and snapshot_required report conditions that do not fail the call.
 */
#include "src/terminal/recording/capture_context.h"

#include <algorithm>
#include <array>

#include "src/records/compact_text.h"

namespace tessaline::terminal::capture_context {

namespace {

using capture_records::RecordKind;

// Writes the length as 8 bytes, highest first: 258 becomes six zero bytes, then 1 and 2. The fixed
// width marks where each part ends, so moving bytes between header and plaintext changes the
// digest.
void put_length(crypto::Sha256& digest, std::uint64_t length) {
  std::array<std::uint8_t, 8> bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length & 0xFF);
    length >>= 8;
  }
  digest.update(bytes);
}

Result<void> add_snapshot_text(RecordingContextSink& sink, const RecordHeader& header,
                               std::span<const std::uint8_t> plain) {
  auto stored = capture_file::read_stored_snapshot(plain);
  if (!stored) return fail("Context snapshot invalid.");
  // A snapshot that parses must also agree with its event's header before its text is used.
  if (!capture_file::stored_snapshot_fits_event(*stored, header, kMostOutputText))
    return fail("Context snapshot invalid.");
  sink.text.append(stored->image.text);
  return {};
}

void add_output_text(RecordingContextSink& sink, const RecordHeader& header,
                     std::span<const std::uint8_t> plain) {
  switch (header.kind) {
    case RecordKind::output:
      // Once one event is refused, later ones are not appended either: the
      // text stays a prefix of the range's output.
      if (sink.text.size() + plain.size() > kMostOutputText) {
        sink.over_budget = true;
      } else if (!sink.over_budget) {
        sink.text.append(
            std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
      }
      break;
    case RecordKind::gap:
      // The 128th gap is still recorded; the next one only sets over_budget.
      if (sink.gap_events.size() >= kMostGapEvents) {
        sink.over_budget = true;
      } else {
        sink.gap_events.push_back(header.event_index);
        sink.text.append("\n[recording gap: event ");
        sink.text.append(std::to_string(header.event_index));
        sink.text.append("]\n");
      }
      break;
    // These kinds add no text to an output selection, but they were already counted and digested
    // by the caller.
    case RecordKind::snapshot:
    case RecordKind::end:
      break;
  }
}

}  // namespace

bool binding_matches_requester(const RequesterIdentity& requester, const WrapBinding& binding) {
  return binding.origin == requester.origin && binding.owner_id == requester.owner_id &&
         binding.tenant_id == requester.tenant_id && binding.workspace_id == requester.workspace_id;
}

Result<void> digest_context_event(crypto::Sha256& digest, const RecordHeader& header,
                                  std::span<const std::uint8_t> plain, std::string_view failure) {
  std::string encoded;
  // The header is encoded before the digest is touched, so a refused header leaves the digest
  // unchanged.
  if (!capture_records::encode_record_header(header, encoded)) return fail(std::string(failure));
  put_length(digest, encoded.size());
  digest.update(encoded);
  put_length(digest, plain.size());
  digest.update(plain);
  return {};
}

Result<BudgetedScan> read_context_recording(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> wrapping_key,
                                            const WrapBinding& expected, std::uint64_t budget,
                                            RecordingContextSink& sink) {
  return capture_file::scan_recording_events_budgeted(
      path, wrapping_key, expected, budget,
      [&sink](const RecordHeader& header, std::span<const std::uint8_t> plain) -> Result<void> {
        // Returning success here skips the event but lets the scan continue through the rest of
        // the file.
        if (!event_in_range(header, sink.selection.first_event, sink.selection.last_event))
          return {};
        sink.events_in_range += 1;
        // Set once, while last_header is overwritten each time; for a range of one event both hold
        // the same header.
        if (!sink.first_header) sink.first_header = header;
        sink.last_header = header;
        // Digested before any choice by kind, so events that yield no text still count towards the
        // provenance.
        TRY(digest_context_event(sink.digest, header, plain, "Context provenance invalid."));
        if (sink.selection.snapshot) {
          if (header.kind == RecordKind::snapshot) return add_snapshot_text(sink, header, plain);
          sink.snapshot_required = true;
          return {};
        }
        add_output_text(sink, header, plain);
        return {};
      });
}

Result<SourceSelection> deserialize_source_selection(const Json& value) {
  return records::read_json_value<SourceSelection>(value);
}

Json serialize_source_selection_to_value(const SourceSelection& selection) {
  return records::write_json(selection);
}

std::string serialize_source_selection_json(const SourceSelection& selection) {
  return records::write_compact_text(selection);
}

}  // namespace tessaline::terminal::capture_context

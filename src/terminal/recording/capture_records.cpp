/*
 * Writes recording records as compact JSON text, reads them back through declared record tables
 * and checks the rules of event headers. The writers share one TextSink per call and build on each
 * other: bindings and headers start with append_identity, and the sealed records pass a callable
 * for their first member to write_sealed. A text that cannot be written returns false up through
 * the callers and leaves the partial output in place. Reading and validating are separate steps,
 * so code that reads a header must also call the validators when it relies on their rules.
 */
#include "src/terminal/recording/capture_records.h"

#include <algorithm>
#include <span>

#include "common/canonical_text.h"
#include "common/uuid.h"
#include "src/records/byte_list.h"
#include "src/records/enum_vocab.h"
#include "src/records/fixed_array.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal::capture_records {

// The one vocabulary of each enumeration: its texts for the writers and
// the readers alike.
constexpr auto describe_enum(records::EnumTag<RecordKind>) {
  // The texts follow the numeric order of the enumerators, output = 0 to end = 3, and the two
  // lists must stay in step.
  return records::vocabulary<RecordKind>("RecordKind", {"output", "snapshot", "gap", "end"});
}

constexpr auto describe_enum(records::EnumTag<GapReason>) {
  // Same order as the enumerators. These words become part of the header text that authenticates
  // an event, so changing one would make events already sealed with it fail.
  return records::vocabulary<GapReason>(
      "GapReason", {"before_consent", "paused", "secret_input", "inferred_boundary"});
}

namespace {

using canonical_text::TextSink;

// `{"name":` for the first member, `,"name":` for the others.
// One claim of the sink for the whole `,"name":`: a header writes a dozen
// of them for every event.
void append_name(TextSink& out, std::string_view name, bool first = false) {
  // Four bytes beyond the name: the leading brace or comma, two quotes and the colon. For "kind"
  // that is 8 bytes, `,"kind":`.
  char* at = out.claim(name.size() + 4);
  *at++ = first ? '{' : ',';
  *at++ = '"';
  // The name is copied without escaping, so it must be a plain literal that needs none.
  at = std::copy(name.begin(), name.end(), at);
  *at++ = '"';
  *at++ = ':';
  // By now `at` points just past the colon, so the commit covers exactly the bytes written.
  out.commit(at);
}

// Leaves the object open: a binding closes it at once, while a header goes on with its own
// members. The order of the seven members is part of the authenticated text and must not change.
// It stops at the first text that cannot be written, with the members before it already in `out`.
bool append_identity(TextSink& out, std::uint8_t version, std::string_view origin,
                     std::string_view owner_id, std::string_view tenant_id,
                     std::string_view workspace_id, std::string_view session_id,
                     std::string_view recording_id) {
  append_name(out, "version", true);
  canonical_text::append_unsigned(out, version);
  append_name(out, "origin");
  if (!canonical_text::append_string(out, origin)) return false;
  append_name(out, "owner_id");
  if (!canonical_text::append_string(out, owner_id)) return false;
  append_name(out, "tenant_id");
  if (!canonical_text::append_string(out, tenant_id)) return false;
  append_name(out, "workspace_id");
  if (!canonical_text::append_string(out, workspace_id)) return false;
  append_name(out, "session_id");
  if (!canonical_text::append_string(out, session_id)) return false;
  append_name(out, "recording_id");
  return canonical_text::append_string(out, recording_id);
}

// Neither escapes nor checks its text, so it suits only fixed words such as the enumeration texts;
// free text has to go through append_string.
void append_quoted(TextSink& out, std::string_view plain_text) {
  out.put('"');
  out.put(plain_text);
  out.put('"');
}

bool write_wrap_binding(TextSink& out, const WrapBinding& binding) {
  if (!append_identity(out, binding.version, binding.origin, binding.owner_id, binding.tenant_id,
                       binding.workspace_id, binding.session_id, binding.recording_id))
    return false;
  out.put('}');
  return true;
}

// The result is not yet valid JSON: it ends after recording_id, without a brace, and needs
// write_record_header_rest behind it.
bool write_record_header_binding(TextSink& out, const RecordHeader& header) {
  return append_identity(out, header.version, header.origin, header.owner_id, header.tenant_id,
                         header.workspace_id, header.session_id, header.recording_id);
}

// The members after the binding's, to the closing brace.
bool write_record_header_rest(TextSink& out, const RecordHeader& header) {
  // Starts with a comma, since `first` is left false; this half therefore makes sense only after
  // the binding half.
  append_name(out, "event_index");
  canonical_text::append_unsigned(out, header.event_index);
  append_name(out, "sequence");
  canonical_text::append_unsigned(out, header.sequence);
  append_name(out, "kind");
  append_quoted(out, record_kind_text(header.kind));
  append_name(out, "gap_reason");
  // A missing reason is written as null and not left out, so every header text has the same
  // sixteen members in the same order.
  if (header.gap_reason)
    append_quoted(out, gap_reason_text(*header.gap_reason));
  else
    out.put("null");
  append_name(out, "wall_time_ms");
  canonical_text::append_unsigned(out, header.wall_time_ms);
  append_name(out, "monotonic_ns");
  canonical_text::append_unsigned(out, header.monotonic_ns);
  append_name(out, "resource_id");
  // The only free text in this half, and so the only member that can make it fail.
  if (header.resource_id) {
    if (!canonical_text::append_string(out, *header.resource_id)) return false;
  } else {
    out.put("null");
  }
  append_name(out, "start_offset");
  canonical_text::append_unsigned(out, header.start_offset);
  append_name(out, "end_offset");
  canonical_text::append_unsigned(out, header.end_offset);
  out.put('}');
  return true;
}

bool write_record_header(TextSink& out, const RecordHeader& header) {
  // The && keeps the text in order and skips the second half when the first has failed.
  return write_record_header_binding(out, header) && write_record_header_rest(out, header);
}

bool write_portable_key_file(TextSink& out, const PortableKeyFile& key_file) {
  append_name(out, "version", true);
  canonical_text::append_unsigned(out, key_file.version);
  append_name(out, "kdf");
  if (!canonical_text::append_string(out, key_file.kdf)) return false;
  append_name(out, "iterations");
  canonical_text::append_unsigned(out, key_file.iterations);
  append_name(out, "salt");
  records::append_byte_list(out, key_file.salt);
  append_name(out, "cipher");
  if (!canonical_text::append_string(out, key_file.cipher)) return false;
  append_name(out, "binding");
  // The nested binding closes its own brace; the one put after it closes the key file.
  if (!write_wrap_binding(out, key_file.binding)) return false;
  out.put('}');
  return true;
}

// {"<first>":<record>,"nonce":[...],"ciphertext_and_tag":[...]}: the shape of
// the three sealed records.
template <class Write>
bool write_sealed(std::string& text, std::string_view first, Write&& write_first,
                  const Nonce& nonce, std::span<const std::uint8_t> sealed) {
  // The callable writes into this same sink, so the nested record lands in place without a string
  // of its own.
  TextSink out(text);
  append_name(out, first, true);
  // On failure `text` already holds the opening member name and perhaps part of the nested record,
  // so the caller must discard what was appended.
  if (!write_first(out)) return false;
  append_name(out, "nonce");
  records::append_byte_list(out, nonce);
  append_name(out, "ciphertext_and_tag");
  records::append_byte_list(out, sealed);
  out.put('}');
  return true;
}

// Both bounds are inclusive and count bytes, not characters: a limit of 128 holds only 64 letters
// that take two bytes each in UTF-8.
bool length_within(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

}  // namespace

std::string_view record_kind_text(RecordKind kind) {
  return records::enum_text(kind);
}

std::string_view gap_reason_text(GapReason reason) {
  return records::enum_text(reason);
}

WrapBinding header_binding(const RecordHeader& header) {
  // Filled by position, so the order must follow the declaration of WrapBinding. Six of the
  // members are strings, and two of them swapped would still compile.
  return WrapBinding{header.version,      header.origin,     header.owner_id,    header.tenant_id,
                     header.workspace_id, header.session_id, header.recording_id};
}

RecordHeader binding_header(const WrapBinding& binding) {
  // The members not set below keep their defaults, among them event_index 0, which validation
  // refuses; the caller must fill in the event's own values.
  RecordHeader header;
  header.version = binding.version;
  header.origin = binding.origin;
  header.owner_id = binding.owner_id;
  header.tenant_id = binding.tenant_id;
  header.workspace_id = binding.workspace_id;
  header.session_id = binding.session_id;
  header.recording_id = binding.recording_id;
  return header;
}

// Has to cover the same members as header_binding and binding_header. One missing here would let
// an event that differs in it count as part of the recording.
bool header_has_binding(const RecordHeader& header, const WrapBinding& binding) {
  return header.version == binding.version && header.origin == binding.origin &&
         header.owner_id == binding.owner_id && header.tenant_id == binding.tenant_id &&
         header.workspace_id == binding.workspace_id && header.session_id == binding.session_id &&
         header.recording_id == binding.recording_id;
}

bool serialize_wrap_binding(std::string& out, const WrapBinding& binding) {
  TextSink sink(out);
  return write_wrap_binding(sink, binding);
}

bool serialize_record_header(std::string& out, const RecordHeader& header) {
  TextSink sink(out);
  return write_record_header(sink, header);
}

// The nested header comes from the same writer as encode_record_header, so its text here equals
// the event's associated data byte for byte.
bool serialize_encrypted_record(std::string& out, const EncryptedRecord& record) {
  return write_sealed(
      out, "header", [&](TextSink& sink) { return write_record_header(sink, record.header); },
      record.nonce, record.ciphertext_and_tag);
}

// The nested binding is likewise the exact text that serialize_wrap_binding gives.
bool serialize_wrapped_dek(std::string& out, const WrappedDek& dek) {
  return write_sealed(
      out, "binding", [&](TextSink& sink) { return write_wrap_binding(sink, dek.binding); },
      dek.nonce, dek.ciphertext_and_tag);
}

bool serialize_portable_key_file(std::string& out, const PortableKeyFile& key_file) {
  TextSink sink(out);
  return write_portable_key_file(sink, key_file);
}

// Nests two levels deep: the manifest member holds the key file, which in turn holds the binding.
bool serialize_encrypted_manifest(std::string& out, const SealedManifest& manifest) {
  return write_sealed(
      out, "manifest",
      [&](TextSink& sink) { return write_portable_key_file(sink, manifest.manifest); },
      manifest.nonce, manifest.ciphertext_and_tag);
}

bool serialize_record_header_binding(std::string& out, const RecordHeader& header) {
  TextSink sink(out);
  return write_record_header_binding(sink, header);
}

// Appends and never clears, so a caller that keeps the binding half in `out` must cut the string
// back to that length before the next event.
bool serialize_record_header_rest(std::string& out, const RecordHeader& header) {
  TextSink sink(out);
  return write_record_header_rest(sink, header);
}

Result<void> encode_record_header(const RecordHeader& header, std::string& out) {
  // Unlike the serialize functions this replaces the content of `out`, so one string can serve
  // event after event. After a failure it holds partial text.
  out.clear();
  if (!serialize_record_header(out, header)) return fail("Invalid recording header.");
  return {};
}

// Meant for answers such as a page of events. Associated data must come from the text writers, not
// from a dump of this value.
Json record_header_to_json(const RecordHeader& header) {
  Json value = Json::object();
  value["version"] = header.version;
  value["origin"] = header.origin;
  value["owner_id"] = header.owner_id;
  value["tenant_id"] = header.tenant_id;
  value["workspace_id"] = header.workspace_id;
  value["session_id"] = header.session_id;
  value["recording_id"] = header.recording_id;
  value["event_index"] = header.event_index;
  value["sequence"] = header.sequence;
  value["kind"] = record_kind_text(header.kind);
  // A missing reason becomes JSON null, as in the written text; resource_id below is treated the
  // same way.
  value["gap_reason"] = header.gap_reason ? Json(gap_reason_text(*header.gap_reason)) : Json();
  value["wall_time_ms"] = header.wall_time_ms;
  value["monotonic_ns"] = header.monotonic_ns;
  value["resource_id"] = header.resource_id ? Json(*header.resource_id) : Json();
  value["start_offset"] = header.start_offset;
  value["end_offset"] = header.end_offset;
  return value;
}

// Without a payload length only the rules on that length are skipped; identity, offsets, kind and
// gap reason are still checked.
Result<void> validate_record_header(const RecordHeader& header,
                                    std::optional<std::size_t> payload_length) {
  if (!header_has_valid_binding(header)) return fail("Invalid recording header.");
  return validate_record_header_rest(header, payload_length);
}

// Accepts version 1 only. The session and recording ids must be UUIDs, while the other identities
// are just held to a length, with empty ones refused.
bool header_has_valid_binding(const RecordHeader& header) {
  return header.version == 1 && length_within(header.origin, 1, 512) &&
         length_within(header.owner_id, 1, 128) && length_within(header.tenant_id, 1, 128) &&
         length_within(header.workspace_id, 1, 128) && uuid::is_uuid(header.session_id) &&
         uuid::is_uuid(header.recording_id);
}

Result<void> validate_record_header_rest(const RecordHeader& header,
                                         std::optional<std::size_t> payload_length) {
  const auto invalid = [] { return fail("Invalid recording header."); };
  // Indexes count from 1, so a header whose index was never set fails here.
  if (header.event_index == 0) return invalid();
  // Must come before the subtraction below: the offsets are unsigned, and a start of 8 with an end
  // of 5 would wrap to a huge length.
  if (header.end_offset < header.start_offset) return invalid();
  if (header.resource_id && !length_within(*header.resource_id, 1, 128)) return invalid();
  const std::uint64_t covered = header.end_offset - header.start_offset;
  switch (header.kind) {
    case RecordKind::output:
      // The payload is the covered stretch of the stream itself, so offsets 100 to 160 need
      // exactly 60 bytes. A range over 4096 bytes passes while the length is unknown and fails
      // once it is given.
      if (payload_length && (*payload_length > 4096 || *payload_length != covered))
        return invalid();
      break;
    case RecordKind::snapshot:
      // A snapshot marks a point in the stream, so start equals end, and its payload, the screen
      // image, cannot be empty.
      if (covered != 0 || (payload_length && *payload_length == 0)) return invalid();
      break;
    case RecordKind::gap:
      // A gap needs a reason and carries no payload, but it may cover a range: a pause from offset
      // 100 to 400 stands for 300 bytes left out.
      if (!header.gap_reason || (payload_length && *payload_length != 0)) return invalid();
      break;
    case RecordKind::end:
      // The end event also marks a point, and unlike a snapshot it carries nothing.
      if (covered != 0 || (payload_length && *payload_length != 0)) return invalid();
      break;
  }
  if (header.gap_reason) {
    // Together with the gap case above, this makes a reason present exactly when the kind is gap.
    if (header.kind != RecordKind::gap) return invalid();
    // Output from before consent can only be the start of the stream, so this gap must be event 1,
    // begin at offset 0 and cover something. Arming after 2048 bytes gives event 1 with offsets 0
    // to 2048; arming at offset 0 must produce no such gap.
    if (*header.gap_reason == GapReason::before_consent &&
        (header.event_index != 1 || header.start_offset != 0 || header.end_offset == 0))
      return invalid();
  }
  return {};
}

// The record tables of the readers: declaration order is the array order
// and the member list of the unknown-field failures.
constexpr auto describe_record(records::RecordTag<WrapBinding>) {
  using records::field;
  // The names must equal those append_identity writes, or a binding written here could not be read
  // back.
  return records::record<WrapBinding>(
      "WrapBinding", field("version", &WrapBinding::version), field("origin", &WrapBinding::origin),
      field("owner_id", &WrapBinding::owner_id), field("tenant_id", &WrapBinding::tenant_id),
      field("workspace_id", &WrapBinding::workspace_id),
      field("session_id", &WrapBinding::session_id),
      field("recording_id", &WrapBinding::recording_id));
}

constexpr auto describe_record(records::RecordTag<RecordHeader>) {
  using records::field;
  using H = RecordHeader;
  // Lists the seven binding members first and then the event's own, in the order the two header
  // writers use. A member added to the header needs a line here as well as in the writers.
  return records::record<H>(
      "RecordHeader", field("version", &H::version), field("origin", &H::origin),
      field("owner_id", &H::owner_id), field("tenant_id", &H::tenant_id),
      field("workspace_id", &H::workspace_id), field("session_id", &H::session_id),
      field("recording_id", &H::recording_id), field("event_index", &H::event_index),
      field("sequence", &H::sequence), field("kind", &H::kind), field("gap_reason", &H::gap_reason),
      field("wall_time_ms", &H::wall_time_ms), field("monotonic_ns", &H::monotonic_ns),
      field("resource_id", &H::resource_id), field("start_offset", &H::start_offset),
      field("end_offset", &H::end_offset));
}

constexpr auto describe_record(records::RecordTag<EncryptedRecord>) {
  using records::field;
  // The header member is read through the RecordHeader table above; the three names are those
  // serialize_encrypted_record produces.
  return records::record<EncryptedRecord>(
      "EncryptedRecord", field("header", &EncryptedRecord::header),
      field("nonce", &EncryptedRecord::nonce),
      field("ciphertext_and_tag", &EncryptedRecord::ciphertext_and_tag));
}

constexpr auto describe_record(records::RecordTag<WrappedDek>) {
  using records::field;
  // Differs from the sealed event only in its first member, which is read through the WrapBinding
  // table.
  return records::record<WrappedDek>("WrappedDek", field("binding", &WrappedDek::binding),
                                     field("nonce", &WrappedDek::nonce),
                                     field("ciphertext_and_tag", &WrappedDek::ciphertext_and_tag));
}

// The readers stand below the tables because describe_record has a deduced return type and must be
// defined before a use needs it.
Result<WrappedDek> read_wrapped_dek(std::string_view text) {
  return records::read_json_text<WrappedDek>(text);
}

Result<EncryptedRecord> read_encrypted_record(std::string_view text) {
  return records::read_json_text<EncryptedRecord>(text);
}

// Leaves the header rules to the validators: the offsets, the event index and the match of kind
// and gap reason are not checked in this function.
Result<RecordHeader> read_record_header(std::string_view text) {
  return records::read_json_text<RecordHeader>(text);
}

Result<WrapBinding> read_wrap_binding(std::string_view text) {
  return records::read_json_text<WrapBinding>(text);
}

}  // namespace tessaline::terminal::capture_records

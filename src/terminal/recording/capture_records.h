// The records of a terminal recording: the event header, the sealed event,
// the binding of a recording's data key, the wrapped data key and the two
// records of a portable export. Their compact JSON text is part of the
// cryptographic contract: the text of a header is the associated data of its
// event, the text of a binding that of the key wrap and the text of a key
// file that of the export wrap, so one differing byte breaks authentication.
// The writers here are the only producers of those texts; a record read back
// is always re-encoded by them, never used as the bytes found in a file.
//
// Pure functions over values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tessaline::terminal::capture_records {

using Nonce = std::array<std::uint8_t, 12>;
using Salt = std::array<std::uint8_t, 16>;

enum class RecordKind : std::uint8_t { output = 0, snapshot = 1, gap = 2, end = 3 };
enum class GapReason : std::uint8_t {
  before_consent = 0,
  paused = 1,
  secret_input = 2,
  inferred_boundary = 3
};

std::string_view record_kind_text(RecordKind kind);
std::string_view gap_reason_text(GapReason reason);

// Names one recording: the data key of a recording belongs to exactly one.
struct WrapBinding {
  std::uint8_t version = 1;
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string session_id;
  std::string recording_id;

  friend bool operator==(const WrapBinding&, const WrapBinding&) = default;
};

struct RecordHeader {
  std::uint8_t version = 1;
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string session_id;
  std::string recording_id;
  std::uint64_t event_index = 0;
  std::uint64_t sequence = 0;
  RecordKind kind = RecordKind::output;
  std::optional<GapReason> gap_reason;
  std::uint64_t wall_time_ms = 0;
  std::uint64_t monotonic_ns = 0;
  std::optional<std::string> resource_id;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;

  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

struct EncryptedRecord {
  RecordHeader header;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext_and_tag;
};

struct WrappedDek {
  WrapBinding binding;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext_and_tag;
};

struct PortableKeyFile {
  std::uint8_t version = 1;
  std::string kdf;
  std::uint32_t iterations = 0;
  Salt salt{};
  std::string cipher;
  WrapBinding binding;
};

struct SealedManifest {
  PortableKeyFile manifest;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext_and_tag;
};

// The binding of a header: its first seven members.
WrapBinding header_binding(const RecordHeader& header);
// A header whose first seven members are `binding`; the rest are defaults.
RecordHeader binding_header(const WrapBinding& binding);
// header_binding(header) == binding, without building the binding.
bool header_has_binding(const RecordHeader& header, const WrapBinding& binding);

// Compact writers: append the record's text to `out`. They fail (returning
// false, `out` partly written) only for a text that is not UTF-8, which no
// reader could take back.
bool serialize_wrap_binding(std::string& out, const WrapBinding& binding);
bool serialize_record_header(std::string& out, const RecordHeader& header);
bool serialize_encrypted_record(std::string& out, const EncryptedRecord& record);
bool serialize_wrapped_dek(std::string& out, const WrappedDek& dek);
bool serialize_portable_key_file(std::string& out, const PortableKeyFile& key_file);
bool serialize_encrypted_manifest(std::string& out, const SealedManifest& manifest);

// The associated data of an event: "Invalid recording header." when the
// header cannot be written.
Result<void> encode_record_header(const RecordHeader& header, std::string& out);
// The same text in two appends: the header's binding members, which every
// event of one recording shares (a sealer writes them once and keeps them),
// then the members after them. Either fails as serialize_record_header.
bool serialize_record_header_binding(std::string& out, const RecordHeader& header);
bool serialize_record_header_rest(std::string& out, const RecordHeader& header);

// The header as an in-memory JSON value, members in declaration order.
Json record_header_to_json(const RecordHeader& header);

// The rules every header keeps; the payload length is given once it is
// known. "Invalid recording header." otherwise.
Result<void> validate_record_header(const RecordHeader& header,
                                    std::optional<std::size_t> payload_length);
// The two halves of those rules: the seven binding members', and the rest,
// which is all a header needs checked once its binding is known to equal
// one that passed (every event of a recording repeats its binding).
bool header_has_valid_binding(const RecordHeader& header);
Result<void> validate_record_header_rest(const RecordHeader& header,
                                         std::optional<std::size_t> payload_length);

// Strict readers of one whole JSON text (a frame payload): object or array
// form, undeclared and repeated members refused, nesting limited to 128,
// nothing but blanks after the value. The error texts are the JSON
// reader's; the file readers replace them by their own sentences.
Result<WrappedDek> read_wrapped_dek(std::string_view text);
Result<EncryptedRecord> read_encrypted_record(std::string_view text);
Result<RecordHeader> read_record_header(std::string_view text);
Result<WrapBinding> read_wrap_binding(std::string_view text);

}  // namespace tessaline::terminal::capture_records

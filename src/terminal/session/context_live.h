// Live capture of a session's accepted output.
//
// Thread-safety: a LiveOutputRing has no lock of its own; it lives in the
// session's state and every operation on it runs under that state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/canonical_text.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/record_reader.h"

namespace tessaline::terminal::session {
struct Binding;
}  // namespace tessaline::terminal::session

namespace tessaline::terminal::context_redaction {
struct Redaction;
}  // namespace tessaline::terminal::context_redaction

namespace tessaline::terminal::context_live {

// The live capture of a session's accepted output. Each session keeps a
// ring of its most recent complete output lines (at most 200 lines and
// 32,768 bytes; a line longer than 32,768 bytes survives only as an empty
// over-long marker). A capture freezes the retained lines under a random id
// with an exact citation and a digest that binds the citation, the
// session's identity and the bytes; reading the capture back re-reads the
// very same bytes from the ring and proves by the digest that they are
// still what the shell printed. Every buffer that held output is wiped over
// its whole capacity when released.
struct LiveCitation {
  std::string live_capture_id;
  std::string session_id;
  std::string attachment_id;
  std::string basis;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t captured_sequence = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t captured_offset = 0;
  std::uint64_t complete_lines = 0;
  std::uint64_t utf8_bytes = 0;
  std::uint64_t omitted_complete_lines = 0;
  std::uint64_t omitted_prefix_bytes = 0;
  std::uint64_t excluded_partial_bytes = 0;
  std::string source_digest;

  friend bool operator==(const LiveCitation&, const LiveCitation&) = default;
};

// The readers check shape and types only (live_basis_identity judges the
// values); `complete_lines` and `utf8_bytes` are machine words ("usize").
constexpr auto describe_record(records::RecordTag<LiveCitation>) {
  using records::field, records::field_with;
  using C = LiveCitation;
  return records::record<C>(
      "LiveCitation", field("live_capture_id", &C::live_capture_id),
      field("session_id", &C::session_id), field("attachment_id", &C::attachment_id),
      field("basis", &C::basis), field("first_sequence", &C::first_sequence),
      field("last_sequence", &C::last_sequence), field("captured_sequence", &C::captured_sequence),
      field("start_offset", &C::start_offset), field("end_offset", &C::end_offset),
      field("captured_offset", &C::captured_offset),
      field_with<records::AsUsize>("complete_lines", &C::complete_lines),
      field_with<records::AsUsize>("utf8_bytes", &C::utf8_bytes),
      field("omitted_complete_lines", &C::omitted_complete_lines),
      field("omitted_prefix_bytes", &C::omitted_prefix_bytes),
      field("excluded_partial_bytes", &C::excluded_partial_bytes),
      field("source_digest", &C::source_digest));
}

// The sixteen members in declaration order.
Json live_citation_to_value(const LiveCitation& citation);
Result<LiveCitation> deserialize_live_citation(const Json& value);

// The live source of a context request: one retained capture.
struct LiveSelection {
  std::string live_capture_id;

  friend bool operator==(const LiveSelection&, const LiveSelection&) = default;
};

constexpr auto describe_record(records::RecordTag<LiveSelection>) {
  return records::record<LiveSelection>(
      "LiveSelection", records::field("live_capture_id", &LiveSelection::live_capture_id));
}

Result<LiveSelection> deserialize_live_selection(const Json& value);
Json serialize_live_selection_to_value(const LiveSelection& selection);

struct Freshness {
  std::uint64_t captured_sequence = 0;
  std::uint64_t current_sequence = 0;
  bool new_output_available = false;

  friend bool operator==(const Freshness&, const Freshness&) = default;
};

Json freshness_to_value(const Freshness& freshness);

inline constexpr std::size_t kLongestLine = 32'768;
inline constexpr std::size_t kMostLines = 200;
inline constexpr std::size_t kMostBytes = 32'768;
inline constexpr std::chrono::seconds kCaptureLifetime{120};
inline constexpr std::string_view kLiveBasis = "native_accepted_pty_complete_lines_v1";

struct LiveLine {
  SecretBytes bytes;  // the line with its LF; empty when over-long
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t start_sequence = 0;
  std::uint64_t end_sequence = 0;
  bool overlong = false;
};

// The stored capture: the session's identity when it was taken (binding
// with account generation) and its citation. Defined with the operations.
struct LiveCapture;
struct LiveProjection;

// One per session, under the session's state lock.
class LiveOutputRing {
 public:
  LiveOutputRing();
  LiveOutputRing(LiveOutputRing&&) noexcept;
  LiveOutputRing& operator=(LiveOutputRing&&) noexcept;
  ~LiveOutputRing();

  // Every accepted chunk, after the recording and before the screen model:
  // `sequence` is the chunk's frame number, `start_offset` the accepted byte
  // count before it.
  void append_live_output(std::uint64_t sequence, std::uint64_t start_offset,
                          std::span<const std::uint8_t> bytes);
  // Replaces the whole ring by an empty one (the session ended).
  void discard();
  // Drops the capture only; the retained lines stay.
  void drop_capture();

  const std::deque<LiveLine>& lines() const { return lines_; }
  std::uint64_t retained_bytes() const { return retained_bytes_; }
  std::uint64_t completed_lines() const { return completed_lines_; }
  bool has_capture() const { return capture_ != nullptr; }

 private:
  friend Result<std::string> capture_live_output(LiveOutputRing&, const session::Binding&,
                                                 std::string_view, std::uint64_t, std::uint64_t,
                                                 const Clock&, RandomSource&);
  friend Result<LiveProjection> read_live_capture_item(LiveOutputRing&, const session::Binding&,
                                                       std::string_view, std::string_view,
                                                       std::uint64_t, const Clock&);

  std::deque<LiveLine> lines_;  // oldest first
  SecretBytes current_;         // at most kLongestLine bytes of the line in progress
  // The buffer of the line evicted last, wiped over its whole capacity and
  // emptied: the next line is kept in it rather than in a buffer of its own.
  SecretBytes spare_;
  std::uint64_t current_length_ = 0;  // saturating; counts bytes not kept too
  std::uint64_t current_start_offset_ = 0;
  std::uint64_t current_start_sequence_ = 0;
  std::uint64_t retained_bytes_ = 0;
  std::uint64_t completed_lines_ = 0;  // saturating, retained or evicted
  std::unique_ptr<LiveCapture> capture_;
  std::chrono::steady_clock::time_point capture_expiry_{};
};

// Takes a new capture of every retained line; answers its id. The previous
// capture is dropped first, so a failed capture leaves none.
Result<std::string> capture_live_output(LiveOutputRing& ring, const session::Binding& binding,
                                        std::string_view attachment_id,
                                        std::uint64_t captured_sequence,
                                        std::uint64_t captured_offset,
                                        const Clock& clock = system_clock(),
                                        RandomSource& random = system_random());

// The exact bytes the citation names, taken from the retained lines.
Result<SecretString> read_exact_live_text(const LiveOutputRing& ring, const LiveCitation& citation);

// The compact JSON array [binding, account generation, citation, bytes]
// whose SHA-256 is a live capture's identity. "Context exceeds local memory
// limit." above 2,097,152 bytes, "Context encoding failed." when a text
// cannot be written; the partial text is wiped either way.
Result<canonical_text::WipedText> encode_live_capture_tuple(const session::Binding& binding,
                                                            const LiveCitation& citation,
                                                            std::span<const std::uint8_t> bytes);

// The citation's identity digest over `bytes` (source_digest ignored).
Result<std::string> digest_live_source(const session::Binding& binding,
                                       const LiveCitation& citation,
                                       std::span<const std::uint8_t> bytes);

// A capture read back and proven unchanged.
struct LiveProjection {
  SecretString text;  // escaped for context
  LiveCitation citation;
  Freshness freshness;
};

Result<LiveProjection> read_live_capture_item(LiveOutputRing& ring, const session::Binding& binding,
                                              std::string_view attachment_id,
                                              std::string_view live_capture_id,
                                              std::uint64_t current_sequence,
                                              const Clock& clock = system_clock());

// A redaction summary that fits the projection text.
bool check_live_redaction_profile(const context_redaction::Redaction& redaction,
                                  std::string_view projection_text);
// A live citation that is consistent in itself.
bool live_basis_identity(const LiveCitation& citation);

}  // namespace tessaline::terminal::context_live

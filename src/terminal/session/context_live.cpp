#include "src/terminal/session/context_live.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/crypto.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "src/records/text_writer.h"
#include "src/terminal/recording/capture_records.h"
#include "src/terminal/records/context_redaction.h"
#include "src/terminal/records/session_binding.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal::context_live {

using canonical_text::WipedText;

namespace {

constexpr std::string_view kExpired =
    "Live capture expired or its terminal/account changed. Capture again.";
constexpr std::string_view kEvicted = "Exact live output was evicted. Capture a new preview.";
constexpr std::uint64_t kLargestRedactionCount = 2'097'152;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

struct LiveCapture {
  session::Binding binding;  // with its account generation
  LiveCitation citation;
};

Json live_citation_to_value(const LiveCitation& citation) {
  return records::write_json(citation);
}

Result<LiveCitation> deserialize_live_citation(const Json& value) {
  return records::read_json_value<LiveCitation>(value);
}

Result<LiveSelection> deserialize_live_selection(const Json& value) {
  return records::read_json_value<LiveSelection>(value);
}

Json serialize_live_selection_to_value(const LiveSelection& selection) {
  return records::write_json(selection);
}

Json freshness_to_value(const Freshness& freshness) {
  Json value = Json::object();
  value["captured_sequence"] = freshness.captured_sequence;
  value["current_sequence"] = freshness.current_sequence;
  value["new_output_available"] = freshness.new_output_available;
  return value;
}

Result<WipedText> encode_live_capture_tuple(const session::Binding& binding,
                                            const LiveCitation& citation,
                                            std::span<const std::uint8_t> bytes) {
  return records::encode_bounded_text([&](WipedText& out) {
    out.put('[');
    if (!records::write_text(binding, out)) return false;
    out.put(',');
    canonical_text::append_unsigned(out, binding.account_generation);
    out.put(',');
    if (!records::write_text(citation, out)) return false;
    out.put(",[", 2);
    // Up to 32 KiB of bytes, each a number of at most three digits and a
    // comma: room is claimed once per run rather than per byte.
    constexpr std::size_t kRun = 4096;
    for (std::size_t at = 0; at < bytes.size(); at += kRun) {
      const std::size_t run = std::min(kRun, bytes.size() - at);
      char* p = out.claim(run * 4);
      for (std::size_t i = at; i < at + run; ++i) {
        const unsigned value = bytes[i];
        if (i != 0) *p++ = ',';
        if (value >= 100) *p++ = static_cast<char>('0' + value / 100);
        if (value >= 10) *p++ = static_cast<char>('0' + value / 10 % 10);
        *p++ = static_cast<char>('0' + value % 10);
      }
      out.commit(p);
      if (out.size() > records::kContextTextLimit) break;
    }
    out.put("]]", 2);
    return true;
  });
}

LiveOutputRing::LiveOutputRing() = default;
LiveOutputRing::LiveOutputRing(LiveOutputRing&&) noexcept = default;
LiveOutputRing& LiveOutputRing::operator=(LiveOutputRing&&) noexcept = default;
LiveOutputRing::~LiveOutputRing() = default;

void LiveOutputRing::append_live_output(std::uint64_t sequence, std::uint64_t start_offset,
                                        std::span<const std::uint8_t> bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    if (current_length_ == 0) {
      current_start_offset_ = start_offset + index;
      current_start_sequence_ = sequence;
    }
    // One line piece at a time: up to and including the next LF.
    const std::uint8_t* from = bytes.data() + index;
    const void* lf = std::memchr(from, '\n', bytes.size() - index);
    const std::size_t piece =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - from) + 1
                      : bytes.size() - index;
    current_length_ = saturating_add(current_length_, piece);
    const std::size_t kept = std::min(piece, kLongestLine - current_.size());
    current_.insert(current_.end(), from, from + kept);
    index += piece;
    if (lf == nullptr) break;

    LiveLine line;
    line.start_offset = current_start_offset_;
    line.start_sequence = current_start_sequence_;
    line.end_offset = start_offset + index;
    line.end_sequence = sequence;
    if (current_length_ > kLongestLine) {
      line.overlong = true;
      current_ = SecretBytes();  // the discarded bytes are wiped on release
    } else {
      line.bytes = std::move(current_);
      current_ = SecretBytes();
    }
    retained_bytes_ += line.bytes.size();
    completed_lines_ = saturating_add(completed_lines_, 1);
    lines_.push_back(std::move(line));
    current_length_ = 0;
    // The newest line alone never exceeds the byte limit, so it stays.
    while (lines_.size() > kMostLines || retained_bytes_ > kMostBytes) {
      retained_bytes_ -= lines_.front().bytes.size();
      spare_ = std::move(lines_.front().bytes);
      // The next line is kept in this buffer and may be shorter: the whole
      // of its capacity is wiped first, so no evicted output lingers past
      // the new line's end.
      spare_.resize(spare_.capacity());
      OPENSSL_cleanse(spare_.data(), spare_.size());
      spare_.clear();
      lines_.pop_front();
    }
    current_.swap(spare_);
  }
}

void LiveOutputRing::discard() {
  *this = LiveOutputRing();
}

void LiveOutputRing::drop_capture() {
  capture_.reset();
}

Result<std::string> capture_live_output(LiveOutputRing& ring, const session::Binding& binding,
                                        std::string_view attachment_id,
                                        std::uint64_t captured_sequence,
                                        std::uint64_t captured_offset, const Clock& clock,
                                        RandomSource& random) {
  ring.capture_.reset();
  if (std::any_of(ring.lines_.begin(), ring.lines_.end(),
                  [](const LiveLine& line) { return line.overlong; }))
    return fail(
        "A complete output line exceeds 32 KiB. Generate a smaller output selection and capture "
        "again.");
  if (ring.lines_.empty())
    return fail("No complete output lines are available. Wait for a newline and capture again.");
  const LiveLine& oldest = ring.lines_.front();
  const LiveLine& newest = ring.lines_.back();
  LiveCitation citation;
  citation.live_capture_id = TRY(uuid::random_v4(random));
  citation.session_id = binding.session_id;
  citation.attachment_id = std::string(attachment_id);
  citation.basis = std::string(kLiveBasis);
  citation.first_sequence = oldest.start_sequence;
  citation.last_sequence = newest.end_sequence;
  citation.captured_sequence = captured_sequence;
  citation.start_offset = oldest.start_offset;
  citation.end_offset = newest.end_offset;
  citation.captured_offset = captured_offset;
  citation.complete_lines = ring.lines_.size();
  citation.utf8_bytes = ring.retained_bytes_;
  citation.omitted_complete_lines = ring.completed_lines_ - ring.lines_.size();
  citation.omitted_prefix_bytes = citation.start_offset;
  citation.excluded_partial_bytes = captured_offset - citation.end_offset;
  const SecretString text = TRY(read_exact_live_text(ring, citation));
  citation.source_digest =
      TRY(digest_live_source(binding, citation,
                             std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  std::string id = citation.live_capture_id;
  ring.capture_ = std::make_unique<LiveCapture>(LiveCapture{binding, std::move(citation)});
  ring.capture_expiry_ = clock.steady_now() + kCaptureLifetime;
  return id;
}

Result<SecretString> read_exact_live_text(const LiveOutputRing& ring,
                                          const LiveCitation& citation) {
  SecretString text;  // wiped on every path by its own release
  std::uint64_t reached = citation.start_offset;
  std::uint64_t taken = 0;
  for (const LiveLine& line : ring.lines()) {
    if (line.start_offset < citation.start_offset || line.end_offset > citation.end_offset)
      continue;
    if (line.overlong || line.start_offset != reached)
      return fail("Exact live output is unavailable. Capture a new preview.");
    text.append(
        std::string_view(reinterpret_cast<const char*>(line.bytes.data()), line.bytes.size()));
    reached = line.end_offset;
    taken += 1;
  }
  if (reached != citation.end_offset || taken != citation.complete_lines ||
      text.size() != citation.utf8_bytes || text.size() > kMostBytes)
    return fail(std::string(kEvicted));
  if (!is_valid_utf8(text.view()))
    return fail("Output is not complete UTF-8 text. Generate UTF-8 diagnostics and capture again.");
  return text;
}

Result<std::string> digest_live_source(const session::Binding& binding,
                                       const LiveCitation& citation,
                                       std::span<const std::uint8_t> bytes) {
  LiveCitation unsigned_copy = citation;
  unsigned_copy.source_digest.clear();
  const WipedText text = TRY(encode_live_capture_tuple(binding, unsigned_copy, bytes));
  return crypto::sha256_hex(text.view());
}

Result<LiveProjection> read_live_capture_item(LiveOutputRing& ring, const session::Binding& binding,
                                              std::string_view attachment_id,
                                              std::string_view live_capture_id,
                                              std::uint64_t current_sequence, const Clock& clock) {
  if (!ring.capture_) return fail(std::string(kExpired));
  if (clock.steady_now() >= ring.capture_expiry_) {
    ring.capture_.reset();
    return fail(std::string(kExpired));
  }
  const LiveCapture& capture = *ring.capture_;
  if (!session::same_identity(capture.binding, binding) ||
      capture.binding.account_generation != binding.account_generation ||
      capture.citation.attachment_id != attachment_id ||
      capture.citation.live_capture_id != live_capture_id)
    return fail(std::string(kExpired));
  const SecretString text = TRY(read_exact_live_text(ring, capture.citation));
  const auto bytes = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (TRY(digest_live_source(capture.binding, capture.citation, bytes)) !=
      capture.citation.source_digest)
    return fail("Live output identity changed. Capture again.");
  if (!is_valid_utf8(text.view())) return fail("Live output encoding changed.");
  LiveProjection projection;
  projection.text = TRY(context_redaction::escape_context_control_characters(text.view()));
  projection.citation = capture.citation;
  projection.freshness = Freshness{capture.citation.captured_sequence, current_sequence,
                                   capture.citation.captured_sequence < current_sequence};
  return projection;
}

bool check_live_redaction_profile(const context_redaction::Redaction& redaction,
                                  std::string_view projection_text) {
  return redaction.profile == context_redaction::kRedactionProfile &&
         redaction.coverage == context_redaction::kRedactionCoverage &&
         redaction.masked_spans <= kLargestRedactionCount &&
         redaction.removed_control_characters <= kLargestRedactionCount &&
         redaction.projection_digest == crypto::sha256_hex(projection_text);
}

bool live_basis_identity(const LiveCitation& c) {
  return uuid::is_uuid(c.live_capture_id) && uuid::is_uuid(c.session_id) &&
         uuid::is_uuid(c.attachment_id) && c.basis == kLiveBasis && c.first_sequence >= 1 &&
         c.last_sequence >= c.first_sequence && c.captured_sequence >= c.last_sequence &&
         c.start_offset < c.end_offset && c.captured_offset >= c.end_offset &&
         c.excluded_partial_bytes == c.captured_offset - c.end_offset &&
         c.omitted_prefix_bytes == c.start_offset &&
         c.utf8_bytes == c.end_offset - c.start_offset && c.complete_lines >= 1 &&
         c.complete_lines <= kMostLines && c.end_offset - c.start_offset <= kMostBytes &&
         policy::is_hex_digest_64(c.source_digest);
}

}  // namespace tessaline::terminal::context_live

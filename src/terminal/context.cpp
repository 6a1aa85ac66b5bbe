/*
 * Checks context requests, converts context records to and from JSON, and turns source text into
 * its redacted form. Request validation bounds the sources, budgets and ranges before any source
 * is read. Projection unescapes an item's text, redacts it, and records a summary of what was
 * masked; graph items are redacted as JSON and document items have their name redacted too. The
 * encoders write into wiped text buffers, and their bytes are what context ids and budgets are
 * computed from, so a change in encoding changes both.
 */
#include "src/terminal/context.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/identifier.h"
#include "common/uuid.h"
#include "src/records/text_writer.h"
#include "src/terminal_provider/registry.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal::context {

namespace {

constexpr std::string_view kSelectionInvalid = "Context selection or budget invalid.";
constexpr std::string_view kSourceInvalid = "Context source range invalid or duplicated.";
constexpr std::string_view kDestinationInvalid = "Context destination metadata invalid.";

// The token allowance tops out below the byte budget, and compile_context takes the smaller of the
// two, so the effective budget cannot pass 1,000,000 bytes.
constexpr std::size_t kMostSources = 32;
constexpr std::uint64_t kLeastBudget = 256;
constexpr std::uint64_t kMostByteBudget = 1'048'576;
constexpr std::uint64_t kMostTokenAllowance = 1'000'000;
constexpr std::uint64_t kMostRangeSpan = 100'000;
constexpr std::uint64_t kLeastSummaryBytes = 256;
constexpr std::uint64_t kMostSummaryBytes = 65'536;

// Inclusive, counted from 1, at most 100,001 events or lines.
bool range_valid(std::uint64_t first, std::uint64_t last) {
  // The order matters: last >= first is tested before the subtraction, which would wrap for a
  // range such as 5 to 3. A range of 1 to 100,001 has a difference of 100,000 and just passes.
  return first >= 1 && last >= first && last - first <= kMostRangeSpan;
}

// The shape rule for each kind of source, applied through std::visit, which needs an overload for
// every alternative of ContextSource. It looks at the selection's own fields and does not check
// that the source exists.
struct SourceRule {
  bool operator()(const SourceSelection& s) const {
    // A snapshot selection must name a single event: 7 to 7 passes, 7 to 8 does not.
    return uuid::is_uuid(s.recording_id) && range_valid(s.first_event, s.last_event) &&
           (!s.snapshot || s.first_event == s.last_event);
  }
  bool operator()(const DocumentSelection& s) const {
    return policy::is_hex_digest_64(s.document_id) && range_valid(s.first_line, s.last_line);
  }
  bool operator()(const GraphSelection& s) const {
    return uuid::is_uuid(s.revision_id) && is_terminal_identifier(s.asset_id);
  }
  bool operator()(const SummarySelection& s) const {
    return uuid::is_uuid(s.recording_id) && range_valid(s.first_event, s.last_event) &&
           s.summary_bytes >= kLeastSummaryBytes && s.summary_bytes <= kMostSummaryBytes &&
           (!s.previous_context_id || policy::is_hex_digest_64(*s.previous_context_id));
  }
  bool operator()(const CommandSelection& s) const {
    return uuid::is_uuid(s.recording_id) && policy::is_hex_digest_64(s.command_range_id);
  }
  bool operator()(const LiveSelection& s) const { return uuid::is_uuid(s.live_capture_id); }
};

}  // namespace

// Budgets are inclusive at both ends, starting at 256, and there must be 1 to 32 sources.
// Selection errors are reported before source errors. The check opens nothing, so compile_context
// can run it first.
Result<void> validate_context_selection(const ContextRequest& request) {
  const auto within = [](std::uint64_t value, std::uint64_t most) {
    return value >= kLeastBudget && value <= most;
  };
  if (request.sources.empty() || request.sources.size() > kMostSources ||
      !within(request.byte_budget, kMostByteBudget) ||
      !within(request.token_allowance, kMostTokenAllowance))
    return fail(std::string(kSelectionInvalid));
  for (std::size_t i = 0; i < request.sources.size(); ++i) {
    const ContextSource& source = request.sources[i];
    // Each source is compared with those before it, and find returning the end of that prefix
    // means no duplicate. For the first source the prefix is empty. The comparison is of whole
    // selections, so overlapping but unequal ranges both pass. With 32 sources at most, this costs
    // no more than 496 comparisons.
    if (!std::visit(SourceRule{}, source) ||
        std::find(request.sources.begin(), request.sources.begin() + static_cast<long>(i),
                  source) != request.sources.begin() + static_cast<long>(i))
      return fail(std::string(kSourceInvalid));
  }
  return {};
}

Result<ContextSource> read_context_source(std::string_view text) {
  return records::read_json_text<ContextSource>(text);
}

Result<ContextSource> read_context_source_buffered(const records::Content& value) {
  return records::read_buffered<ContextSource>(value);
}

Result<ContextCitation> read_context_citation(std::string_view text) {
  return records::read_json_text<ContextCitation>(text);
}

// Reading a request does not apply the rules of validate_context_selection; that is a separate
// call, which compile_context makes itself.
Result<ContextRequest> deserialize_context_request(const Json& value) {
  return records::read_json_value<ContextRequest>(value);
}

Json serialize_context_source_to_value(const ContextSource& source) {
  return records::write_json(source);
}

Json serialize_context_request_to_value(const ContextRequest& request) {
  return records::write_json(request);
}

Json serialize_context_citation_to_value(const ContextCitation& citation) {
  return records::write_json(citation);
}

Result<ContextItem> deserialize_context_item(const Json& value) {
  return records::read_json_value<ContextItem>(value);
}

Json serialize_context_item_to_value(const ContextItem& item) {
  return records::write_json(item);
}

Result<Exclusion> deserialize_exclusion(const Json& value) {
  return records::read_json_value<Exclusion>(value);
}

Json serialize_exclusion_to_value(const Exclusion& exclusion) {
  return records::write_json(exclusion);
}

Result<PreparedInference> deserialize_prepared_inference(const Json& value) {
  return records::read_json_value<PreparedInference>(value);
}

Json serialize_prepared_inference_to_value(const PreparedInference& inference) {
  return records::write_json(inference);
}

// Holds while nothing has been decided or sent: the classification and state texts must equal
// their constants, upstream must be unverified, the context id must be a 64-digit hex digest and
// the destination profile usable.
bool is_unsent_prepared_inference(const PreparedInference& inference) {
  return policy::is_hex_digest_64(inference.source_context_id) &&
         terminal_provider::is_selected_profile_usable(inference.destination) &&
         inference.classification == kClassification &&
         inference.classification_basis == kClassificationBasis &&
         inference.policy_state == kPolicyNotEvaluated && !inference.upstream_verified &&
         inference.model_request_state == kModelRequestNotSent;
}

// The state fields are filled from the same constants the check compares with, so what can fail
// here is the context id or the destination. Both are reported with the destination error.
Result<PreparedInference> build_prepared_inference(std::string_view source_context_id,
                                                   const SelectedProfile& destination) {
  PreparedInference inference{std::string(source_context_id),   destination,
                              std::string(kClassification),     std::string(kClassificationBasis),
                              std::string(kPolicyNotEvaluated), false,
                              std::string(kModelRequestNotSent)};
  if (!is_unsent_prepared_inference(inference)) return fail(std::string(kDestinationInvalid));
  return inference;
}

// Both versions must match exactly; a newer version is refused like an older one.
Result<void> require_live_review(std::uint8_t context_version, std::uint8_t review_version) {
  if (context_version != 10 || review_version != 4) return fail("Original live review required.");
  return {};
}

Result<ContextPreview> read_context_preview(std::string_view text) {
  return records::read_json_text<ContextPreview>(text);
}

Result<ContextPreview> deserialize_context_preview(const Json& value) {
  return records::read_json_value<ContextPreview>(value);
}

Json serialize_context_preview_to_value(const ContextPreview& preview) {
  return records::write_json(preview);
}

Result<PinnedDocument> read_pinned_document(std::string_view text) {
  return records::read_json_text<PinnedDocument>(text);
}

Json serialize_document_entry_to_value(const DocumentEntry& entry) {
  return records::write_json(entry);
}

Json serialize_citation_resolution_to_value(const CitationResolution& resolution) {
  return records::write_json(resolution);
}

// Context ids are SHA-256 digests of these bytes, so a change to the encoding gives the same
// preview a different id.
Result<WipedText> encode_saved_context(const ContextPreview& preview) {
  return records::encode_bounded_record(preview);
}

Result<WipedText> encode_pinned_document(const PinnedDocument& document) {
  return records::encode_bounded_record(document);
}

// An empty span gives "[]". join_content in the compiler builds the same bytes from items that are
// already encoded, so the separators and brackets must stay alike in both.
Result<WipedText> encode_context_items(std::span<const ContextItem> items) {
  return records::encode_bounded_text([&](WipedText& out) {
    out.put('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out.put(',');
      if (!records::write_text(items[i], out)) return false;
      // Each item is at most a few MiB; stop once the bound is passed.
      if (out.size() > records::kContextTextLimit) return true;
    }
    out.put(']');
    return true;
  });
}

Result<WipedText> encode_wire_preview(const terminal_provider::WirePreview& preview) {
  return records::encode_bounded_text(
      [&](WipedText& out) { return terminal_provider::serialize_wire_preview_json(preview, out); });
}

namespace {

// The projected text of a graph item: its string values redacted, written
// back canonically; the parsed value's strings are wiped either way.
Result<SecretString> project_graph_text(std::string_view plain, std::uint64_t& masked_spans,
                                        std::uint64_t& removed_control_characters) {
  // With exceptions turned off, a parse failure comes back as a discarded value, which is tested
  // next.
  Json value = Json::parse(plain.begin(), plain.end(), nullptr, false);
  if (value.is_discarded()) return fail(std::string(context_redaction::kSourceProjectionInvalid));
  Result<void> redacted =
      context_redaction::redact_json_strings(value, masked_spans, removed_control_characters);
  // The redaction error is carried along instead of returned at once, because an early return
  // would skip the wiping of the parsed strings below.
  Result<SecretString> text = redacted ? context_redaction::canonical_projection_text(value)
                                       : Result<SecretString>(fail(std::move(redacted.error())));
  context_redaction::zeroize_json_strings(value);
  return text;
}

// A document's display name: unescaped and redacted into the item's
// counts; nothing left is the removed-name marker.
Result<void> project_document_name(std::string& name, std::uint64_t& masked_spans,
                                   std::uint64_t& removed_control_characters) {
  const SecretString plain = TRY(context_redaction::unescape_context_projection(name));
  SecretString redacted = TRY(context_redaction::redact_captured_output(
      plain.view(), masked_spans, removed_control_characters));
  // The marker stands in before the size check, so a name that redacts to nothing is kept as an
  // item and not refused.
  if (redacted.empty()) redacted = SecretString(context_redaction::kDocumentNameRemoved);
  if (redacted.size() > context_redaction::kDocumentNameLimit)
    return fail(std::string(context_redaction::kSourceMemoryBudget));
  // The old name is wiped before assign, which may reallocate and release the old buffer with its
  // contents. Failures above this point leave the name as it was.
  OPENSSL_cleanse(name.data(), name.size());
  name.assign(redacted.view());
  return {};
}

}  // namespace

// Replaces the item's text with its redacted form and fills in its redaction summary. Two of its
// errors, no output and source memory budget, make compile_context exclude just this source; any
// other error ends the whole compile. On failure the item's text is untouched, but a document name
// may already have been replaced, so the item should be dropped.
Result<void> project_redacted_source(ContextItem& item) {
  // An item that has a redaction summary was projected before. A second pass would unescape text
  // that is already projected and replace its counts.
  if (item.redaction) return fail(std::string(context_redaction::kSourceProjectionInvalid));
  const SecretString plain = TRY(context_redaction::unescape_context_projection(item.text.view()));
  std::uint64_t masked_spans = 0;
  std::uint64_t removed_control_characters = 0;
  // The name and the text share the two counters, so one summary covers both.
  if (auto* document = std::get_if<DocumentCitation>(&item.citation))
    TRY(project_document_name(document->name, masked_spans, removed_control_characters));
  Result<SecretString> redacted =
      std::holds_alternative<GraphCitation>(item.citation)
          ? project_graph_text(plain.view(), masked_spans, removed_control_characters)
          : context_redaction::redact_captured_output(plain.view(), masked_spans,
                                                      removed_control_characters);
  if (!redacted) return fail(std::move(redacted.error()));
  SecretString projected = std::move(*redacted);
  if (projected.size() > context_redaction::kProjectionLimit)
    return fail(std::string(context_redaction::kSourceMemoryBudget));
  if (projected.empty()) return fail(std::string(context_redaction::kNoOutput));
  // Described before the move below, since the summary is taken from the projected text and the
  // move gives that text away.
  item.redaction = context_redaction::describe_redaction(projected.view(), masked_spans,
                                                         removed_control_characters);
  item.text = std::move(projected);
  return {};
}

// The pointer refers into the map and holds as long as that entry does. Null means the graph item
// was not supplied, which the compiler reports as an unavailable source.
const ContextItem* find_graph_item(const GraphItemMap& items, const GraphSelection& selection) {
  const auto found = items.find(GraphItemKey(selection.revision_id, selection.asset_id));
  return found == items.end() ? nullptr : &found->second;
}

}  // namespace tessaline::terminal::context

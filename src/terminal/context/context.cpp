/*
 * Holds the rules and conversions for context records: which requests are acceptable, how an
 * item's text is redacted, how a saved context is proven unchanged, and how a pinned document is
 * escaped and identified. Reading and writing JSON is handed to the `records` helpers, while the
 * checks here work on the typed values. `citation_source` links the two sides of a record, turning
 * what an item cites back into the source that was requested, so a saved context can be matched
 * against its own request. Contexts and pinned documents are both identified by a SHA-256 of their
 * encoding with the id left empty, so the encoders and validators must change together. The one
 * piece of state shared between calls is the atomic flag that admits a single file chooser.
 */
#include "src/terminal/context/context.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "common/crypto.h"
#include "common/identifier.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "src/records/text_writer.h"
#include "src/terminal_provider/records/registry.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal::context {

namespace {

constexpr std::string_view kSelectionInvalid = "Context selection or budget invalid.";
constexpr std::string_view kSourceInvalid = "Context source range invalid or duplicated.";
constexpr std::string_view kDestinationInvalid = "Context destination metadata invalid.";

// Also keeps the pairwise duplicate search in `validate_context_selection` small: 32 sources need
// at most 496 comparisons.
constexpr std::size_t kMostSources = 32;
// One floor for both the byte budget and the token allowance; only their ceilings differ.
constexpr std::uint64_t kLeastBudget = 256;
constexpr std::uint64_t kMostByteBudget = 1'048'576;
constexpr std::uint64_t kMostTokenAllowance = 1'000'000;
constexpr std::uint64_t kMostRangeSpan = 100'000;
constexpr std::uint64_t kLeastSummaryBytes = 256;
constexpr std::uint64_t kMostSummaryBytes = 65'536;

// Inclusive, counted from 1, at most 100,001 events or lines.
bool range_valid(std::uint64_t first, std::uint64_t last) {
  return first >= 1 && last >= first && last - first <= kMostRangeSpan;
}

// Visited with a `ContextSource`, one overload for each kind, so a new kind of source does not
// compile until it gets a rule. The overloads judge the form of ids and ranges only; whether the
// source exists is not looked up here.
struct SourceRule {
  bool operator()(const SourceSelection& s) const {
    // A snapshot stands for a single event, so its range must start and end on the same one: 7 to
    // 7 passes, 7 to 8 does not.
    return uuid::is_uuid(s.recording_id) && range_valid(s.first_event, s.last_event) &&
           (!s.snapshot || s.first_event == s.last_event);
  }
  bool operator()(const DocumentSelection& s) const {
    return policy::is_hex_digest_64(s.document_id) && range_valid(s.first_line, s.last_line);
  }
  bool operator()(const GraphSelection& s) const {
    return uuid::is_uuid(s.revision_id) && is_terminal_identifier(s.asset_id);
  }
  // The predecessor is optional. When absent it passes, but when present it must have the form of
  // a context id.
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

// Checks the counts and budgets first, then each source. The same function guards the request
// inside a saved context, so tightening a limit here also makes older saved contexts that exceed
// it fail `validate_saved_context`.
Result<void> validate_context_selection(const ContextRequest& request) {
  const auto within = [](std::uint64_t value, std::uint64_t most) {
    return value >= kLeastBudget && value <= most;
  };
  if (request.sources.empty() || request.sources.size() > kMostSources ||
      !within(request.byte_budget, kMostByteBudget) ||
      !within(request.token_allowance, kMostTokenAllowance))
    return fail(std::string(kSelectionInvalid));
  // Each source is compared only with those before it, so every pair is looked at once and the
  // first source searches an empty range. Sources of different kinds never compare equal.
  for (std::size_t i = 0; i < request.sources.size(); ++i) {
    const ContextSource& source = request.sources[i];
    if (!std::visit(SourceRule{}, source) ||
        std::find(request.sources.begin(), request.sources.begin() + static_cast<long>(i),
                  source) != request.sources.begin() + static_cast<long>(i))
      return fail(std::string(kSourceInvalid));
  }
  return {};
}

// The one-line readers and writers from here on only pick the record type. Budgets, ranges and
// duplicates are judged by `validate_context_selection`, which a caller has to run on a request
// itself.
Result<ContextSource> read_context_source(std::string_view text) {
  return records::read_json_text<ContextSource>(text);
}

Result<ContextSource> read_context_source_buffered(const records::Content& value) {
  return records::read_buffered<ContextSource>(value);
}

Result<ContextCitation> read_context_citation(std::string_view text) {
  return records::read_json_text<ContextCitation>(text);
}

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

// Only the source context id and the destination may vary; the remaining fields must hold the
// fixed values of a request that has not been judged by policy, verified upstream or sent. A
// record that has moved past that state in even one field is refused.
bool is_unsent_prepared_inference(const PreparedInference& inference) {
  return policy::is_hex_digest_64(inference.source_context_id) &&
         terminal_provider::is_selected_profile_usable(inference.destination) &&
         inference.classification == kClassification &&
         inference.classification_basis == kClassificationBasis &&
         inference.policy_state == kPolicyNotEvaluated && !inference.upstream_verified &&
         inference.model_request_state == kModelRequestNotSent;
}

// Fills the fixed fields, then runs the result through the same predicate that saved records are
// checked with, so the two cannot drift apart. The initializer is positional and must follow the
// field order of `PreparedInference`. A malformed `source_context_id` answers with the destination
// sentence too.
Result<PreparedInference> build_prepared_inference(std::string_view source_context_id,
                                                   const SelectedProfile& destination) {
  PreparedInference inference{std::string(source_context_id),   destination,
                              std::string(kClassification),     std::string(kClassificationBasis),
                              std::string(kPolicyNotEvaluated), false,
                              std::string(kModelRequestNotSent)};
  if (!is_unsent_prepared_inference(inference)) return fail(std::string(kDestinationInvalid));
  return inference;
}

// Both numbers must match exactly; a later version of either is refused until this line is
// extended.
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

// The context id is a hash of these bytes. Any change in field order, spacing or escaping makes
// the ids of contexts already saved stop matching in `validate_saved_context`.
Result<WipedText> encode_saved_context(const ContextPreview& preview) {
  return records::encode_bounded_record(preview);
}

// Pinned document ids are hashed over this encoding, so it is bound by the same need for stable
// bytes.
Result<WipedText> encode_pinned_document(const PinnedDocument& document) {
  return records::encode_bounded_record(document);
}

// Writes the items as one JSON array, the content whose length and digest a preview records. The
// brackets and commas count towards the budgets; an empty list is `[]`, 2 bytes.
Result<WipedText> encode_context_items(std::span<const ContextItem> items) {
  return records::encode_bounded_text([&](WipedText& out) {
    out.put('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i != 0) out.put(',');
      // `false` is kept for an item that could not be written. The early stop below returns true
      // instead, with the array left unclosed.
      if (!records::write_text(items[i], out)) return false;
      // Each item is at most a few MiB; stop once the bound is passed.
      if (out.size() > records::kContextTextLimit) return true;
    }
    out.put(']');
    return true;
  });
}

Result<WipedText> encode_context_json_within_limit(const terminal_provider::Payload& payload) {
  return records::encode_bounded_record(payload);
}

// Hashing a two-element array, the tag as a JSON string and then the review, keeps the two apart:
// no tag can run into the review's bytes, and the same review under another tag gives different
// input.
Result<WipedText> encode_review_digest_input(std::string_view tag,
                                             const terminal_provider::RequestReview& review) {
  return records::encode_bounded_text([&](WipedText& out) {
    out.put('[');
    if (!records::write_text(std::string(tag), out)) return false;
    out.put(',');
    if (!records::write_text(review, out)) return false;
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
  // The last argument turns parse exceptions off, so malformed JSON comes back as a discarded
  // value and is answered as an error.
  Json value = Json::parse(plain.begin(), plain.end(), nullptr, false);
  if (value.is_discarded()) return fail(std::string(context_redaction::kSourceProjectionInvalid));
  Result<void> redacted =
      context_redaction::redact_json_strings(value, masked_spans, removed_control_characters);
  // The error is carried in `text` rather than returned at once, because an early return would
  // skip the wipe of the parsed strings below.
  Result<SecretString> text = redacted ? context_redaction::canonical_projection_text(value)
                                       : Result<SecretString>(fail(std::move(redacted.error())));
  context_redaction::zeroize_json_strings(value);
  return text;
}

// A document's display name: unescaped and redacted into the item's
// counts; nothing left is the removed-name marker.
Result<void> project_document_name(std::string& name, std::uint64_t& masked_spans,
                                   std::uint64_t& removed_control_characters) {
  // Unescaping comes first so that redaction sees the real characters, not their escaped spelling.
  // The counts are added to the caller's totals, so the name and the text are reported together.
  const SecretString plain = TRY(context_redaction::unescape_context_projection(name));
  SecretString redacted = TRY(context_redaction::redact_captured_output(
      plain.view(), masked_spans, removed_control_characters));
  // An empty name would be refused by the citation check of a saved context, so the marker takes
  // its place.
  if (redacted.empty()) redacted = SecretString(context_redaction::kDocumentNameRemoved);
  if (redacted.size() > context_redaction::kDocumentNameLimit)
    return fail(std::string(context_redaction::kSourceMemoryBudget));
  // The old name is wiped before the assignment, which may write over only part of the buffer or
  // release it. The checks above come first, so a failed call leaves the name as it was.
  OPENSSL_cleanse(name.data(), name.size());
  name.assign(redacted.view());
  return {};
}

}  // namespace

// Turns an item as read, still escaped, into its redacted form, and may run only once per item: an
// item that already has a redaction record is refused, since a second pass would unescape text
// that is no longer escaped.
Result<void> project_redacted_source(ContextItem& item) {
  if (item.redaction) return fail(std::string(context_redaction::kSourceProjectionInvalid));
  const SecretString plain = TRY(context_redaction::unescape_context_projection(item.text.view()));
  std::uint64_t masked_spans = 0;
  std::uint64_t removed_control_characters = 0;
  // The name is replaced in the item at once, while `text` and `redaction` are set only at the
  // end. After a later failure the item is partly projected, so it should be dropped and not
  // passed in again.
  if (auto* document = std::get_if<DocumentCitation>(&item.citation))
    TRY(project_document_name(document->name, masked_spans, removed_control_characters));
  // Graph text is JSON, so only its string values are redacted and the structure survives. Other
  // kinds are redacted as plain text.
  Result<SecretString> redacted =
      std::holds_alternative<GraphCitation>(item.citation)
          ? project_graph_text(plain.view(), masked_spans, removed_control_characters)
          : context_redaction::redact_captured_output(plain.view(), masked_spans,
                                                      removed_control_characters);
  if (!redacted) return fail(std::move(redacted.error()));
  SecretString projected = std::move(*redacted);
  if (projected.size() > context_redaction::kProjectionLimit)
    return fail(std::string(context_redaction::kSourceMemoryBudget));
  // Text that redaction emptied is reported with a reason word, so the source can be listed as an
  // exclusion rather than as an empty item.
  if (projected.empty()) return fail(std::string(context_redaction::kNoOutput));
  // Must run before the move on the next statement, which takes the text that is being described.
  item.redaction = context_redaction::describe_redaction(projected.view(), masked_spans,
                                                         removed_control_characters);
  item.text = std::move(projected);
  return {};
}

// Returns a pointer into the map, or null when the asset is not there. It is valid only while the
// map and that entry live.
const ContextItem* find_graph_item(const GraphItemMap& items, const GraphSelection& selection) {
  const auto found = items.find(GraphItemKey(selection.revision_id, selection.asset_id));
  return found == items.end() ? nullptr : &found->second;
}

// ---- Sources of citations ---------------------------------------------------

namespace {

SourceSelection recording_source(const Citation& citation) {
  return SourceSelection{citation.recording_id, citation.first_event, citation.last_event,
                         citation.snapshot};
}

// Rebuilds the requested source from each kind of citation. Every field that takes part in source
// equality has to be carried over; a dropped one, such as `snapshot`, would make a valid saved
// item look like a source nobody requested.
struct SourceOfCitation {
  ContextSource operator()(const Citation& c) const { return recording_source(c); }
  ContextSource operator()(const DocumentCitation& c) const {
    return DocumentSelection{c.document_id, c.first_line, c.last_line};
  }
  ContextSource operator()(const GraphCitation& c) const {
    return GraphSelection{c.revision_id, c.asset_id};
  }
  ContextSource operator()(const SummaryCitation& c) const {
    return context_summary::summary_selection_of(c);
  }
  ContextSource operator()(const CommandCitation& c) const {
    return CommandSelection{c.command_recording.recording_id, c.command_range_id};
  }
  ContextSource operator()(const LiveCitation& c) const { return LiveSelection{c.live_capture_id}; }
};

}  // namespace

// Used on saved items to find duplicates and to match them with the request.
ContextSource citation_source(const ContextCitation& citation) {
  return std::visit(SourceOfCitation{}, citation);
}

// ---- Saved-context validation ----------------------------------------------

namespace {

constexpr std::string_view kScopeMismatch = "Saved context scope or identity mismatch.";
constexpr std::string_view kContentMismatch = "Saved context content mismatch.";
constexpr std::size_t kMostGapEvents = 128;

// A new exclusion reason has to be added here as well, or contexts saved with it will fail
// validation.
constexpr std::string_view kAdmittedReasons[] = {"no_output",
                                                 "scan_budget",
                                                 "context_budget",
                                                 "range_unavailable",
                                                 "snapshot_required",
                                                 "source_unavailable",
                                                 "source_memory_budget",
                                                 "summary_predecessor_unavailable"};

template <class T>
bool has_source(const ContextRequest& request) {
  return std::any_of(request.sources.begin(), request.sources.end(),
                     [](const ContextSource& s) { return std::holds_alternative<T>(s); });
}

// The versions a request's kinds of sources admit, most specific first.
std::vector<std::uint8_t> admitted_versions(const ContextRequest& request) {
  // Live sources decide before command sources, and those before the rest, so a request mixing
  // live and command sources admits only 9 and 10. A request with only documents admits 6, 4 and
  // 2; one with a graph admits 6, 4 and 3; one with a summary admits 6 and 5.
  if (has_source<LiveSelection>(request)) return {9, 10};
  if (has_source<CommandSelection>(request)) return {7, 8};
  std::vector<std::uint8_t> versions{6};
  if (has_source<SummarySelection>(request)) {
    versions.push_back(5);
    return versions;
  }
  versions.push_back(4);
  if (has_source<GraphSelection>(request)) {
    versions.push_back(3);
  } else if (has_source<DocumentSelection>(request)) {
    versions.push_back(2);
  } else {
    versions.push_back(1);
  }
  return versions;
}

// Versions that must carry a prepared inference; see `check_destination_review`.
// `admitted_versions` offers exactly one of them for any request.
bool reviewed_version(std::uint8_t version) {
  return version == 6 || version == 8 || version == 10;
}

// Equal bounds are accepted, so a citation may cover a single sequence number or no bytes at all.
bool recording_citation_consistent(const Citation& c) {
  return c.last_sequence >= c.first_sequence && c.end_offset >= c.start_offset &&
         c.gap_events.size() <= kMostGapEvents;
}

// Visited with an item's citation. It borrows the preview and the item's text, so it must not
// outlive the visit. Only the summary overload reads `text`.
struct CitationCheck {
  const ContextPreview& preview;
  std::string_view text;

  Result<void> operator()(const Citation& c) const {
    // Exactly one of the two flags must be set: a snapshot has no inferred boundary, and any other
    // recording range must have one.
    if (!recording_citation_consistent(c) || c.inferred_boundary == c.snapshot)
      return fail("Saved recording citation invalid.");
    return {};
  }
  Result<void> operator()(const DocumentCitation& c) const {
    // Unlike a recording citation, a document citation must cover at least one byte, hence the
    // strict comparison of the offsets.
    if (c.basis != context_documents::kDocumentCitationBasis || c.name.empty() ||
        c.name.size() > kMostDocumentName || c.start_offset >= c.end_offset ||
        c.end_offset > kMostDocumentText || !policy::is_hex_digest_64(c.source_digest) ||
        !policy::is_hex_digest_64(c.range_digest))
      return fail("Saved document citation invalid.");
    return {};
  }
  Result<void> operator()(const GraphCitation& c) const {
    if (!context_graph::accepted_target_revision_basis(c))
      return fail("Saved graph citation invalid.");
    return {};
  }
  Result<void> operator()(const SummaryCitation& c) const {
    if (!context_summary::verify_context_summary(c, text) ||
        !recording_citation_consistent(c.recording) ||
        !policy::is_hex_digest_64(c.recording.source_digest) ||
        !uuid::is_uuid(c.recording.session_id))
      return fail("Saved summary citation invalid.");
    return {};
  }
  Result<void> operator()(const CommandCitation& c) const {
    // Items are checked before they are matched with the request, so a command citation may turn
    // up in a context that requested none. The version test refuses it in versions below 7.
    if (preview.schema_version < 7 || !context_commands::serialize_command_citation_basis(c))
      return fail("Saved command citation invalid.");
    return {};
  }
  Result<void> operator()(const LiveCitation& c) const {
    if (!has_source<LiveSelection>(preview.request) || !context_live::live_basis_identity(c))
      return fail("Saved live citation invalid.");
    return {};
  }
};

// Ties the record to its owner, its id and a version that its own sources admit. The compiler
// version must end in the same number as `schema_version`, so the two cannot be changed
// separately. A record marked as authorized for egress is refused.
Result<void> check_saved_identity(const ContextPreview& preview, const session::Binding& owner,
                                  std::string_view expected_id) {
  const auto versions = admitted_versions(preview.request);
  const bool admitted =
      std::find(versions.begin(), versions.end(), preview.schema_version) != versions.end() &&
      preview.compiler_version ==
          std::string(kCompilerVersionPrefix) + std::to_string(preview.schema_version);
  if (!admitted || preview.origin != owner.origin || preview.owner_id != owner.owner_id ||
      preview.tenant_id != owner.tenant_id || preview.workspace_id != owner.workspace_id ||
      preview.device_id != owner.device_id || preview.egress_authorized ||
      preview.context_id != expected_id || !policy::is_hex_digest_64(expected_id))
    return fail(std::string(kScopeMismatch));
  return {};
}

// Versions 6, 8 and 10 need at least one item and an unsent inference that names a different
// context as its source. In the other versions an inference must be absent.
Result<void> check_destination_review(const ContextPreview& preview, std::string_view expected_id) {
  const bool valid = reviewed_version(preview.schema_version)
                         ? preview.inference && !preview.items.empty() &&
                               unsent_inference_for_other_context(expected_id, *preview.inference)
                         : !preview.inference;
  if (!valid) return fail("Saved context destination review invalid.");
  return {};
}

// Items, then exclusions: every source once, exclusions with an admitted
// reason. The sources seen are left in `seen`.
Result<void> check_items_and_exclusions(const ContextPreview& preview,
                                        std::vector<ContextSource>& seen) {
  // Items and exclusions share one list, so a source can be neither repeated nor both included and
  // excluded.
  const auto already = [&seen](const ContextSource& source) {
    return std::find(seen.begin(), seen.end(), source) != seen.end();
  };
  for (const ContextItem& item : preview.items) {
    // Versions 1 to 3 must carry no redaction record and versions from 4 on must have one; either
    // mismatch is refused.
    const bool redacted = preview.schema_version >= 4;
    if (redacted != item.redaction.has_value() ||
        (redacted &&
         !context_live::check_live_redaction_profile(*item.redaction, item.text.view())))
      return fail("Saved context redaction projection invalid.");
    ContextSource source = citation_source(item.citation);
    if (already(source)) return fail("Saved context source duplicated.");
    seen.push_back(std::move(source));
    TRY(std::visit(CitationCheck{preview, item.text.view()}, item.citation));
  }
  for (const Exclusion& exclusion : preview.exclusions) {
    const bool admitted = std::find(std::begin(kAdmittedReasons), std::end(kAdmittedReasons),
                                    exclusion.reason) != std::end(kAdmittedReasons);
    if (already(exclusion.source) || !admitted) return fail("Saved context exclusion invalid.");
    seen.push_back(exclusion.source);
  }
  return {};
}

}  // namespace

bool unsent_inference_for_other_context(std::string_view context_id,
                                        const PreparedInference& inference) {
  return is_unsent_prepared_inference(inference) && inference.source_context_id != context_id;
}

// Accepts a saved context only if its owner, request, review state, items, content and id all
// agree. The owner comes first, so another owner's record is turned away before its content is
// encoded. The hash over the whole record comes last.
Result<void> validate_saved_context(const ContextPreview& preview, const session::Binding& owner,
                                    std::string_view expected_id) {
  TRY(check_saved_identity(preview, owner, expected_id));
  TRY(validate_context_selection(preview.request));
  TRY(check_destination_review(preview, expected_id));
  const WipedText content = TRY(encode_context_items(preview.items));
  std::vector<ContextSource> seen;
  TRY(check_items_and_exclusions(preview, seen));
  const auto& sources = preview.request.sources;
  // Neither list has duplicates by now, so equal sizes plus every requested source being seen
  // means the two sets are the same. Three sources may be two items and one exclusion. Order is
  // not compared.
  const bool covered =
      seen.size() == sources.size() &&
      std::all_of(sources.begin(), sources.end(), [&seen](const ContextSource& source) {
        return std::find(seen.begin(), seen.end(), source) != seen.end();
      });
  if (!covered) return fail(std::string(kContentMismatch));
  // The byte length also serves as the upper estimate of tokens, so the smaller of the two limits
  // decides: with a byte budget of 4,096 and an allowance of 1,000, content of 1,200 bytes is
  // refused.
  const std::uint64_t length = content.size();
  if (preview.content_bytes != length || preview.token_upper_estimate != length ||
      preview.token_measure != kTokenMeasure ||
      length > std::min(preview.request.byte_budget, preview.request.token_allowance) ||
      preview.content_digest != crypto::sha256_hex(content.view()))
    return fail(std::string(kContentMismatch));
  // The id cannot be part of what it hashes, so it is cleared in a copy, just as it is empty when
  // `assign_context_id` computes it.
  ContextPreview manifest = preview;
  manifest.context_id.clear();
  const WipedText encoded = TRY(encode_saved_context(manifest));
  if (crypto::sha256_hex(encoded.view()) != expected_id)
    return fail("Saved context manifest mismatch.");
  return {};
}

namespace {

// Set while a context file chooser is open; changed only atomically.
std::atomic<bool> context_file_chooser_open{false};

}  // namespace

// `held_` lets a repeated release do nothing. Without it, a second call could clear the flag after
// another caller had claimed the chooser.
void ContextFileChooserClaim::release() noexcept {
  if (!held_) return;
  held_ = false;
  context_file_chooser_open.store(false);
}

// The test and the set are one atomic step, so of two callers racing here just one gets the claim.
// The other fails at once instead of waiting.
Result<ContextFileChooserClaim> claim_context_file_chooser() {
  bool expected = false;
  if (!context_file_chooser_open.compare_exchange_strong(expected, true))
    return fail("A context file chooser is already open.");
  return ContextFileChooserClaim();
}

// ---- Pinned document rules ---------------------------------------------------

namespace {

// Picks control characters other than the line feed, and the Unicode marks that steer text
// direction. These are invisible or can reorder what is displayed, so the reader is shown their
// code points. Tab and carriage return are included.
bool shown_as_code_point(std::uint32_t cp) {
  return (cp < 0x20 && cp != 0x0A) || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_code_point_escape(SecretString& out, std::uint32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out.append("\\u{");
  for (std::size_t pad = count; pad < 4; ++pad) out.append("0");
  while (count > 0) out.append(std::string_view(&digits[--count], 1));
  out.append("}");
}

}  // namespace

// `budget` limits the escaped text, not the input: an escape character takes one byte in and eight
// out. Output of exactly `budget` bytes is accepted.
Result<SecretString> escape_document_text(std::string_view text, std::size_t budget) {
  SecretString out;
  out.reserve(std::min(budget, text.size() + 16));
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) {
      // Text that is not UTF-8 never reaches a document; keep the escaping
      // total anyway by showing such a byte as the replacement character.
      length = 1;
      out.append(kUtf8Replacement);
    } else if (cp == '\\') {
      out.append("\\\\");
    } else if (shown_as_code_point(cp)) {
      append_code_point_escape(out, cp);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
    // Tested after every character, so the output passes the budget by at most one character's
    // spelling before it is wiped and refused.
    if (out.size() > budget) {
      out.wipe();
      return fail(std::string(context_redaction::kSourceMemoryBudget));
    }
  }
  return out;
}

// Uses two hashes: `source_digest` covers the text alone, while the document id covers the whole
// encoded record, so a changed name or owner is caught even when the text is intact.
Result<void> validate_pinned_document(const PinnedDocument& document, const session::Binding& owner,
                                      std::string_view expected_id) {
  const std::string_view text = document.text.view();
  const bool consistent =
      document.schema_version == 1 && document.origin == owner.origin &&
      document.owner_id == owner.owner_id && document.tenant_id == owner.tenant_id &&
      document.workspace_id == owner.workspace_id && document.device_id == owner.device_id &&
      document.document_id == expected_id && policy::is_hex_digest_64(document.document_id) &&
      !text.empty() && text.size() <= kMostDocumentText &&
      text.find('\0') == std::string_view::npos && !document.name.empty() &&
      document.name.size() <= kMostDocumentName &&
      document.source_digest == crypto::sha256_hex(text);
  if (!consistent) return fail("Pinned document scope or source mismatch.");
  // The id was computed over a record whose id was empty, so the copy has to be cleared before it
  // is encoded.
  PinnedDocument unnamed = document;
  unnamed.document_id.clear();
  const WipedText encoded = TRY(encode_pinned_document(unnamed));
  if (crypto::sha256_hex(encoded.view()) != expected_id)
    return fail("Pinned document identity mismatch.");
  return {};
}

// A last line without a line feed still counts, and a final line feed opens no further line:
// `a\nb` gives 2, `a\n` gives 1 and empty text gives 0.
std::uint64_t count_document_lines(std::string_view text) {
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Describes the document without its text. Size and line count are computed from the text on each
// call, so they cannot disagree with it.
DocumentEntry build_pinned_document_entry(const PinnedDocument& document) {
  return DocumentEntry{document.document_id,
                       document.document_kind,
                       document.name,
                       document.source_digest,
                       document.text.size(),
                       count_document_lines(document.text.view()),
                       std::string(context_documents::kDocumentCitationBasis)};
}

}  // namespace tessaline::terminal::context

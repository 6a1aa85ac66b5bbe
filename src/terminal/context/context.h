// The compiled-context records and the rules every context source shares.
//
// Records: `ContextRequest` (the sources to compile, in order, and two
// budgets), the untagged unions `ContextSource` and `ContextCitation` (a
// plain object whose members tell its kind; the variants are tried in the
// order recording, document, graph, summary, command, live, and each refuses
// undeclared members, so the first that reads decides), `ContextItem`,
// `Exclusion`, `ContextPreview` (versions 1 to 10), `PreparedInference`,
// `PinnedDocument`, `DocumentEntry` and `CitationResolution`. Each has its
// readers (JSON text and parsed values) and two writers that give the same
// document: an ordered value tree for command answers, and compact text for
// storage and digests, which the bounded encoders write straight into a
// wiping buffer (at most 2,097,152 bytes; strings must be UTF-8).
//
// Rules: `validate_context_selection` (the request check every compile and
// saved-context validation runs before any source is read), the source
// outcome of a source reader, the scan counter the recording readers of one
// compile share and the graph item map, the destination record's unsent form
// and the live review rule. The readers check shape and types only.
//
// Plain data and pure functions; safe from any thread. The saved-context
// recheck walk at the end asks the item source recheck (the compiler's
// reopening of one item against the current stores, passed in as a callable
// that has captured the store handles, the binding and the options) about
// each item and turns its answers into the availability list.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/canonical_text.h"
#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "src/records/enum_vocab.h"
#include "src/records/record_reader.h"
#include "src/records/secret_codec.h"
#include "src/records/tagged_enum.h"
#include "src/terminal/context/context_commands.h"
#include "src/terminal/context/context_documents.h"
#include "src/terminal/context/context_graph.h"
#include "src/terminal/context/context_summary.h"
#include "src/terminal/recording/capture_context.h"
#include "src/terminal/records/context_redaction.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/context_live.h"
#include "src/terminal_provider/records/protocol.h"
#include "src/terminal_provider/records/records.h"
#include "src/terminal_provider/records/request_review_record.h"
#include "src/terminal_provider/records/wire_preview.h"

namespace tessaline::terminal::context {

using canonical_text::WipedText;
using capture_context::SourceSelection;
using context_commands::Citation;
using context_commands::CommandCitation;
using context_commands::CommandSelection;
using context_commands::Excluded;
using context_documents::DocumentCitation;
using context_documents::DocumentSelection;
using context_graph::GraphCitation;
using context_graph::GraphSelection;
using context_live::LiveCitation;
using context_live::LiveSelection;
using context_redaction::Redaction;
using context_summary::SummaryCitation;
using context_summary::SummarySelection;
using records::DocumentKind;
using terminal_provider::SelectedProfile;

using ContextSource = std::variant<SourceSelection, DocumentSelection, GraphSelection,
                                   SummarySelection, CommandSelection, LiveSelection>;
using ContextCitation = std::variant<Citation, DocumentCitation, GraphCitation, SummaryCitation,
                                     CommandCitation, LiveCitation>;

}  // namespace tessaline::terminal::context

namespace tessaline::records {

constexpr auto describe_untagged(UntaggedTag<terminal::context::ContextSource>) {
  return untagged<terminal::context::ContextSource>("ContextSource");
}

constexpr auto describe_untagged(UntaggedTag<terminal::context::ContextCitation>) {
  return untagged<terminal::context::ContextCitation>("ContextCitation");
}

}  // namespace tessaline::records

namespace tessaline::terminal::context {

inline constexpr std::string_view kTokenMeasure = "utf8_bytes_not_provider_tokenization";
inline constexpr std::string_view kCompilerVersionPrefix = "varex-context-local-";
inline constexpr std::string_view kClassification = "restricted";
inline constexpr std::string_view kClassificationBasis = "conservative_default_unreviewed_sources";
inline constexpr std::string_view kPolicyNotEvaluated = "not_evaluated";
inline constexpr std::string_view kModelRequestNotSent = "not_sent";

// ---- Request -------------------------------------------------------------

struct ContextRequest {
  std::vector<ContextSource> sources;
  std::uint64_t byte_budget = 0;
  std::uint64_t token_allowance = 0;

  friend bool operator==(const ContextRequest&, const ContextRequest&) = default;
};

constexpr auto describe_record(records::RecordTag<ContextRequest>) {
  using records::field;
  using R = ContextRequest;
  return records::record<R>("ContextRequest", field("sources", &R::sources),
                            field("byte_budget", &R::byte_budget),
                            field("token_allowance", &R::token_allowance));
}

// 1 to 32 sources, byte_budget 256 to 1,048,576 and token_allowance 256 to
// 1,000,000 ("Context selection or budget invalid."); then each source in
// order meets its variant's rule and equals no source before it ("Context
// source range invalid or duplicated."). The first failure decides.
Result<void> validate_context_selection(const ContextRequest& request);

// The sources as read from stored text, from the compile argument, and the
// citation of a stored item; none matching gives "data did not match any
// variant of untagged enum ContextSource" (or ContextCitation).
Result<ContextSource> read_context_source(std::string_view text);
Result<ContextSource> read_context_source_buffered(const records::Content& value);
Result<ContextCitation> read_context_citation(std::string_view text);

Result<ContextRequest> deserialize_context_request(const Json& value);
Json serialize_context_source_to_value(const ContextSource& source);
Json serialize_context_request_to_value(const ContextRequest& request);
Json serialize_context_citation_to_value(const ContextCitation& citation);

// ---- Items and exclusions -------------------------------------------------

// One included source: its citation, the projected text exactly as shown
// and sent, and its redaction summary (from version 4 on; left out when
// absent, and absent or null when read).
struct ContextItem {
  ContextCitation citation;
  SecretString text;
  std::optional<Redaction> redaction;

  friend bool operator==(const ContextItem& a, const ContextItem& b) {
    return a.citation == b.citation && a.text.view() == b.text.view() && a.redaction == b.redaction;
  }
};

constexpr auto describe_record(records::RecordTag<ContextItem>) {
  using records::field;
  using I = ContextItem;
  return records::record<I>(
      "ContextItem", field("citation", &I::citation), field("text", &I::text),
      records::defaulted_with<records::NoneLeftOut<Redaction>>("redaction", &I::redaction));
}

// A requested source that gives no text: `source_digest` is the digest its
// item's citation recorded when one was built before it was left out, and
// null otherwise (always written, as null when absent).
struct Exclusion {
  ContextSource source;
  std::optional<std::string> source_digest;
  std::string reason;

  friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

constexpr auto describe_record(records::RecordTag<Exclusion>) {
  using records::field;
  using E = Exclusion;
  return records::record<E>("Exclusion", field("source", &E::source),
                            field("source_digest", &E::source_digest), field("reason", &E::reason));
}

Result<ContextItem> deserialize_context_item(const Json& value);
Json serialize_context_item_to_value(const ContextItem& item);

// Projects one item as read from its source (escaped text, no redaction
// yet) into the text that is shown and sent: unescaped, then redacted as
// one text, or for a graph item parsed as JSON, every string value
// redacted and the value written back as canonical JSON (at most 65,536
// bytes); a document item's name is redacted first, into the same counts
// ("[file name removed]" when nothing is left, at most 512 bytes). The item
// then carries its `Redaction`.
//
// Reasons: "source_projection_invalid" (already projected, malformed
// escapes, a graph text that is not JSON or not canonical), then the
// redaction's "source_memory_budget" (also a projected text above
// 1,048,576 bytes or a name above 512 bytes), and "no_output" when nothing
// is left. On failure the item keeps its text and carries no redaction; a
// document name already replaced stays replaced.
Result<void> project_redacted_source(ContextItem& item);
Result<Exclusion> deserialize_exclusion(const Json& value);
Json serialize_exclusion_to_value(const Exclusion& exclusion);

// ---- Destination ----------------------------------------------------------

// The AI destination a compiled context was prepared for, in its unsent
// form; the four texts are read as any string and judged by
// is_unsent_prepared_inference.
struct PreparedInference {
  std::string source_context_id;
  SelectedProfile destination;
  std::string classification;
  std::string classification_basis;
  std::string policy_state;
  bool upstream_verified = false;
  std::string model_request_state;

  friend bool operator==(const PreparedInference&, const PreparedInference&) = default;
};

constexpr auto describe_record(records::RecordTag<PreparedInference>) {
  using records::field;
  using P = PreparedInference;
  return records::record<P>(
      "PreparedInference", field("source_context_id", &P::source_context_id),
      field("destination", &P::destination), field("classification", &P::classification),
      field("classification_basis", &P::classification_basis),
      field("policy_state", &P::policy_state), field("upstream_verified", &P::upstream_verified),
      field("model_request_state", &P::model_request_state));
}

Result<PreparedInference> deserialize_prepared_inference(const Json& value);
Json serialize_prepared_inference_to_value(const PreparedInference& inference);

// Exactly the unsent form: a 64-character lower-case hex source context id,
// a destination the registry's test of a saved selection accepts
// (terminal_provider::is_selected_profile_usable), "restricted",
// "conservative_default_unreviewed_sources", "not_evaluated", not
// upstream-verified and "not_sent", compared byte for byte.
bool is_unsent_prepared_inference(const PreparedInference& inference);

// The record for a destination prepared from the context `source_context_id`,
// or "Context destination metadata invalid." when it is not in its unsent
// form.
Result<PreparedInference> build_prepared_inference(std::string_view source_context_id,
                                                   const SelectedProfile& destination);

// "Original live review required." unless the context is of version 10 and
// the review of version 4.
Result<void> require_live_review(std::uint8_t context_version, std::uint8_t review_version);

// ---- Preview --------------------------------------------------------------

struct ContextPreview {
  std::uint8_t schema_version = 0;
  std::string compiler_version;
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  ContextRequest request;
  std::vector<ContextItem> items;
  std::vector<Exclusion> exclusions;
  std::uint64_t content_bytes = 0;
  std::uint64_t token_upper_estimate = 0;
  std::string token_measure;
  std::string content_digest;
  std::string context_id;
  bool egress_authorized = false;
  std::optional<PreparedInference> inference;  // versions 6, 8 and 10

  friend bool operator==(const ContextPreview&, const ContextPreview&) = default;
};

// `inference` may be absent or null, and the array form may stop after the
// sixteenth element; it is left out of what is written when absent.
constexpr auto describe_record(records::RecordTag<ContextPreview>) {
  using records::field;
  using P = ContextPreview;
  return records::record<P>(
      "ContextPreview", field("schema_version", &P::schema_version),
      field("compiler_version", &P::compiler_version), field("origin", &P::origin),
      field("owner_id", &P::owner_id), field("tenant_id", &P::tenant_id),
      field("workspace_id", &P::workspace_id), field("device_id", &P::device_id),
      field("request", &P::request), field("items", &P::items), field("exclusions", &P::exclusions),
      field("content_bytes", &P::content_bytes),
      field("token_upper_estimate", &P::token_upper_estimate),
      field("token_measure", &P::token_measure), field("content_digest", &P::content_digest),
      field("context_id", &P::context_id), field("egress_authorized", &P::egress_authorized),
      records::defaulted_with<records::NoneLeftOut<PreparedInference>>("inference", &P::inference));
}

// A saved context's decrypted text, and the parsed preview of an argument.
Result<ContextPreview> read_context_preview(std::string_view text);
Result<ContextPreview> deserialize_context_preview(const Json& value);
Json serialize_context_preview_to_value(const ContextPreview& preview);

// ---- Pinned documents -----------------------------------------------------

// One pinned local text document under the binding it was pinned for; only
// ever written as text (the front end sees catalog entries). Every member is
// required and none may be null.
struct PinnedDocument {
  std::uint8_t schema_version = 0;
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  DocumentKind document_kind = DocumentKind::file;
  std::string name;
  SecretString text;
  std::string source_digest;
  std::string document_id;

  friend bool operator==(const PinnedDocument& a, const PinnedDocument& b) {
    return a.schema_version == b.schema_version && a.origin == b.origin &&
           a.owner_id == b.owner_id && a.tenant_id == b.tenant_id &&
           a.workspace_id == b.workspace_id && a.device_id == b.device_id &&
           a.document_kind == b.document_kind && a.name == b.name &&
           a.text.view() == b.text.view() && a.source_digest == b.source_digest &&
           a.document_id == b.document_id;
  }
};

constexpr auto describe_record(records::RecordTag<PinnedDocument>) {
  using records::field;
  using D = PinnedDocument;
  return records::record<D>(
      "PinnedDocument", field("schema_version", &D::schema_version), field("origin", &D::origin),
      field("owner_id", &D::owner_id), field("tenant_id", &D::tenant_id),
      field("workspace_id", &D::workspace_id), field("device_id", &D::device_id),
      field("document_kind", &D::document_kind), field("name", &D::name), field("text", &D::text),
      field("source_digest", &D::source_digest), field("document_id", &D::document_id));
}

// A document file's decrypted text: one JSON value, then only blanks.
Result<PinnedDocument> read_pinned_document(std::string_view text);

// One entry of the pinned-document catalog (written only).
struct DocumentEntry {
  std::string document_id;
  DocumentKind document_kind = DocumentKind::file;
  std::string name;
  std::string source_digest;
  std::uint64_t source_bytes = 0;
  std::uint64_t lines = 0;
  std::string basis;

  friend bool operator==(const DocumentEntry&, const DocumentEntry&) = default;
};

constexpr auto describe_record(records::RecordTag<DocumentEntry>) {
  using records::field;
  using E = DocumentEntry;
  return records::record<E>("DocumentEntry", field("document_id", &E::document_id),
                            field("document_kind", &E::document_kind), field("name", &E::name),
                            field("source_digest", &E::source_digest),
                            field("source_bytes", &E::source_bytes), field("lines", &E::lines),
                            field("basis", &E::basis));
}

Json serialize_document_entry_to_value(const DocumentEntry& entry);

// ---- Citation resolution --------------------------------------------------

// What resolving one citation found: the item as it reads now, or nothing.
// Written as one object tagged by "status".
struct VerifiedResolution {
  ContextItem projection;
  friend bool operator==(const VerifiedResolution&, const VerifiedResolution&) = default;
};
struct UnavailableResolution {
  friend bool operator==(const UnavailableResolution&, const UnavailableResolution&) = default;
};

constexpr auto describe_record(records::RecordTag<VerifiedResolution>) {
  return records::variant_body<VerifiedResolution>(
      "CitationResolution::Verified",
      records::field("projection", &VerifiedResolution::projection));
}
constexpr auto describe_record(records::RecordTag<UnavailableResolution>) {
  return records::variant_body<UnavailableResolution>("CitationResolution::Unavailable");
}

using CitationResolution = std::variant<VerifiedResolution, UnavailableResolution>;

inline constexpr std::string_view kCitationResolutionVariants[] = {"verified", "unavailable"};
constexpr auto describe_tagged(records::TaggedTag<CitationResolution>) {
  return records::tagged_enum<CitationResolution>("CitationResolution", "status",
                                                  kCitationResolutionVariants);
}

Json serialize_citation_resolution_to_value(const CitationResolution& resolution);

// ---- Bounded encoders -----------------------------------------------------
//
// Compact text straight into a wiping buffer that starts with room for 128
// bytes: "Context encoding failed." when a string is not UTF-8, "Context
// exceeds local memory limit." when the text is longer than 2,097,152
// bytes (the buffer is wiped before it is released).

// The body of a saved-context file, and the text its identifier is taken
// over.
Result<WipedText> encode_saved_context(const ContextPreview& preview);
Result<WipedText> encode_pinned_document(const PinnedDocument& document);
// "[", the items' texts separated by ",", "]": a context's content text.
Result<WipedText> encode_context_items(std::span<const ContextItem> items);
Result<WipedText> encode_wire_preview(const terminal_provider::WirePreview& preview);
// The diagnosis payload {question, evidence}: the text a review sends and
// digests.
Result<WipedText> encode_context_json_within_limit(const terminal_provider::Payload& payload);
// [tag, review]: the text a request review's identity is the digest of.
Result<WipedText> encode_review_digest_input(std::string_view tag,
                                             const terminal_provider::RequestReview& review);

// ---- Source readers' contract ---------------------------------------------

// What a source reader answers: an item, a source left out with its reason
// word (the compile goes on), or a failure sentence (the compile stops).
using SourceOutcome = Result<std::variant<ContextItem, Excluded>>;

// The recording bytes one compile (or one gate, recheck or citation
// resolution) has scanned, shared by its recording, summary and command
// readers; none of them scans past 268,435,456 bytes in total.
struct SourceScanCounter {
  static constexpr std::uint64_t kLimit = context_commands::kRequestBudget;
  std::uint64_t bytes_scanned = 0;
};

// The prepared graph items of a compile by (revision_id, asset_id), built
// by the caller from the graph context it fetched; it may be empty.
using GraphItemKey = std::pair<std::string, std::string>;
using GraphItemMap = std::map<GraphItemKey, ContextItem>;

// The prepared item of a graph selection, or none.
const ContextItem* find_graph_item(const GraphItemMap& items, const GraphSelection& selection);

// ---- Sources of citations ---------------------------------------------------

// The request source a citation answers: a recording citation its range, a
// document citation its lines, a graph citation its revision and asset, a
// summary citation the selection it was built for, a command citation its
// range id, a live citation its capture.
ContextSource citation_source(const ContextCitation& citation);

// ---- Saved-context validation ----------------------------------------------

// Proves, without reading any source, that the preview is exactly what a
// compile would have written for this owner under `expected_id`: version
// against the kinds of sources, identity, request, destination review,
// redaction of every item, citation shapes, exclusions, coverage of every
// requested source, content length and digest, and finally the manifest
// digest. The first failing check gives its sentence.
Result<void> validate_saved_context(const ContextPreview& preview, const session::Binding& owner,
                                    std::string_view expected_id);

// A destination record still in its unsent form that was prepared from
// another context than `context_id`.
bool unsent_inference_for_other_context(std::string_view context_id,
                                        const PreparedInference& inference);

// The one context file chooser of the process: holding a claim is holding
// the chooser; releasing it (also by dropping it) frees it for the next.
class ContextFileChooserClaim {
 public:
  ContextFileChooserClaim(ContextFileChooserClaim&& other) noexcept : held_(other.held_) {
    other.held_ = false;
  }
  ContextFileChooserClaim& operator=(ContextFileChooserClaim&&) = delete;
  ContextFileChooserClaim(const ContextFileChooserClaim&) = delete;
  ~ContextFileChooserClaim() { release(); }
  void release() noexcept;

 private:
  friend Result<ContextFileChooserClaim> claim_context_file_chooser();
  ContextFileChooserClaim() : held_(true) {}
  bool held_;
};

// "A context file chooser is already open." while another claim is held.
Result<ContextFileChooserClaim> claim_context_file_chooser();

// ---- Pinned document rules ---------------------------------------------------

inline constexpr std::uint64_t kMostDocumentText = 1'048'576;
inline constexpr std::size_t kMostDocumentName = 512;

// Document text as context shows it: line feeds kept, backslashes doubled,
// every other C0 control, DEL, C1 control and bidirectional mark written as
// "\u{xxxx}". "source_memory_budget" as soon as the output passes `budget`
// bytes (the partial output is wiped); exactly `budget` bytes pass.
Result<SecretString> escape_document_text(std::string_view text, std::size_t budget);

// The document against the owner and the identifier it must carry:
// "Pinned document scope or source mismatch." for the schema, identity
// fields, identifier form, bounds or source digest; "Pinned document
// identity mismatch." when the identifier is not the digest of the record's
// own encoding; the encoder's sentences pass through.
Result<void> validate_pinned_document(const PinnedDocument& document, const session::Binding& owner,
                                      std::string_view expected_id);

// The number of lines of a text: pieces ended by a line feed, plus a final
// piece without one when it is not empty.
std::uint64_t count_document_lines(std::string_view text);

// The catalog entry of a pinned document.
DocumentEntry build_pinned_document_entry(const PinnedDocument& document);

// ---- Saved-context recheck ------------------------------------------------

// The recheck found no item for the source (it is unavailable).
struct NoItem {
  friend bool operator==(NoItem, NoItem) = default;
};

// What the item source recheck answers for one item: the item as it reads
// now, no item, or a direct yes or no.
template <class Item>
using ItemRecheck = std::variant<Item, NoItem, bool>;

// One flag per item, in item order: a refreshed item is true (the item
// itself is dropped), no item false, a direct answer as given. The first
// failure of the recheck ends the walk and is returned unchanged; items
// after it are not rechecked.
template <class Item, class Recheck>
requires std::invocable<Recheck&, const Item&> Result<std::vector<bool>> recheck_each_item_source(
    std::span<const Item> items, Recheck&& recheck) {
  std::vector<bool> available;
  available.reserve(items.size());
  for (const Item& item : items) {
    Result<ItemRecheck<Item>> answer = recheck(item);
    if (!answer) return fail(std::move(answer.error()));
    if (const bool* direct = std::get_if<bool>(&*answer)) {
      available.push_back(*direct);
    } else {
      available.push_back(std::holds_alternative<Item>(*answer));
    }
  }
  return available;
}

}  // namespace tessaline::terminal::context

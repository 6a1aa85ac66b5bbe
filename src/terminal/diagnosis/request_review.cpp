/*
 * Turns a saved context and a question into a review that holds the exact redacted text to be
 * sent, and later proves that such a review still follows from its context. Building checks the
 * inputs, redacts, encodes, measures, prepares the wire request and computes the review id last.
 * Verifying starts from the stored payload, derives the same values again and compares them. Both
 * directions share the helpers for limits, source ids and the live test, so a change to one of
 * these also changes which existing reviews still verify. Two further entry points add the
 * reopening of sources, before a build and around a verification.
 */
#include "src/terminal/diagnosis/request_review.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/crypto.h"
#include "common/hex.h"
#include "common/unicode_text.h"
#include "common/utf8.h"
#include "src/records/record_reader.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/diagnosis/context_request_review.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/records/context_redaction.h"
#include "src/terminal/session/context_live.h"
#include "src/terminal_provider/records/registry.h"
#include "src/terminal_provider/transport.h"

namespace tessaline::terminal_provider {
namespace {

namespace ctx = terminal::context;
namespace redaction = terminal::context_redaction;

// Counted in bytes, not characters: 4,096 two-byte characters already fill it. It applies to the
// question both before and after redaction.
constexpr std::size_t kQuestionLimit = 8'192;
constexpr std::size_t kMaxReviewSources = 32;
constexpr std::size_t kLiveItemLimit = 32'768;
constexpr std::uint64_t kRequestCeiling = 1'048'576;
constexpr std::string_view kConsentNotRequested = "not_requested";

constexpr std::string_view kChooseContext =
    "Choose a saved context and a question of at most 8 KiB.";
constexpr std::string_view kDestinationChanged =
    "Saved destination changed. Prepare a new local review.";
constexpr std::string_view kCurrentContextRequired = "Current redacted context required.";
constexpr std::string_view kReviewScopeChanged = "Diagnosis request, scope or destination changed.";
constexpr std::string_view kQuestionOrSourcesInvalid =
    "Diagnosis request question or source selection invalid.";
constexpr std::string_view kProjectionChanged = "Diagnosis source projection changed.";

bool blank(std::string_view text) {
  return unicode_text::trim_whitespace(text).empty();
}

// The smallest of three bounds wins. The token allowance is compared directly with byte counts, so
// one token is counted as one byte: a budget of 200,000 with an allowance of 50,000 gives a limit
// of 50,000 bytes.
std::uint64_t request_limit(const ctx::ContextPreview& context) {
  return std::min({context.request.byte_budget, context.request.token_allowance, kRequestCeiling});
}

// Labels count from one while `item_index` counts from zero, so item 0 is "source:1". Verification
// rebuilds the label, so the format must not drift.
std::string source_id_at(std::size_t index) {
  return "source:" + std::to_string(index + 1);
}

// What the saved context and the selection must
// be before anything is redacted.
Result<void> check_review_inputs(const ctx::ContextPreview& context,
                                 const SelectedProfile& selection, std::string_view question) {
  if (!is_lower_hex_text(context.context_id, 64) || question.size() > kQuestionLimit ||
      blank(question)) {
    return fail(std::string(kChooseContext));
  }
  // The context must hold a prepared inference that is still unsent and aimed at the selected
  // profile. Its presence is tested first because the other two tests dereference it.
  if (!context.inference || !ctx::is_unsent_prepared_inference(*context.inference) ||
      !(context.inference->destination == selection)) {
    return fail(std::string(kDestinationChanged));
  }
  // Between 1 and 32 items are accepted, and a context already authorized for egress is refused,
  // matching the unauthorized state that review_header_holds demands.
  if (context.items.empty() || context.items.size() > kMaxReviewSources ||
      context.egress_authorized || !is_selected_profile_usable(selection)) {
    return fail(std::string(kCurrentContextRequired));
  }
  return {};
}

// The payload to be encoded, with the bookkeeping for the review. The two counters are totals over
// the question and the evidence.
struct DerivedPayload {
  Payload payload;
  std::vector<RequestSource> source_map;
  std::uint64_t masked_spans = 0;
  std::uint64_t removed_control_characters = 0;
};

Result<DerivedPayload> derive_payload(const ctx::ContextPreview& context,
                                      std::string_view question) {
  auto redacted_question = redaction::redaction_summary(question);
  if (!redacted_question) return fail("Question redaction failed.");
  // Tested again after redaction, because masking can lengthen the text and removing characters
  // can leave it blank.
  if (redacted_question->text.size() > kQuestionLimit || blank(redacted_question->text.view())) {
    return fail("Redacted question is empty or exceeds 8 KiB.");
  }
  DerivedPayload derived;
  derived.masked_spans = redacted_question->redaction.masked_spans;
  derived.removed_control_characters = redacted_question->redaction.removed_control_characters;
  derived.payload.question = std::move(redacted_question->text);
  for (std::size_t i = 0; i < context.items.size(); ++i) {
    const ctx::ContextItem& item = context.items[i];
    // A saved item must carry its redaction record, and its text must still pass the check against
    // that record before it is redacted once more for the request.
    if (!item.redaction ||
        !terminal::context_live::check_live_redaction_profile(*item.redaction, item.text.view())) {
      return fail("Original redacted evidence invalid.");
    }
    auto evidence = redaction::redaction_summary(item.text.view());
    if (!evidence) return fail("Evidence redaction failed.");
    // Adds what this pass masked; masks recorded with the saved item itself are not included in
    // the totals.
    derived.masked_spans += evidence->redaction.masked_spans;
    derived.removed_control_characters += evidence->redaction.removed_control_characters;
    // Holds two digests per item, one of the saved text and one of the text that goes into the
    // request. This entry must be pushed before the evidence below, which moves the redacted text
    // away.
    derived.source_map.push_back({source_id_at(i), i, ctx::citation_source_digest(item.citation),
                                  crypto::sha256_hex(item.text.view()),
                                  crypto::sha256_hex(evidence->text.view()),
                                  evidence->text.size()});
    derived.payload.evidence.push_back({source_id_at(i), std::move(evidence->text)});
  }
  return derived;
}

bool live_source(const ctx::ContextSource& source) {
  return std::holds_alternative<terminal::context_live::LiveSelection>(source);
}

bool live_item(const ctx::ContextItem& item) {
  return std::holds_alternative<terminal::context_live::LiveCitation>(item.citation);
}

// Every member the review carries beside its payload
// and sources.
bool review_header_holds(const terminal::session::Binding& binding,
                         const ctx::ContextPreview& context, const RequestReview& review,
                         bool live) {
  // Sizes, digest and limit are computed again instead of being compared with themselves, and the
  // status fields must still describe a request that is neither authorized nor sent. Requiring
  // `source_count` to equal both the item count and the source map size is also what lets
  // check_source_projections index by position.
  const auto& r = review;
  return r.schema_version == (live ? kLiveReviewVersion : kSavedReviewVersion) &&
         terminal::session::same_binding(r.binding, binding) &&
         r.source_content_digest == context.content_digest && context.inference &&
         context.inference->destination == r.destination && r.payload_bytes == r.payload.size() &&
         r.payload_digest == crypto::sha256_hex(r.payload.view()) &&
         r.payload_bytes <= r.request_limit_bytes &&
         r.request_limit_bytes == request_limit(context) && r.source_count >= 1 &&
         r.source_count <= kMaxReviewSources && r.source_count == context.items.size() &&
         r.source_count == r.source_map.size() && !r.egress_authorized && !r.upstream_verified &&
         !r.local_offline && r.policy_state == ctx::kPolicyNotEvaluated &&
         r.consent_state == kConsentNotRequested &&
         r.model_request_state == ctx::kModelRequestNotSent &&
         r.classification == ctx::kClassification &&
         r.classification_basis == ctx::kClassificationBasis &&
         r.token_measure == ctx::kTokenMeasure &&
         r.redaction.profile == redaction::kRedactionProfile &&
         r.redaction.coverage == redaction::kRedactionCoverage &&
         r.redaction.projection_digest == r.payload_digest;
}

// Each source map entry and evidence text is still
// the projection of its saved item.
Result<void> check_source_projections(const ctx::ContextPreview& context,
                                      const RequestReview& review, const Payload& payload) {
  // The smallest count keeps the payload and source map in range. `context.items` has no bound of
  // its own here, so review_header_holds must have passed first.
  const std::size_t count = std::min({static_cast<std::size_t>(review.source_count),
                                      payload.evidence.size(), review.source_map.size()});
  for (std::size_t i = 0; i < count; ++i) {
    const ctx::ContextItem& item = context.items[i];
    auto redacted = redaction::redaction_summary(item.text.view());
    if (!redacted) return std::unexpected(redacted.error());
    const RequestSource& entry = review.source_map[i];
    const Evidence& evidence = payload.evidence[i];
    // Links each entry both ways: to the saved item through the source and saved text digests, and
    // to the payload through id, text, size and digest. Comparing `item_index` with the position
    // refuses reordered entries.
    const bool holds = entry.source_id == source_id_at(i) && entry.item_index == i &&
                       evidence.source_id == entry.source_id &&
                       entry.source_digest == ctx::citation_source_digest(item.citation) &&
                       entry.saved_projection_digest == crypto::sha256_hex(item.text.view()) &&
                       evidence.text.view() == redacted->text.view() &&
                       evidence.text.size() == entry.request_projection_bytes &&
                       entry.request_projection_digest == crypto::sha256_hex(evidence.text.view());
    if (!holds) return fail(std::string(kProjectionChanged));
  }
  return {};
}

Result<void> check_retained_currency(
    const terminal::session::Binding& binding,
    const terminal::context_request_ownership::OriginalRequest& original) {
  TRY(terminal::diagnosis_request::check_diagnosis_request_current(*original.diagnosis, binding));
  // The diagnosis request and the review share one identity, so a review paired with another
  // request is refused even if both are valid by themselves.
  if (original.diagnosis->request_id != original.review.review_id) {
    return fail(std::string(terminal::diagnosis_request::kReviewIdentityChanged));
  }
  return {};
}

}  // namespace

// Has three outcomes: false for a context with nothing live, true for a well-formed live one, and
// an error for anything in between, such as a live item beside a saved one.
Result<bool> check_live_diagnosis_context(const terminal::session::Binding& binding,
                                          const ctx::ContextPreview& context) {
  TRY(ctx::validate_saved_context(context, binding, context.context_id));
  // Looks at sources and items separately, so a live part on just one side still leads to the
  // strict checks below.
  const bool any_live = std::ranges::any_of(context.request.sources, live_source) ||
                        std::ranges::any_of(context.items, live_item);
  if (!any_live) return false;
  // Guarantees exactly one source and one item, which the calls to `front()` below need.
  if (context.schema_version != 10 || context.items.size() != 1 ||
      context.request.sources.size() != 1 || !context.exclusions.empty()) {
    return fail("Live diagnosis requires one prepared original preview.");
  }
  const auto* selection =
      std::get_if<terminal::context_live::LiveSelection>(&context.request.sources.front());
  const auto* citation =
      std::get_if<terminal::context_live::LiveCitation>(&context.items.front().citation);
  // A null pointer means that only one side is live. Otherwise both must name the same capture,
  // and the item text may not exceed 32,768 bytes.
  if (selection == nullptr || citation == nullptr ||
      citation->live_capture_id != selection->live_capture_id ||
      context.items.front().text.size() > kLiveItemLimit) {
    return fail("Live diagnosis original identity changed.");
  }
  return true;
}

Result<RequestReview> build_diagnosis_request_review(const terminal::session::Binding& binding,
                                                     const ctx::ContextPreview& context,
                                                     const SelectedProfile& selection,
                                                     std::string_view question) {
  TRY(check_review_inputs(context, selection, question));
  DerivedPayload derived = TRY(derive_payload(context, question));
  const ctx::WipedText payload_text = TRY(ctx::encode_context_json_within_limit(derived.payload));
  const std::uint64_t limit = request_limit(context);
  // Measured on the encoded JSON, so field names, quotes and escapes use up budget too: 49,990
  // bytes of text can fail a limit of 50,000.
  if (payload_text.size() > limit) {
    return fail(
        "Question and evidence exceed the saved context budget. Shorten the question or select "
        "less context.");
  }
  if (!is_valid_utf8(payload_text.view())) return fail("Request encoding invalid.");
  // Decided before the wire request is prepared, because the result selects both the request form
  // and the schema version.
  const bool live = TRY(check_live_diagnosis_context(binding, context));

  RequestReview review;
  review.payload = SecretString(payload_text.view());
  // Digest, byte count and wire request are all taken from the stored payload, so they describe
  // the same bytes that verification will read.
  review.payload_digest = crypto::sha256_hex(review.payload.view());
  review.wire_request =
      TRY(prepare_provider_wire_request(live, selection, review.payload.view(), limit));
  review.schema_version = live ? kLiveReviewVersion : kSavedReviewVersion;
  review.binding = binding;
  review.context_id = context.context_id;
  review.source_content_digest = context.content_digest;
  review.destination = selection;
  review.classification = std::string(ctx::kClassification);
  review.classification_basis = std::string(ctx::kClassificationBasis);
  review.payload_bytes = review.payload.size();
  review.request_limit_bytes = limit;
  review.token_measure = std::string(ctx::kTokenMeasure);
  review.source_count = context.items.size();
  review.source_map = std::move(derived.source_map);
  // The projection digest is the payload digest again; review_header_holds refuses a review in
  // which the two differ.
  review.redaction = {std::string(redaction::kRedactionProfile), derived.masked_spans,
                      derived.removed_control_characters, review.payload_digest,
                      std::string(redaction::kRedactionCoverage)};
  review.policy_state = std::string(ctx::kPolicyNotEvaluated);
  review.consent_state = std::string(kConsentNotRequested);
  review.model_request_state = std::string(ctx::kModelRequestNotSent);
  // Computed last, when the fields passed in have their final values. A field changed after this
  // point would no longer agree with the id.
  review.review_id = TRY(terminal::context_request_review::review_identity(review));
  return review;
}

Result<Payload> verify_diagnosis_request_review(const terminal::session::Binding& binding,
                                                const ctx::ContextPreview& context,
                                                const RequestReview& review) {
  // Passes the context id recorded in the review, not the context's own, which ties the two
  // together before anything is compared.
  TRY(ctx::validate_saved_context(context, binding, review.context_id));
  TRY(terminal::context_request_review::check_request_review_changed(review));
  const bool live = TRY(check_live_diagnosis_context(binding, context));
  if (!review_header_holds(binding, context, review, live)) {
    return fail(std::string(kReviewScopeChanged));
  }
  auto payload = records::read_json_text<Payload>(review.payload.view());
  if (!payload) return fail("Diagnosis request payload invalid.");
  auto redacted = redaction::redaction_summary(payload->question.view());
  if (!redacted) return std::unexpected(redacted.error());
  // Redacting the stored question again must change nothing. A question that still contains
  // something to mask is refused, as is an evidence count that differs from the review's.
  if (blank(redacted->text.view()) || redacted->text.size() > kQuestionLimit ||
      redacted->text.view() != payload->question.view() ||
      payload->evidence.size() != review.source_count) {
    return fail(std::string(kQuestionOrSourcesInvalid));
  }
  const ctx::WipedText again = TRY(ctx::encode_context_json_within_limit(*payload));
  // Encoding the parsed payload must give back the stored bytes. A text that parses to the same
  // values but is written differently, for example with extra spaces, is refused.
  if (again.view() != review.payload.view()) return fail(std::string(kQuestionOrSourcesInvalid));
  TRY(check_source_projections(context, review, *payload));
  // Rebuilt from the review's own destination and limit, which the header check has already tied
  // to the context.
  const WirePreview rebuilt = TRY(prepare_provider_wire_request(
      live, review.destination, review.payload.view(), review.request_limit_bytes));
  const ctx::WipedText rebuilt_text = TRY(ctx::encode_wire_preview(rebuilt));
  const ctx::WipedText reviewed_text = TRY(ctx::encode_wire_preview(review.wire_request));
  // Compared as encoded text, so a difference in any encoded field counts as a change.
  if (rebuilt_text.view() != reviewed_text.view()) return fail("Diagnosis wire request changed.");
  return std::move(*payload);
}

Result<RequestReview> require_sources_for_request_review(const ctx::ContextStores& stores,
                                                         const terminal::session::Binding& binding,
                                                         std::span<const std::uint8_t> master_key,
                                                         const ctx::ContextPreview& context,
                                                         const SelectedProfile& selection,
                                                         std::string_view question,
                                                         const ctx::GraphItemMap& graph_items) {
  TRY(ctx::validate_saved_context(context, binding, context.context_id));
  // One counter goes through all the reopen calls, so scanning is accounted for over the whole
  // context and not per item.
  ctx::SourceScanCounter counter;
  bool all_available = true;
  for (const ctx::ContextItem& item : context.items) {
    auto reopened = TRY(ctx::reopen_context_item(
        stores, binding, master_key, context.schema_version, item, graph_items, counter));
    // A missing source is noted and the loop goes on, so a real failure in a later item is
    // reported first: with item 1 missing and item 2 failing, the caller gets item 2's error.
    if (std::holds_alternative<ctx::NoItem>(reopened)) all_available = false;
  }
  // Nothing is redacted or encoded until each item has been reopened, so no review is built on a
  // source that is gone.
  if (!all_available) return fail(std::string(kSourceUnavailableForReview));
  return build_diagnosis_request_review(binding, context, selection, question);
}

Result<void> recheck_retained_request_sources(
    const ctx::ContextStores& stores, std::span<const std::uint8_t> master_key,
    const ctx::GraphItemMap& graph_items, const terminal::session::Binding& binding,
    const terminal::context_request_ownership::OriginalRequest& original) {
  TRY(check_retained_currency(binding, original));
  {
    // Only the success of the verification matters. The inner scope destroys the decoded question
    // and evidence before the slower source checks begin.
    Payload verified =
        TRY(verify_diagnosis_request_review(binding, original.context, original.review));
  }
  const std::vector<bool> available = TRY(ctx::recheck_context_item_sources(
      stores, binding, master_key, original.context, graph_items));
  // A single unavailable source is enough to refuse the request; the consent covered them all.
  if (std::ranges::find(available, false) != available.end()) {
    return fail("An original consent source is unavailable. Prepare a new context.");
  }
  // Checked a second time because the request may have stopped being current while the sources
  // were being reopened.
  return check_retained_currency(binding, original);
}

Result<void> storage_directory_names(
    const std::filesystem::path& data_directory, std::string_view scope_directory,
    std::span<const std::uint8_t> master_key, const ctx::GraphItemMap& graph_items,
    const terminal::session::Binding& binding,
    const terminal::context_request_ownership::OriginalRequest& original) {
  namespace store = terminal::capture_store;
  // The three paths are given by position, so their order must follow the members of
  // ContextStores. `scope_directory` must be relative: joining an absolute path with `/` would
  // discard the data directory.
  const ctx::ContextStores stores{data_directory / store::kRecordingsDirName / scope_directory,
                                  data_directory / store::kDocumentsDirName / scope_directory,
                                  data_directory / store::kContextsDirName / scope_directory};
  return recheck_retained_request_sources(stores, master_key, graph_items, binding, original);
}

}  // namespace tessaline::terminal_provider

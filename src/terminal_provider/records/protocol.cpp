/*
 * Checks what a model answered against the evidence it was given, and builds a candidate only when
 * every part passes. A complete reply enters through `check_completion_identity`, which settles
 * identity and finish state and then calls `verify_structured_diagnosis`; that function parses the
 * payload again and picks the live or the plain schema. Both schemas lead to the same citation
 * check, which ties each quote to exactly one place in one source. The functions share no state,
 * and the first failure ends the whole verification, so no partial candidate comes out.
 */
#include "src/terminal_provider/records/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/unicode_text.h"
#include "common/utf8.h"

namespace tessaline::terminal_provider {
namespace {

constexpr std::size_t kPayloadLimit = 1'048'576;
constexpr std::size_t kQuestionLimit = 8'192;
constexpr std::size_t kMaxSources = 32;
constexpr std::size_t kLiveSourceLimit = 32'768;
constexpr std::size_t kAnswerLimit = 65'536;
constexpr std::size_t kCompletionLimit = 131'072;
constexpr std::size_t kMaxFindings = 16;
constexpr std::size_t kMaxSuggestions = 8;
constexpr std::size_t kMaxCitations = 8;
constexpr std::size_t kTextLimit = 4'096;
constexpr std::size_t kQuoteLimit = 2'048;
constexpr std::size_t kResponseIdLimit = 256;
constexpr std::size_t kProviderLimit = 128;

// A proposal draft must equal one of these byte for byte; no other literal passes.
constexpr std::array<std::string_view, 3> kDraftLiterals = {"VAREX_REVIEW_OK", "VAREX_REVIEW_READY",
                                                            "Varex Works"};

// Compares ranges directly, so the locale plays no part and bytes of multi-byte characters never
// match.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "source:<i>" with i in decimal, no leading zero.
bool is_source_id_at(std::string_view id, std::size_t position) {
  // Room for the 20 digits of the largest 64-bit position.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, position);
  if (ec != std::errc()) return false;
  constexpr std::string_view prefix = "source:";
  // For position 1 only "source:1" passes: "source:01" is 9 bytes against the expected 8 and fails
  // on its size.
  return id.size() == prefix.size() + static_cast<std::size_t>(end - digits) &&
         id.starts_with(prefix) && id.substr(prefix.size()) == std::string_view(digits, end);
}

// The pointer leads into the payload's own list and lasts only as long as that list stays
// unchanged.
const Evidence* find_source(const Payload& payload, std::string_view source_id) {
  for (const Evidence& source : payload.evidence)
    if (source.source_id == source_id) return &source;
  return nullptr;
}

Result<std::vector<CandidateFinding>> check_findings(const Payload& payload,
                                                     const std::vector<Finding>& findings) {
  std::vector<CandidateFinding> out;
  out.reserve(findings.size());
  for (const Finding& finding : findings)
    out.push_back(TRY(check_diagnosis_finding(payload, finding)));
  return out;
}

}  // namespace

// The bound counts bytes, and text of nothing but whitespace fails like empty text. Tab and line
// feed are the only control characters let through, so a carriage return is refused. UTF-8
// validity is not tested here.
bool is_bounded_plain_text(std::string_view text, std::size_t bound) {
  if (text.size() > bound || unicode_text::trim_whitespace(text).empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t' || byte == '\n') continue;
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are "\xC2\x80" to "\xC2\x9F".
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return false;
  }
  return true;
}

bool is_valid_model_id(std::string_view model) {
  // The first character must be a letter or digit, so an id cannot start with "-", "." or "/"
  // although these may follow later.
  if (model.empty() || model.size() > 128 || !is_ascii_alnum(model.front())) return false;
  return std::ranges::all_of(model, [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
  });
}

// True selects the live protocol, false the plain one; an unknown name is an error and does not
// fall back to either.
Result<bool> parse_diagnosis_protocol(std::string_view protocol) {
  if (protocol == kLiveDiagnosisProtocol) return true;
  if (protocol == kDiagnosisProtocol) return false;
  return fail("Unknown diagnosis protocol.");
}

Result<Payload> parse_local_ai_payload(std::string_view text) {
  if (text.empty() || text.size() > kPayloadLimit)
    return fail("Local AI payload exceeds its bound.");
  auto payload = records::read_json_text<Payload>(text);
  if (!payload) return fail("Local AI payload schema invalid.");
  const std::string_view question = payload->question.view();
  bool valid = !unicode_text::trim_whitespace(question).empty() &&
               question.size() <= kQuestionLimit && !payload->evidence.empty() &&
               payload->evidence.size() <= kMaxSources;
  // Ids must run "source:1", "source:2" and so on in list order. That rules out duplicates and
  // gaps, so `find_source` can stop at its first match. The loop ends at the first bad entry.
  for (std::size_t i = 0; valid && i < payload->evidence.size(); ++i)
    valid = is_source_id_at(payload->evidence[i].source_id, i + 1) &&
            !payload->evidence[i].text.empty();
  if (!valid) return fail("Local AI source selection invalid.");
  return payload;
}

// Adds to the general payload rules that there is exactly one source, of at most 32,768 bytes.
Result<Payload> check_live_payload_source(std::string_view text) {
  Payload payload = TRY(parse_local_ai_payload(text));
  if (payload.evidence.size() != 1 || payload.evidence.front().text.size() > kLiveSourceLimit)
    return fail("Live diagnosis requires one bounded original source.");
  return payload;
}

// A missing role passes, since a streamed chunk may leave it out; `check_completion_identity`
// demands the role itself for a complete message.
Result<void> check_assistant_delta(const Delta& delta) {
  if ((delta.role && *delta.role != "assistant") || delta.refusal || delta.tool_calls ||
      delta.function_call)
    return fail("AI returned an unsupported role, refusal or tool call.");
  return {};
}

// `cited` collects the pairs already used in one citation list. The pair holds views into `quote`,
// so the caller's citations must stay in place while the list is being checked.
Result<CandidateCitation> check_diagnosis_quote(const Payload& payload, CitedPairs& cited,
                                                const Quote& quote) {
  const std::pair<std::string_view, std::string_view> pair{quote.source_id, quote.quote};
  // Source and text are compared together: the same words quoted from two sources are two
  // citations. This check also refuses an empty quote, which the search below would find at offset
  // 0.
  if (!is_bounded_plain_text(quote.quote, kQuoteLimit) ||
      std::ranges::find(cited, pair) != cited.end())
    return fail("AI citation invalid or repeated.");
  cited.push_back(pair);
  const Evidence* source = find_source(payload, quote.source_id);
  if (source == nullptr) return fail("AI cited a source outside this local request.");
  const std::string_view text = source->text.view();
  const std::size_t start = text.find(quote.quote);
  if (start == std::string_view::npos) return fail("AI quote does not occur in its cited source.");
  // Overlapping repetitions count: search again one character on.
  std::size_t step = utf8_sequence_length(text, start);
  // With a step of 0 the second search would find the first match again and call every quote
  // ambiguous.
  if (step == 0) step = 1;
  if (text.find(quote.quote, start + step) != std::string_view::npos)
    return fail("AI quote is ambiguous; a unique source excerpt is required.");
  // Byte offsets into the source text, with the end exclusive: a 3-byte quote found at 4 gives 4
  // and 7.
  return CandidateCitation{quote.source_id, quote.quote, start, start + quote.quote.size()};
}

Result<std::vector<CandidateCitation>> check_finding_citations(
    const Payload& payload, const std::vector<Quote>& citations) {
  if (citations.empty() || citations.size() > kMaxCitations)
    return fail("Each finding or draft needs one to eight exact citations.");
  // A new list for each call, so a quote may not repeat within one finding but may support several
  // findings.
  CitedPairs cited;
  cited.reserve(citations.size());
  std::vector<CandidateCitation> out;
  out.reserve(citations.size());
  for (const Quote& quote : citations)
    out.push_back(TRY(check_diagnosis_quote(payload, cited, quote)));
  return out;
}

Result<CandidateFinding> check_diagnosis_finding(const Payload& payload, const Finding& finding) {
  if (!is_bounded_plain_text(finding.summary, kTextLimit)) return fail("AI finding text invalid.");
  // Checked before the record is built: a failure returning from inside
  // the braced list would leave the members already built undestroyed (the
  // statement-expression TRY under clang).
  std::vector<CandidateCitation> citations =
      TRY(check_finding_citations(payload, finding.citations));
  return CandidateFinding{finding.summary, std::move(citations)};
}

Result<CandidateDraft> check_proposal_draft(const Payload& payload, const Draft& draft) {
  if (std::ranges::find(kDraftLiterals, draft.literal) == kDraftLiterals.end() ||
      !is_bounded_plain_text(draft.rationale, kTextLimit))
    return fail("AI proposal draft is outside the finite review adapter.");
  std::vector<CandidateCitation> citations = TRY(check_finding_citations(payload, draft.citations));
  return CandidateDraft{draft.literal, draft.rationale, std::move(citations)};
}

// Of the kind only "text" and "command" pass. Both are treated alike: the text is checked and
// carried along, and nothing here runs it.
Result<CandidateSuggestion> check_copy_only_suggestion(const Payload& payload,
                                                       const Suggestion& suggestion) {
  if ((suggestion.kind != "text" && suggestion.kind != "command") ||
      !is_bounded_plain_text(suggestion.text, kTextLimit) ||
      !is_bounded_plain_text(suggestion.rationale, kTextLimit))
    return fail("AI copy-only suggestion invalid.");
  std::vector<CandidateCitation> citations =
      TRY(check_finding_citations(payload, suggestion.citations));
  return CandidateSuggestion{suggestion.kind, suggestion.text, suggestion.rationale,
                             std::move(citations)};
}

namespace {

DiagnosisCandidate candidate_for(const AnswerToVerify& answer, std::uint8_t schema_version) {
  DiagnosisCandidate out;
  out.requested_model = std::string(answer.requested_model);
  // The answer record has no field for the model the reply named, so the requested one is copied.
  // This relies on the callers: `handle_chunk` and `check_completion_identity` both refuse a reply
  // that names another model.
  out.reported_model = out.requested_model;
  if (answer.reported_provider) out.reported_provider = std::string(*answer.reported_provider);
  out.schema_version = schema_version;
  return out;
}

}  // namespace

Result<DiagnosisCandidate> check_live_diagnosis_answer(const AnswerToVerify& answer) {
  if (answer.content.empty() || answer.content.size() > kAnswerLimit)
    return fail("AI response exceeds its bound or is empty.");
  const Payload payload = TRY(check_live_payload_source(answer.payload));
  auto live = records::read_json_text<LiveAnswer>(answer.content);
  if (!live) return fail("AI live output schema invalid.");
  // The counts are tested before any citation is searched for, which bounds the work. Empty lists
  // pass.
  if (live->schema_version != 2 || live->findings.size() > kMaxFindings ||
      live->copy_only_suggestions.size() > kMaxSuggestions)
    return fail("AI live diagnosis version or count invalid.");
  DiagnosisCandidate out = candidate_for(answer, 2);
  out.findings = TRY(check_findings(payload, live->findings));
  std::vector<CandidateSuggestion> suggestions;
  suggestions.reserve(live->copy_only_suggestions.size());
  for (const Suggestion& suggestion : live->copy_only_suggestions)
    suggestions.push_back(TRY(check_copy_only_suggestion(payload, suggestion)));
  out.copy_only_suggestions = std::move(suggestions);
  return out;
}

Result<DiagnosisCandidate> verify_structured_diagnosis(const AnswerToVerify& answer) {
  // The live branch makes its own size check and demands schema version 2; the code below accepts
  // only version 1.
  if (answer.live) return check_live_diagnosis_answer(answer);
  if (answer.content.empty() || answer.content.size() > kAnswerLimit)
    return fail("AI response exceeds its bound or is empty.");
  const Payload payload = TRY(parse_local_ai_payload(answer.payload));
  auto read = records::read_json_text<Answer>(answer.content);
  if (!read) return fail("AI structured output schema invalid.");
  if (read->schema_version != 1 || read->findings.size() > kMaxFindings)
    return fail("AI diagnosis version or finding limit invalid.");
  DiagnosisCandidate out = candidate_for(answer, 1);
  out.findings = TRY(check_findings(payload, read->findings));
  // The draft is optional, but one that is present and fails takes the findings down with it.
  if (read->proposal_draft)
    out.proposal_draft = TRY(check_proposal_draft(payload, *read->proposal_draft));
  return out;
}

Result<DiagnosisCandidate> check_completion_identity(bool live, std::string_view requested_model,
                                                     std::string_view body,
                                                     std::string_view payload) {
  if (body.size() > kCompletionLimit || !is_valid_model_id(requested_model))
    return fail("AI completion exceeds its bound or model is invalid.");
  auto completion = records::read_json_text<Completion>(body);
  if (!completion) return fail("AI completion schema invalid.");
  // All conditions fail with the same sentence. The provider may be missing, but a name that is
  // given must be bounded plain text.
  const bool identity_holds =
      !completion->error && completion->object == "chat.completion" &&
      completion->model == requested_model &&
      is_bounded_plain_text(completion->id, kResponseIdLimit) && completion->choices.size() == 1 &&
      completion->choices.front().index == 0 &&
      (!completion->provider || is_bounded_plain_text(*completion->provider, kProviderLimit));
  if (!identity_holds) return fail("AI completion failed or changed the requested identity.");
  const CompleteChoice& choice = completion->choices.front();
  TRY(check_assistant_delta(choice.message));
  // The shared delta check lets a missing role pass, so its presence is tested here; together they
  // require "assistant".
  if (!choice.message.role || choice.finish_reason != "stop")
    return fail("AI completion did not finish successfully as an assistant.");
  std::optional<std::string_view> provider;
  if (completion->provider) provider = *completion->provider;
  // Missing content becomes an empty view, which verification refuses as an empty answer. The
  // views point into `completion`, which lives until the call below has returned.
  const std::string_view content =
      choice.message.content ? std::string_view(*choice.message.content) : std::string_view();
  return verify_structured_diagnosis(
      AnswerToVerify{live, requested_model, provider, content, payload});
}

}  // namespace tessaline::terminal_provider

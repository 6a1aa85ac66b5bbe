/*
 * Compiles a context request into a preview: the accepted items, the exclusions with their
 * reasons, and a digest and id bound to the content. Sources are read in request order, redacted,
 * encoded once and admitted while they fit the budget. The encoded texts are kept beside the items
 * and joined into the content, which is then hashed in place of encoding the items again. A source
 * that is unavailable or too large becomes an exclusion, while a read failure or a live source
 * fails the whole compile. The id is computed last, as it covers the other fields.
 */
#include "src/terminal/context/compile.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "common/crypto.h"
#include "common/hex.h"
#include "src/records/text_writer.h"
#include "src/terminal/context/context_commands.h"
#include "src/terminal/context/context_sources.h"
#include "src/terminal/recording/capture_context.h"

namespace tessaline::terminal::context {

namespace {

constexpr std::string_view kSourceUnavailable = "source_unavailable";
constexpr std::string_view kContextBudget = "context_budget";
constexpr std::string_view kProjectionInvalid = "Context source projection invalid.";

// Sends each kind of selection to its reader. It holds references and views, so it must not
// outlive the call that builds it. An outcome is an item, an exclusion with a reason, or an error,
// and callers treat the last two very differently: an exclusion skips one source, an error stops
// the compile.
struct SourceReader {
  const ContextStores& stores;
  const session::Binding& binding;
  std::span<const std::uint8_t> master_key;
  const GraphItemMap& graph_items;
  SourceScanCounter& counter;
  std::string_view live_refusal;

  SourceOutcome operator()(const SourceSelection& selection) const {
    return context_sources::resolve_recording_source(stores.recordings_dir, binding, master_key,
                                                     selection, counter);
  }
  SourceOutcome operator()(const DocumentSelection& selection) const {
    return context_sources::resolve_document_source(stores.documents_dir, binding, master_key,
                                                    selection);
  }
  SourceOutcome operator()(const GraphSelection& selection) const {
    const ContextItem* found = find_graph_item(graph_items, selection);
    if (found == nullptr) return Excluded{kSourceUnavailable};
    // Returns a copy, so the redaction that follows changes this compile's item and leaves the
    // caller's map as it was.
    return *found;
  }
  SourceOutcome operator()(const SummarySelection& selection) const {
    return context_sources::compile_summary_source(
        binding, {stores.contexts_dir, stores.recordings_dir, master_key}, selection, counter);
  }
  SourceOutcome operator()(const CommandSelection& selection) const {
    const capture_context::RequesterIdentity requester{binding.origin, binding.tenant_id,
                                                       binding.workspace_id, binding.owner_id};
    auto read = TRY(context_commands::read_command_recording(
        stores.recordings_dir, requester, master_key, selection, counter.bytes_scanned));
    if (const auto* excluded = std::get_if<Excluded>(&read)) return *excluded;
    auto& item = std::get<context_commands::CommandItem>(read);
    // The redaction summary starts empty, as project_redacted_source refuses an item that already
    // has one.
    return ContextItem{std::move(item.citation), std::move(item.text), std::nullopt};
  }
  // Live sources are not read here. The caller supplies the refusal text, and the result is an
  // error, not an exclusion.
  SourceOutcome operator()(const LiveSelection&) const { return fail(std::string(live_refusal)); }
};

// Picks the digest that identifies what a citation points to. A summary is identified by its
// source projection's digest, and a command by the digest inside its recording citation.
struct DigestOfCitation {
  std::string operator()(const Citation& c) const { return c.source_digest; }
  std::string operator()(const DocumentCitation& c) const { return c.source_digest; }
  std::string operator()(const GraphCitation& c) const { return c.source_digest; }
  std::string operator()(const SummaryCitation& c) const { return c.source_projection_digest; }
  std::string operator()(const CommandCitation& c) const {
    return c.command_recording.source_digest;
  }
  std::string operator()(const LiveCitation& c) const { return c.source_digest; }
};

// The item's compact JSON as it will stand in the content, into a buffer
// sized for it at once: a large item is not copied (and wiped) once per
// doubling of its buffer.
Result<WipedText> measure_item(const ContextItem& item) {
  return records::encode_bounded_text([&](WipedText& out) {
    const std::size_t text = item.text.size();
    // Asks for the text's size, an eighth more, and 4,096 bytes: an 8,000-byte text gives 13,096.
    out.commit(out.claim(text + text / 8 + 4096));
    return records::write_text(item, out);
  });
}

// The content text of the measured items: "[", their texts
// separated by ",", "]", the same bytes encode_context_items writes.
Result<WipedText> join_content(std::span<const WipedText> measured) {
  // Counts two brackets and one comma per item, which is one comma more than gets written: items
  // of 10 and 20 bytes give 34 for a content of 33. No items gives exactly the 2 bytes of "[]".
  // The measured texts are read and not consumed, so the caller can drop one and join again.
  std::size_t total = 2;
  for (const WipedText& text : measured) total += text.size() + 1;
  if (total > records::kContextTextLimit) return fail(std::string(records::kContextOverLimit));
  WipedText content;
  (void)content.claim(total);
  content.put('[');
  for (std::size_t i = 0; i < measured.size(); ++i) {
    if (i != 0) content.put(',');
    content.put(measured[i].view());
  }
  content.put(']');
  return content;
}

// The id of a preview whose items are the content: the SHA-256 of its
// saved encoding with the id empty, taken over the encoding of the record
// without items with the content put where the empty item list stands, so
// the items are not written a second time. Before "items" stand only the
// fixed keys of the header and the request, whose texts are escaped
// strings and numbers, so the first `,"items":[]` is that member.
Result<std::string> content_bound_context_id(const ContextPreview& preview,
                                             std::string_view content) {
  // Every saved field except the items and the id has to be copied here. A field added to
  // ContextPreview but left out would make this id differ from the one assign_context_id computes
  // for the same preview.
  ContextPreview bare;
  bare.schema_version = preview.schema_version;
  bare.compiler_version = preview.compiler_version;
  bare.origin = preview.origin;
  bare.owner_id = preview.owner_id;
  bare.tenant_id = preview.tenant_id;
  bare.workspace_id = preview.workspace_id;
  bare.device_id = preview.device_id;
  bare.request = preview.request;
  bare.exclusions = preview.exclusions;
  bare.content_bytes = preview.content_bytes;
  bare.token_upper_estimate = preview.token_upper_estimate;
  bare.token_measure = preview.token_measure;
  bare.content_digest = preview.content_digest;
  bare.egress_authorized = preview.egress_authorized;
  bare.inference = preview.inference;
  const WipedText encoded = TRY(encode_saved_context(bare));
  constexpr std::string_view kEmptyItems = ",\"items\":[]";
  const std::string_view text = encoded.view();
  const std::size_t at = text.find(kEmptyItems);
  if (at == std::string_view::npos) return fail(std::string(records::kContextEncodingFailed));
  // Points at the "[" of the empty list: the search text is 11 bytes long, so a match at 500 puts
  // the list at 509. The digest takes the bytes before 509, then the content, then the bytes from
  // 511 on, because the content brings its own brackets.
  const std::size_t list = at + kEmptyItems.size() - 2;
  // The size of the full encoding: the two bytes of the empty list go and the content comes in.
  // This keeps the spliced form under the same limit as a preview encoded whole.
  if (text.size() - 2 + content.size() > records::kContextTextLimit)
    return fail(std::string(records::kContextOverLimit));
  crypto::Sha256 digest;
  digest.update(text.substr(0, list));
  digest.update(content);
  digest.update(text.substr(list + 2));
  return hex_lower(digest.finish());
}

}  // namespace

SourceOutcome read_source_outcome(const ContextStores& stores, const session::Binding& binding,
                                  std::span<const std::uint8_t> master_key,
                                  const ContextSource& source, const GraphItemMap& graph_items,
                                  SourceScanCounter& counter, std::string_view live_refusal) {
  return std::visit(SourceReader{stores, binding, master_key, graph_items, counter, live_refusal},
                    source);
}

std::string citation_source_digest(const ContextCitation& citation) {
  return std::visit(DigestOfCitation{}, citation);
}

// The order decides: a request with both a command and a summary gets 7, one with a summary and no
// command gets 5, and the rest get 4. The choice follows the request, so it holds even when the
// command source ends up excluded.
std::uint8_t compile_version(const ContextRequest& request) {
  const auto any = [&](auto is) {
    return std::any_of(request.sources.begin(), request.sources.end(),
                       [&](const ContextSource& s) { return is(s); });
  };
  if (any([](const ContextSource& s) { return std::holds_alternative<CommandSelection>(s); }))
    return 7;
  if (any([](const ContextSource& s) { return std::holds_alternative<SummarySelection>(s); }))
    return 5;
  return 4;
}

// The id is cleared first because it is defined as the digest of the encoding with an empty id;
// leaving an old id in would change the result. If encoding fails, the preview is left with no id.
Result<void> assign_context_id(ContextPreview& preview) {
  preview.context_id.clear();
  const WipedText encoded = TRY(encode_saved_context(preview));
  preview.context_id = crypto::sha256_hex(encoded.view());
  return {};
}

Result<ContextPreview> compile_context(const ContextStores& stores, const session::Binding& binding,
                                       std::span<const std::uint8_t> master_key,
                                       const ContextRequest& request,
                                       const GraphItemMap& graph_items) {
  TRY(validate_context_selection(request));
  // One limit serves both budgets because tokens are estimated at one per byte: a byte budget of
  // 4,096 with a token allowance of 1,000 gives 1,000.
  const std::uint64_t budget = std::min(request.byte_budget, request.token_allowance);
  std::uint64_t used = 0;
  SourceScanCounter counter;
  std::vector<ContextItem> items;
  // Each accepted item's compact JSON as it stands in the content; wiped
  // when released.
  std::vector<WipedText> measured;
  std::vector<Exclusion> exclusions;

  for (const ContextSource& source : request.sources) {
    auto outcome = TRY(read_source_outcome(stores, binding, master_key, source, graph_items,
                                           counter, kLiveSourcesRequireOwner));
    if (const auto* excluded = std::get_if<Excluded>(&outcome)) {
      // No digest is recorded, since there is no item to take one from.
      exclusions.push_back(Exclusion{source, std::nullopt, std::string(excluded->reason)});
      continue;
    }
    ContextItem item = std::get<ContextItem>(std::move(outcome));
    // Summary items skip the projection step. The other kinds are projected before they are
    // measured, so the budget and the content see the redacted text.
    if (!std::holds_alternative<SummaryCitation>(item.citation)) {
      if (auto projected = project_redacted_source(item); !projected) {
        const std::string& reason = projected.error().message;
        // These two reasons concern this source alone and become an exclusion with the digest of
        // what was read. Any other failure ends the compile under one general message.
        if (reason != context_redaction::kNoOutput &&
            reason != context_redaction::kSourceMemoryBudget)
          return fail(std::string(kProjectionInvalid));
        exclusions.push_back(Exclusion{source, citation_source_digest(item.citation), reason});
        continue;
      }
    }
    WipedText text = TRY(measure_item(item));
    const std::uint64_t length = text.size();
    // With a budget of 1,000 and 900 used, an item of 150 bytes is excluded, but a later one of 80
    // is still accepted. The min keeps the unsigned subtraction from wrapping.
    if (length > budget - std::min(used, budget)) {
      exclusions.push_back(
          Exclusion{source, citation_source_digest(item.citation), std::string(kContextBudget)});
      continue;
    }
    used += length;
    items.push_back(std::move(item));
    measured.push_back(std::move(text));
  }

  // The running total leaves out the brackets and commas, so the content
  // can still be too long: the last accepted items give way, last first.
  std::optional<WipedText> content;
  // Items of 333, 333 and 334 bytes fill a budget of 1,000 exactly, but brackets and commas bring
  // the content to 1,004. The last item is dropped and the remaining two make 669.
  while (!items.empty()) {
    WipedText encoded = TRY(join_content(measured));
    if (encoded.size() <= budget) {
      content.emplace(std::move(encoded));
      break;
    }
    const ContextItem& dropped = items.back();
    // Built before pop_back, as dropped refers to the item being removed. The source is rebuilt
    // from the citation because items do not keep the selection they came from. These exclusions
    // follow those of the first pass, so the list is not in request order.
    exclusions.push_back(Exclusion{citation_source(dropped.citation),
                                   citation_source_digest(dropped.citation),
                                   std::string(kContextBudget)});
    items.pop_back();
    measured.pop_back();
  }
  measured.clear();
  // Reached with no content when no item was accepted or all were dropped. The join then yields
  // "[]", which fits, as a budget is at least 256.
  if (!content) content.emplace(TRY(join_content(measured)));

  const std::uint8_t version = compile_version(request);
  ContextPreview preview;
  preview.schema_version = version;
  preview.compiler_version = std::string(kCompilerVersionPrefix) + std::to_string(version);
  preview.origin = binding.origin;
  preview.owner_id = binding.owner_id;
  preview.tenant_id = binding.tenant_id;
  preview.workspace_id = binding.workspace_id;
  preview.device_id = binding.device_id;
  preview.request = request;
  preview.items = std::move(items);
  preview.exclusions = std::move(exclusions);
  preview.content_bytes = content->size();
  preview.token_upper_estimate = content->size();
  preview.token_measure = std::string(kTokenMeasure);
  preview.content_digest = crypto::sha256_hex(content->view());
  preview.egress_authorized = false;
  // Set last, while the preview's id is still empty, because the digest covers the fields above.
  // The content passed in must be the encoding of preview.items, which holds since both come from
  // the same accepted items.
  preview.context_id = TRY(content_bound_context_id(preview, content->view()));
  return preview;
}

}  // namespace tessaline::terminal::context

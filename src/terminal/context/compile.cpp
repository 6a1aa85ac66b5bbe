#include "src/terminal/context/compile.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "common/crypto.h"
#include "src/records/text_writer.h"
#include "src/terminal/capture_context.h"
#include "src/terminal/context_commands.h"
#include "src/terminal/context_sources.h"

namespace tessaline::terminal::context {

namespace {

constexpr std::string_view kSourceUnavailable = "source_unavailable";
constexpr std::string_view kContextBudget = "context_budget";
constexpr std::string_view kProjectionInvalid = "Context source projection invalid.";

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
    return ContextItem{std::move(item.citation), std::move(item.text), std::nullopt};
  }
  SourceOutcome operator()(const LiveSelection&) const { return fail(std::string(live_refusal)); }
};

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

// The length of the item's compact JSON as it will stand in the content;
// the measuring buffer is wiped when it goes out of scope.
Result<std::uint64_t> measure_item(const ContextItem& item) {
  const WipedText measured = TRY(records::encode_bounded_record(item));
  return measured.size();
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

Result<void> assign_context_id(ContextPreview& preview) {
  preview.context_id.clear();
  const WipedText encoded = TRY(encode_saved_context(preview));
  preview.context_id = crypto::sha256_hex(encoded.view());
  return {};
}

Result<ContextPreview> compile_context(const ContextStores& stores,
                                       const session::Binding& binding,
                                       std::span<const std::uint8_t> master_key,
                                       const ContextRequest& request,
                                       const GraphItemMap& graph_items) {
  TRY(validate_context_selection(request));
  const std::uint64_t budget = std::min(request.byte_budget, request.token_allowance);
  std::uint64_t used = 0;
  SourceScanCounter counter;
  std::vector<ContextItem> items;
  std::vector<Exclusion> exclusions;

  for (const ContextSource& source : request.sources) {
    auto outcome = TRY(read_source_outcome(stores, binding, master_key, source, graph_items,
                                           counter, kLiveSourcesRequireOwner));
    if (const auto* excluded = std::get_if<Excluded>(&outcome)) {
      exclusions.push_back(Exclusion{source, std::nullopt, std::string(excluded->reason)});
      continue;
    }
    ContextItem item = std::get<ContextItem>(std::move(outcome));
    if (!std::holds_alternative<SummaryCitation>(item.citation)) {
      if (auto projected = project_redacted_source(item); !projected) {
        const std::string& reason = projected.error().message;
        if (reason != context_redaction::kNoOutput &&
            reason != context_redaction::kSourceMemoryBudget)
          return fail(std::string(kProjectionInvalid));
        exclusions.push_back(Exclusion{source, citation_source_digest(item.citation), reason});
        continue;
      }
    }
    const std::uint64_t length = TRY(measure_item(item));
    if (length > budget - std::min(used, budget)) {
      exclusions.push_back(Exclusion{source, citation_source_digest(item.citation),
                                     std::string(kContextBudget)});
      continue;
    }
    used += length;
    items.push_back(std::move(item));
  }

  // The running total leaves out the brackets and commas, so the content
  // can still be too long: the last accepted items give way, last first.
  std::optional<WipedText> content;
  while (!items.empty()) {
    WipedText encoded = TRY(encode_context_items(items));
    if (encoded.size() <= budget) {
      content.emplace(std::move(encoded));
      break;
    }
    const ContextItem& dropped = items.back();
    exclusions.push_back(Exclusion{citation_source(dropped.citation),
                                   citation_source_digest(dropped.citation),
                                   std::string(kContextBudget)});
    items.pop_back();
  }
  if (!content) content.emplace(TRY(encode_context_items(items)));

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
  TRY(assign_context_id(preview));
  return preview;
}

}  // namespace tessaline::terminal::context

// Context and consent records: consent proof and outcome, the selections
// and citations of the context sources with the redaction summary, the
// compiled-context records (request, untagged sources and citations, items,
// exclusions, preview, destination, pinned document) with their bounded
// encoders and the request check, the graph context's facts, and the
// provider policy's bindings, target snapshots, configuration and preflight.
#include <set>
#include <span>
#include <string>

#include "fuzz/targets/main_records/families.h"
#include "src/terminal/context/context.h"
#include "src/terminal/context/context_commands.h"
#include "src/terminal/context/context_documents.h"
#include "src/terminal/context/context_graph.h"
#include "src/terminal/context/context_summary.h"
#include "src/terminal/diagnosis/consent_records.h"
#include "src/terminal/diagnosis/provider_policy_records.h"
#include "src/terminal/recording/capture_context.h"
#include "src/terminal/records/context_redaction.h"
#include "src/terminal/session/context_live.h"

namespace tessaline::fuzz::main_records {

namespace {

void read_graph(const Parsed& input) {
  using namespace terminal::context_graph;
  check_record<GraphSelection>(input);
  check_record<GraphCitation>(input);
  if (auto selection = records::read_json_text<GraphSelection>(input.text)) {
    auto again = records::read_json_text<GraphSelection>(graph_selection_text(*selection));
    require(again && *again == *selection, "written graph selection reads back");
  }
  if (auto citation = records::read_json_text<GraphCitation>(input.text)) {
    auto again = records::read_json_text<GraphCitation>(graph_citation_text(*citation));
    require(again && *again == *citation, "written graph citation reads back");
  }
  // Facts of a graph response, checked as the context request checks them.
  if (input.value && input.value->is_array()) {
    const auto& facts = input.value->get_ref<const Json::array_t&>();
    std::set<std::string> seen;
    const policy::Scope scope{"tenant-1", "workspace-1"};
    if (read_graph_fact(std::span<const Json>(facts), scope, seen)) {
      std::vector<Json> ordered(facts.begin(), facts.end());
      order_graph_facts(ordered);
      require(graph_fact_ids(ordered).size() == facts.size(), "every accepted fact has an id");
    }
  }
}

// The other sources and citations; their texts are the table writer's, so
// check_record's written round trip covers them.
void read_sources(const Parsed& input) {
  check_record<terminal::capture_context::SourceSelection>(input);
  check_record<terminal::context_commands::Citation>(input);
  check_record<terminal::context_commands::CommandSelection>(input);
  check_record<terminal::context_commands::CommandCitation>(input);
  check_record<terminal::context_documents::DocumentSelection>(input);
  check_record<terminal::context_documents::DocumentCitation>(input);
  check_record<terminal::context_summary::ProjectionRange>(input);
  check_record<terminal::context_summary::SummarySelection>(input);
  check_record<terminal::context_summary::SummaryCitation>(input);
  check_record<terminal::context_redaction::Redaction>(input);
}

// The bounded encoders write the value form's compact text byte for byte,
// or refuse it whole.
template <class T, class Encode>
void check_encoded(const T& record, Encode&& encode) {
  auto text = encode(record);
  if (!text) {
    require(text.error().message == "Context exceeds local memory limit." ||
                text.error().message == "Context encoding failed.",
            "an encoder refuses only with its two sentences");
    return;
  }
  require(text->size() <= 2'097'152, "an encoded context text stays within its bound");
  require(text->view() == dump_text(records::write_json(record)),
          "encoded text is the value form's compact text");
}

void read_compiled_context(const Parsed& input) {
  using namespace terminal::context;
  check_record<terminal::context_live::LiveSelection>(input);
  check_record<terminal::context_live::LiveCitation>(input);
  check_record<ContextSource>(input);
  check_record<ContextCitation>(input);
  check_record<ContextItem>(input);
  check_record<Exclusion>(input);
  check_record<PreparedInference>(input);
  check_record<ContextRequest>(input);
  check_record<ContextPreview>(input);
  check_record<PinnedDocument>(input);
  if (auto request = records::read_json_text<ContextRequest>(input.text)) {
    // Pure and total: a verdict for every request read.
    (void)validate_context_selection(*request);
  }
  if (auto preview = records::read_json_text<ContextPreview>(input.text)) {
    check_encoded(*preview, [](const ContextPreview& p) { return encode_saved_context(p); });
    auto items = encode_context_items(preview->items);
    if (items) {
      require(items->view() == dump_text(records::write_json(preview->items)),
              "encoded items are the items' compact text");
    }
  }
  if (auto document = records::read_json_text<PinnedDocument>(input.text)) {
    check_encoded(*document, [](const PinnedDocument& d) { return encode_pinned_document(d); });
  }
}

void read_provider_policy(const Parsed& input) {
  using namespace context_provider_policy;
  check_record<TargetBinding>(input);
  check_record<LocalBinding>(input);
  check_record<RemoteTargetSnapshot>(input);
  check_record<LocalTargetSnapshot>(input);
  check_record<TargetSnapshot>(input);
  check_record<Configuration>(input);
  check_record<Preflight>(input);
  check_record<PolicyOutcome>(input);
  check_reader<RemoteTargetSnapshot>(input, read_remote_target_snapshot_value);
  check_reader<LocalTargetSnapshot>(input, read_local_target_snapshot_value);
  check_reader<Preflight>(input, read_preflight);
  if (auto snapshot = records::read_json_text<TargetSnapshot>(input.text)) {
    auto again = records::read_json_value<TargetSnapshot>(serialize_target_snapshot(*snapshot));
    require(again && *again == *snapshot, "written target snapshot reads back");
  }
}

}  // namespace

void read_context_consent(const Parsed& input) {
  using namespace context_consent;
  check_record<ConsentProof>(input);
  check_record<ConsentOutcome>(input);
  read_graph(input);
  read_sources(input);
  read_compiled_context(input);
  read_provider_policy(input);
}

}  // namespace tessaline::fuzz::main_records

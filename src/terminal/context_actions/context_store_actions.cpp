#include "src/terminal/context_actions/context_store_actions.h"

#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "src/blocking_task.h"
#include "src/terminal/context/compile.h"
#include "src/terminal/context/context_commands.h"
#include "src/terminal/context/context_sources.h"
#include "src/terminal/context/context_store.h"
#include "src/terminal/context/reopen.h"
#include "src/terminal/recording/capture_context.h"

namespace tessaline::terminal::context_store_actions {

namespace {

namespace fs = std::filesystem;
namespace action = ipc::context_action;

constexpr std::string_view kAccountChanged = "Terminal account session changed.";
constexpr std::string_view kNeedsNativeOwnership = "Local setup requires current native ownership.";
constexpr std::string_view kNeedsNativeOwner = "Request action requires its native owner.";

// The request, its scope's directories and its wrapping key.
struct Scope {
  const ContextStoreRequest& request;
  context::ContextStores stores;
  SecretBytes key;

  std::span<const std::uint8_t> master_key() const { return std::span<const std::uint8_t>(key); }
  const session::Binding& binding() const { return request.binding; }
};

Result<void> check_account(const ContextStoreRequest& request) {
  if (!request.account || request.account->load() != request.account_generation)
    return fail(std::string(kAccountChanged));
  return {};
}

Result<Scope> open_scope(const ContextStoreRequest& request) {
  const session::Binding& b = request.binding;
  const capture_store::RecordingKeyScope key_scope{b.origin, b.owner_id, b.tenant_id,
                                                   b.workspace_id};
  const std::string digest = TRY(capture_store::digest_recording_key_scope(key_scope));
  const fs::path& data = request.data_directory;
  context::ContextStores stores{data / capture_store::kRecordingsDirName / digest,
                                data / capture_store::kDocumentsDirName / digest,
                                data / capture_store::kContextsDirName / digest};
  // A worker without the program's key store is a wiring fault, never a
  // reason to make a second store whose crash lock would fight the first.
  if (request.keys == nullptr) return fail("Recording key unavailable.");
  SecretBytes key =
      TRY(request.keys->open(request.application_identifier, key_scope,
                             data / capture_store::kKeysDirName, request.may_create_key));
  return Scope{request, std::move(stores), std::move(key)};
}

context_store::StoreWrite store_write(const ContextStoreRequest& request) {
  context_store::StoreWrite write;
  write.account = request.account;
  write.observed_generation = request.account_generation;
  write.files = request.files;
  return write;
}

Json availability(const std::vector<bool>& available) {
  Json flags = Json::array();
  for (const bool flag : available) flags.push_back(flag);
  return flags;
}

Json preview_answer(const context::ContextPreview& preview, const std::vector<bool>& available,
                    bool local_offline) {
  Json answer = Json::object();
  answer["preview"] = context::serialize_context_preview_to_value(preview);
  answer["available"] = availability(available);
  answer["local_offline"] = local_offline;
  return answer;
}

Result<std::vector<bool>> recheck(const Scope& at, const context::ContextPreview& preview) {
  return context::recheck_context_item_sources(at.stores, at.binding(), at.master_key(), preview,
                                               at.request.graph_items);
}

Result<context::ContextPreview> read_saved(const Scope& at, std::string_view context_id) {
  return context_store::read_saved_context_file(at.stores.contexts_dir, at.binding(),
                                                at.master_key(), context_id, *at.request.files);
}

// Stores a preview built under the request's account and answers it with
// its availability.
Result<Json> save_and_answer(const Scope& at, const context::ContextPreview& preview,
                             bool local_offline) {
  if (at.request.after_build) at.request.after_build();
  TRY(check_account(at.request));
  TRY(context_store::store_saved_context(at.stores.contexts_dir, at.binding(), at.master_key(),
                                         preview, store_write(at.request)));
  const std::vector<bool> available = TRY(recheck(at, preview));
  return preview_answer(preview, available, local_offline);
}

struct Dispatch {
  const Scope& at;

  bool offline() const { return at.request.local_offline; }

  Result<Json> operator()(const action::PersonalAi&) const { return refuse(kNeedsNativeOwnership); }
  Result<Json> operator()(const action::LocalAi&) const { return refuse(kNeedsNativeOwnership); }
  Result<Json> operator()(const action::PrepareLocalAiSetup&) const {
    return refuse(kNeedsNativeOwnership);
  }
  Result<Json> operator()(const action::ReadLocalAiSetup&) const {
    return refuse(kNeedsNativeOwnership);
  }

  Result<Json> operator()(const action::Compile& compile) const {
    const context::ContextPreview preview = TRY(context::compile_context(
        at.stores, at.binding(), at.master_key(), compile.request, at.request.graph_items));
    return save_and_answer(at, preview, offline());
  }

  Result<Json> operator()(const action::Load& load) const {
    const context::ContextPreview preview = TRY(read_saved(at, load.context_id));
    const std::vector<bool> available = TRY(recheck(at, preview));
    return preview_answer(preview, available, offline());
  }

  Result<Json> operator()(const action::Recheck& asked) const {
    const context::ContextPreview preview = TRY(read_saved(at, asked.context_id));
    const std::vector<bool> available = TRY(recheck(at, preview));
    Json answer = Json::object();
    answer["context_id"] = asked.context_id;
    answer["available"] = availability(available);
    answer["local_offline"] = offline();
    return answer;
  }

  Result<Json> operator()(const action::PrepareInference& prepare) const {
    const context::ContextPreview saved = TRY(read_saved(at, prepare.request.context_id));
    if (!at.request.destination) return refuse("Context destination unavailable.");
    const context::ContextPreview prepared = TRY(context::require_sources_for_destination_review(
        at.stores, at.binding(), at.master_key(), saved, *at.request.destination,
        at.request.graph_items));
    // A prepared destination never rests on the remembered authority.
    return save_and_answer(at, prepared, false);
  }

  Result<Json> operator()(const action::ReviewInference&) const {
    return refuse("Request review requires fresh online authority.");
  }
  Result<Json> operator()(const action::CancelInferenceReview&) const {
    return refuse("Request cancellation requires its local owner.");
  }
  Result<Json> operator()(const action::AcknowledgeInferenceReview&) const {
    return refuse(kNeedsNativeOwner);
  }
  Result<Json> operator()(const action::ReadInferenceConsent&) const {
    return refuse(kNeedsNativeOwner);
  }
  Result<Json> operator()(const action::RevokeInferenceConsent&) const {
    return refuse(kNeedsNativeOwner);
  }
  Result<Json> operator()(const action::CheckInferencePolicy&) const {
    return refuse(kNeedsNativeOwner);
  }
  Result<Json> operator()(const action::ReadInferenceResult&) const {
    return refuse(kNeedsNativeOwner);
  }
  Result<Json> operator()(const action::PrepareInferenceProposal&) const {
    return refuse(kNeedsNativeOwner);
  }

  Result<Json> operator()(const action::ResolveCitation& cited) const {
    const context::ContextPreview saved = TRY(read_saved(at, cited.context_id));
    const context::CitationResolution resolution = TRY(context::resolve_context_citation(
        at.stores, at.binding(), at.master_key(), saved, static_cast<std::size_t>(cited.item_index),
        at.request.graph_items));
    Json answer = context::serialize_citation_resolution_to_value(resolution);
    if (!answer.is_object()) return refuse("Context citation response invalid.");
    answer["context_id"] = cited.context_id;
    answer["item_index"] = cited.item_index;
    answer["binding"] = session::serialize_binding_to_value(at.binding());
    answer["local_offline"] = offline();
    answer["citation"] =
        context::serialize_context_citation_to_value(saved.items[cited.item_index].citation);
    return answer;
  }

  Result<Json> operator()(const action::Documents&) const {
    const std::vector<context::DocumentEntry> entries = TRY(context_sources::list_pinned_documents(
        at.stores.documents_dir, at.binding(), at.master_key(), *at.request.files));
    Json documents = Json::array();
    for (const context::DocumentEntry& entry : entries)
      documents.push_back(context::serialize_document_entry_to_value(entry));
    Json answer = Json::object();
    answer["binding"] = session::serialize_binding_to_value(at.binding());
    answer["documents"] = std::move(documents);
    answer["local_offline"] = offline();
    return answer;
  }

  Result<Json> operator()(const action::Commands& commands) const {
    const session::Binding& b = at.binding();
    const capture_context::RequesterIdentity requester{b.origin, b.tenant_id, b.workspace_id,
                                                       b.owner_id};
    const context_commands::CommandRangeListing listing = TRY(context_commands::list_command_ranges(
        at.stores.recordings_dir, requester, at.master_key(), commands.recording_id));
    Json answer = Json::object();
    answer["binding"] = session::serialize_binding_to_value(b);
    answer["catalog"] = context_commands::serialize_command_range_listing(listing);
    answer["local_offline"] = offline();
    return answer;
  }

  Result<Json> operator()(const action::ImportDocument& import) const {
    if (!at.request.selected_document) return refuse("No document selected.");
    const context::PinnedDocument document = TRY(context_sources::prepare_pinned_document(
        *at.request.selected_document, at.binding(), import.document_kind, *at.request.files));
    TRY(check_account(at.request));
    TRY(context_store::store_pinned_document(at.stores.documents_dir, at.binding(), at.master_key(),
                                             document, store_write(at.request)));
    return imported_document_answer(at.binding(), context::build_pinned_document_entry(document),
                                    offline());
  }

  static Result<Json> refuse(std::string_view sentence) { return fail(std::string(sentence)); }
};

}  // namespace

Json imported_document_answer(const session::Binding& binding, const context::DocumentEntry& entry,
                              bool local_offline) {
  Json answer = Json::object();
  answer["status"] = "saved";
  answer["binding"] = session::serialize_binding_to_value(binding);
  answer["document"] = context::serialize_document_entry_to_value(entry);
  answer["local_offline"] = local_offline;
  return answer;
}

Result<Json> run_context_store_action(const ContextStoreRequest& request) {
  const Scope at = TRY(open_scope(request));
  TRY(check_account(request));
  return std::visit(Dispatch{at}, request.action);
}

asio::awaitable<Result<Json>> context_store_task(shell::Runtime& runtime,
                                                 ContextStoreRequest request) {
  // A named body: g++ 12 frees a temporary lambda's captures twice when it
  // is built inside the co_await expression.
  auto body = [owned = std::move(request)]() -> Result<Json> {
    return run_context_store_action(owned);
  };
  co_return co_await on_blocking_pool(runtime, "terminal_context", std::move(body));
}

}  // namespace tessaline::terminal::context_store_actions

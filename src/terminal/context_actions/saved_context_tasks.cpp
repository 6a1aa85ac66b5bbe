/*
 * Runs the saved-context actions as straight sequences of calls that stop at the first failing TRY
 * and return its error. The scope key opened from the caller's binding does two jobs: its digest
 * names the scope's store directories, and its bytes go to the store calls that read or write
 * there. The import is the one task that writes. The import and the review also take the live
 * account counter, because the account can change while they run.
 */
#include "src/terminal/context_actions/saved_context_tasks.h"

#include <span>
#include <string>
#include <utility>

#include "src/terminal/context/context_sources.h"
#include "src/terminal/context/context_store.h"
#include "src/terminal/recording/capture_store.h"

namespace tessaline::terminal::saved_context_tasks {

namespace {

// The same digest is the last path part under all three roots. The values are positional, so their
// order has to stay recordings, documents, contexts.
context::ContextStores stores_of(const review_tasks::ScopeStoreAccess& access,
                                 std::string_view digest) {
  const std::filesystem::path& data = access.data_directory;
  return {data / capture_store::kRecordingsDirName / digest,
          data / capture_store::kDocumentsDirName / digest,
          data / capture_store::kContextsDirName / digest};
}

// Takes a scope that is already open, so a task opens its key once. The span only views the key
// bytes, so the scope must outlive the call.
Result<context::ContextPreview> read_saved(const review_tasks::ScopeStoreAccess& access,
                                           const session::Binding& caller,
                                           const review_tasks::ScopeKey& scope,
                                           std::string_view context_id) {
  return context_store::read_saved_context_file(stores_of(access, scope.digest).contexts_dir,
                                                caller, std::span<const std::uint8_t>(scope.key),
                                                context_id);
}

// A missing counter counts as a changed account. A caller verified at generation 4 is refused as
// soon as the counter reads 5.
Result<void> require_account(const std::shared_ptr<const std::atomic<std::uint64_t>>& account,
                             const session::Binding& caller) {
  if (!account || account->load() != caller.account_generation) {
    return fail(std::string(kAccountChanged));
  }
  return {};
}

}  // namespace

Result<std::optional<context::DocumentEntry>> pick_and_import_document(
    shell::Dialogs& dialogs, const review_tasks::ScopeStoreAccess& access,
    const session::Binding& caller,
    const std::shared_ptr<const std::atomic<std::uint64_t>>& account, records::DocumentKind kind) {
  // The chooser comes first, so no key is open while the person browses.
  const std::optional<shell::ChosenLocation> chosen =
      dialogs.pick_file(shell::OpenDialog{std::string(kPinDialogTitle)});
  // Choosing nothing is a success with an empty value, so callers must tell it apart from an
  // error.
  if (!chosen) return std::optional<context::DocumentEntry>();
  if (!chosen->is_local_path) return fail("Choose a local text file.");
  const review_tasks::ScopeKey scope = TRY(review_tasks::open_scope_key(access, caller));
  const context::PinnedDocument document =
      TRY(context_sources::prepare_pinned_document(chosen->value, caller, kind));
  // The account is not compared in this function; the live counter and the caller's generation
  // travel with the write instead.
  context_store::StoreWrite write;
  write.account = account;
  write.observed_generation = caller.account_generation;
  TRY(context_store::store_pinned_document(stores_of(access, scope.digest).documents_dir, caller,
                                           std::span<const std::uint8_t>(scope.key), document,
                                           write));
  // Built only after the store call succeeded, so no entry is returned for a document that failed
  // to store.
  return std::optional<context::DocumentEntry>(context::build_pinned_document_entry(document));
}

Result<context::ContextPreview> load_review_context(const review_tasks::ScopeStoreAccess& access,
                                                    const session::Binding& caller,
                                                    std::string_view context_id) {
  const review_tasks::ScopeKey scope = TRY(review_tasks::open_scope_key(access, caller));
  return read_saved(access, caller, scope, context_id);
}

Result<std::vector<context::ContextSource>> load_saved_context_sources(
    const review_tasks::ScopeStoreAccess& access, const session::Binding& caller,
    std::string_view context_id, std::optional<std::size_t> item_index) {
  const review_tasks::ScopeKey scope = TRY(review_tasks::open_scope_key(access, caller));
  const context::ContextPreview saved = TRY(read_saved(access, caller, scope, context_id));
  if (!item_index) return saved.request.sources;
  // The index counts from zero: with three items, 2 is the last one accepted and 3 fails. A
  // context without items refuses every index.
  if (*item_index >= saved.items.size()) return fail("Context citation index invalid.");
  return std::vector<context::ContextSource>{
      context::citation_source(saved.items[*item_index].citation)};
}

Result<PreparedReview> prepare_review_request(
    const review_tasks::ScopeStoreAccess& access, const session::Binding& caller,
    const std::shared_ptr<const std::atomic<std::uint64_t>>& account, context::ContextPreview saved,
    const terminal_provider::SelectedProfile& destination, std::string_view question,
    const context::GraphItemMap& graph_items) {
  // Checked before the key is opened, so a caller from an earlier account generation gets no
  // further.
  TRY(require_account(account, caller));
  const review_tasks::ScopeKey scope = TRY(review_tasks::open_scope_key(access, caller));
  terminal_provider::RequestReview review =
      TRY(terminal_provider::require_sources_for_request_review(
          stores_of(access, scope.digest), caller, std::span<const std::uint8_t>(scope.key), saved,
          destination, question, graph_items));
  // Checked again because the account may have changed during the review; the finished review is
  // then dropped.
  TRY(require_account(account, caller));
  return PreparedReview{std::move(review), std::move(saved)};
}

}  // namespace tessaline::terminal::saved_context_tasks

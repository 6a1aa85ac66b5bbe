// The store actions of the terminal context command: every action that
// only reads or writes the local context stores (compile, load, recheck,
// prepare_inference, resolve_citation, documents, commands,
// import_document) reaches `run_context_store_action` as one request
// record, on one blocking worker. The body opens the scope's recording
// wrapping key, checks that the signed-in account did not change, hands
// the action to the context compiler, its stores or the recordings, and
// answers one JSON object. The actions that need the window, a session,
// the network or the retained request review belong to their native
// owners; one that reaches this body anyway is refused with its fixed
// sentence before any store file is opened, so it never acts without its
// owner's checks.
//
// A failure before a save writes nothing.
//
// Thread-safety: no state of its own; the stores take their own lock
// files, the key store serialises its own opens. The account generation is
// read through the shared handle without a lock, before dispatch and again
// just before each save.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "platform/file_io.h"
#include "platform/shell/asio.h"
#include "platform/shell/runtime.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/ipc_actions.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::context_store_actions {

// What the command body hands the blocking worker.
struct ContextStoreRequest {
  session::Binding binding;
  // The client's account generation when the command started, and the
  // shared handle on its current one.
  std::uint64_t account_generation = 0;
  std::shared_ptr<const std::atomic<std::uint64_t>> account;
  std::filesystem::path data_directory;
  // Names the credential-store entry of the recording wrapping key.
  std::string application_identifier;
  capture_store::RecordingKeyStore* keys = nullptr;  // the process's one key store; not owned
  bool may_create_key = false;
  // The binding check relied on the remembered authority (the hosted API
  // was unreachable); copied into most answers.
  bool local_offline = false;
  ipc::ContextAction action;
  // The file the user picked for import_document.
  std::optional<std::filesystem::path> selected_document;
  // The resolved AI destination for prepare_inference.
  std::optional<context::SelectedProfile> destination;
  // The graph facts fetched for this request.
  context::GraphItemMap graph_items;
  const platform::file_io::FileIo* files = &platform::file_io::system_file_io();
  // Test seam: runs once a context is built, before the account is compared
  // for its save.
  std::function<void()> after_build;
};

// The action's answer object (members in the order the front end reads
// them) or the first failing step's sentence, unchanged.
Result<Json> run_context_store_action(const ContextStoreRequest& request);

// The answer of "import_document" for a document pinned under `binding`:
// {"status": "saved", "binding", "document" (its catalog entry),
// "local_offline"}.
Json imported_document_answer(const session::Binding& binding, const context::DocumentEntry& entry,
                              bool local_offline);

// The blocking task the command body awaits: the request moves onto one
// blocking worker, which runs the body once; a worker that could not run or
// stopped on a fault answers "command terminal_context failed".
asio::awaitable<Result<Json>> context_store_task(shell::Runtime& runtime,
                                                 ContextStoreRequest request);

}  // namespace tessaline::terminal::context_store_actions

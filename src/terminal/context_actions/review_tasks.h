// The blocking tasks on the road of one diagnosis request: the native
// acknowledgement dialog of the consent step, the two rechecks of a
// retained request's sources before it is acknowledged (live captures read
// again from the session host; every other source re-authenticated against
// the caller's encrypted stores), the diagnostic executable adapter of a
// proposal, the start of the owned local AI runtime and the live local
// analysis review that retains its request with an audit entry.
//
// Each runs once on the blocking pool and hands back one value or one
// sentence, never partial progress; the sentences of the services a task
// calls pass through unchanged, and the command that awaits a task turns a
// task that stopped on a fault into its own worker sentence (the k...Failed
// constants). The tasks keep no state and take no lock of their own: the
// request owner, the local AI slot, the stores and the session host guard
// what they change. The recording key is wiped on every path of the tasks
// that open it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/printf_diagnostic.h"
#include "platform/shell/shell.h"
#include "src/terminal/context/context.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/local_ai_audit.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/recording/capture_store.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/session.h"

namespace tessaline::terminal::review_tasks {

// What the awaiting commands answer when a task stopped without a value.
inline constexpr std::string_view kPolicySourceWorkerFailed =
    "Original policy source worker failed.";
inline constexpr std::string_view kAcknowledgementDialogFailed =
    "Native acknowledgement dialog failed.";
inline constexpr std::string_view kLiveSourceWorkerFailed = "Live source worker failed.";
inline constexpr std::string_view kOriginalSourceWorkerFailed = "Original source worker failed.";
inline constexpr std::string_view kDiagnosticExecutableWorkerFailed =
    "Diagnostic executable worker unavailable.";
inline constexpr std::string_view kRuntimeStartWorkerFailed =
    "Local runtime startup worker failed.";
inline constexpr std::string_view kLiveCaptureWorkerFailed = "Live capture worker failed.";

inline constexpr std::string_view kAcknowledgementTitle = "Acknowledge AI request";
// The one question every live local analysis asks (154 bytes).
inline constexpr std::string_view kLocalAnalysisQuestion =
    "Analyze this recent terminal output. Explain what the evidence shows, cite it, and offer "
    "useful copy-only diagnostic suggestions. Do not execute commands.";
inline constexpr std::uint64_t kLiveReviewLifetimeSeconds = 120;

// Shows "Acknowledge AI request" with the acknowledgement text and the
// buttons "Acknowledge" and "Cancel", over `parent_window` when given, and
// blocks until it closes: true only for "Acknowledge"; "Cancel" and any
// other way of closing it are false. A dialog service that cannot show it
// is the worker's failure.
[[nodiscard]] Result<bool> show_acknowledgement_dialog(shell::Dialogs& dialogs,
                                                       std::optional<std::string> parent_window,
                                                       std::string_view acknowledgement_text);

// The retained request's live capture read again and still the same
// projection, its review derived again and identical, its diagnosis request
// current and still the request of that review.
[[nodiscard]] Result<void> recheck_live_source_task(
    session::Host& host, const session::Binding& caller,
    const context_request_ownership::OriginalRequest& request);

// Where the caller's scope stores and the recording key are found.
struct ScopeStoreAccess {
  std::string application_identifier;  // names the recording key's entry
  std::filesystem::path data_directory;
  capture_store::RecordingKeyStore* keys = nullptr;  // the process's one key store; not owned
};

// The scope's recording key, opened and never created, and the scope's
// digest that names its store directories.
struct ScopeKey {
  SecretBytes key;
  std::string digest;
};
[[nodiscard]] Result<ScopeKey> open_scope_key(const ScopeStoreAccess& access,
                                              const session::Binding& caller);

// The recording key of the caller's scope (never created here) and the
// scope's three store directories; the request is current and every
// original source reads exactly as it was reviewed.
[[nodiscard]] Result<void> recheck_original_source_task(
    const ScopeStoreAccess& access, const session::Binding& caller,
    const context_request_ownership::OriginalRequest& request,
    const context::GraphItemMap& graph_items);

// The policy display's source recheck: the retained request is current and
// still the ticket's review, then the owner re-reads the ticket and every
// original source from the caller's scope stores with the scope's recording
// key (never created here).
[[nodiscard]] Result<void> recheck_original_policy_source_task(
    const ScopeStoreAccess& access, context_request_ownership::LocalRequestOwner& owner,
    const session::Binding& caller, const context_request_ownership::ReviewTicket& ticket,
    const context_request_ownership::OriginalRequest& request,
    const context::GraphItemMap& graph_items);

// The digest of the diagnostic executable that the adapter inspected; on
// this platform always the adapter's own sentence.
[[nodiscard]] Result<std::string> diagnostic_executable_worker(
    const platform::PrintfDiagnostic& adapter = platform::system_printf_diagnostic());

// What the runtime start needs of the client and the host.
struct RuntimeStartInput {
  session::Host* host = nullptr;
  std::shared_ptr<context_local_setup::LocalAiSlot> slot;
  std::shared_ptr<const std::atomic<std::uint64_t>> account;  // the client's current generation
  session::Binding caller;
  std::string attachment_id;
  std::filesystem::path runtime_directory;  // "local-ai-runtime" in the data directory
};

// The caller's running native shell, then the owned runtime started for its
// selected view, then the session found again (a session gone right after
// the start releases the slot while the view is still the selection), the
// started runtime's owner record and its check. Answers {"runtime_ready":
// true, "policy_state": "not_checked", "request_authorized": false}.
[[nodiscard]] Result<Json> start_local_runtime_task(const RuntimeStartInput& input);

// What the live review needs of the client, the host and the path service.
struct LiveReviewInput {
  session::Host* host = nullptr;
  std::shared_ptr<context_request_ownership::LocalRequestOwner> owner;
  std::shared_ptr<diagnosis_request::DiagnosisFlight> flight;
  std::shared_ptr<const std::atomic<std::uint64_t>> account;
  context_local_setup::LocalAiOwner runtime_owner;
  session::Binding caller;
  std::string attachment_id;
  terminal_provider::SelectedProfile destination;
  // Nothing when the path service has no application-data directory.
  std::optional<std::filesystem::path> data_directory;
  local_ai_audit::AuditStoreIo audit_io;
};

// Captures the caller's recent output, binds it to the destination (a
// version 10 context), reviews it with the local analysis question between
// two live checks, begins its 120-second diagnosis request, writes its
// audit entry and retains it with the runtime owner bound; answers the
// retention's {"review", "ticket", "lifetime_seconds"} with "preview", the
// live context, appended. Until the retention a failure cancels the
// diagnosis request; after it, a failure to attach the audit entry or the
// runtime owner clears the retained review by its ticket.
[[nodiscard]] Result<Json> prepare_live_review(LiveReviewInput input);

}  // namespace tessaline::terminal::review_tasks

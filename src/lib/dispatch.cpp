#include "src/lib/dispatch.h"

#include "platform/credential_entry.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api.h"
#include "src/desktop_api/bridge.h"
#include "src/desktop_google/sign_in.h"
#include "src/desktop_oidc/sign_in.h"
#include "src/records/workspace_scope.h"
#include "src/service_connections.h"
#include "src/service_connections/records.h"
#include "src/terminal/capture_command.h"
#include "src/terminal/command_args.h"
#include "src/terminal/commands.h"
#include "src/terminal/recording_commands.h"
#include "src/terminal/remote_command.h"
#include "src/terminal_audit.h"
#include "src/terminal_audit/stream.h"
#include "src/terminal_batch/selection.h"
#include "src/terminal_batch_broker.h"
#include "src/terminal_batch_broker/selection.h"
#include "src/terminal_command_broker.h"
#include "src/terminal_command_broker/selection.h"
#include "src/terminal_distribution/commands.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_identity/commands.h"
#include "src/terminal_proposal/selection.h"
#include "src/terminal_runbook/projections.h"
#include "src/terminal_runbook/selection.h"
#include "src/terminal_runbook_broker/selection.h"

namespace tessaline::lib {
namespace {

constexpr std::size_t kShortestName = 13;
constexpr std::size_t kLongestName = 41;

using desktop_api::DesktopApiClient;
using terminal::session::SessionReference;

constexpr ShellParams kNone = ShellParams::kNone;
constexpr ShellParams kWindow = ShellParams::kWindow;
constexpr ShellParams kAppAndWindow = ShellParams::kAppAndWindow;

// The managed states a row may name.
namespace state {
constexpr auto client = managed<DesktopApiClient>(ParamKind::kClient, "DesktopApiClient");
constexpr auto audit_host = managed<terminal_audit::AuditHost>(ParamKind::kAudit, "AuditHost");
constexpr auto command_broker = managed<terminal_command_broker::Broker>(
    ParamKind::kCommandBroker, "terminal_command_broker::Broker");
constexpr auto batch_broker = managed<terminal_batch_broker::Broker>(
    ParamKind::kBatchBroker, "terminal_batch_broker::Broker");

}  // namespace state

// The arguments most rows share.
namespace arg {
constexpr auto origin = text("origin");
constexpr auto scope = record<policy::Scope>("scope", "Scope");
constexpr auto reference = record<SessionReference>("reference", "SessionReference");
constexpr auto stream = record<terminal_audit::Stream>("stream", "Stream");
constexpr auto device_id = text("deviceId");
constexpr auto session_id = text("sessionId");
constexpr auto history_selection =
    record<terminal_runbook::HistorySelection>("selection", "HistorySelection");
constexpr auto batch_review =
    record<terminal_batch_broker::Selection>("selection", "terminal_batch_broker::Selection");
constexpr auto runbook_selection =
    record<terminal_runbook::Selection>("selection", "terminal_runbook::Selection");
constexpr auto provider_id = text("providerId");
constexpr auto model_id = text("modelId");
constexpr auto capability = text("capability");
constexpr auto recording_id = text("recordingId");
constexpr auto event_counter = [](std::string_view key) {
  return owned<&terminal::command_args::read_u64_arg>(key, "u64");
};

}  // namespace arg

// What the bodies still to land answer a window other than "main"; each
// sentence moves to its owner with the body.
namespace window_sentence {
constexpr std::string_view kPlanExport = "Plan export requires the main app window.";
constexpr std::string_view kProcedureExport = "Procedure export requires the main window.";
constexpr std::string_view kAuditVerify = "Invalid native audit verification request.";
constexpr std::string_view kAuditCancel = "Invalid archive cancellation window.";
constexpr std::string_view kAuditRecover = "Invalid witness recovery request.";
constexpr std::string_view kProposal = "Proposal preparation requires the main window.";
constexpr std::string_view kCommandExecute = "Command execution requires the main window.";
constexpr std::string_view kCommandCancel = "Invalid command cancellation.";
constexpr std::string_view kCommandHistory = "Command history requires the main window.";
constexpr std::string_view kCommandAudit = "Invalid device audit delivery.";
constexpr std::string_view kBatchPrepare = "Batch preparation requires the main window.";
constexpr std::string_view kBatch = "Batch execution requires the main window.";
constexpr std::string_view kProviderStatus = "Provider status requires the main window.";
constexpr std::string_view kProviderCredential = "Provider credentials require the main window.";
constexpr std::string_view kModelInspection = "Model inspection requires the main window.";
constexpr std::string_view kSourceDownload = "Source download requires the main app window.";

}  // namespace window_sentence

// The bridge waits on the network, so it runs on the blocking pool; the
// command task only awaits its answer.
asio::awaitable<Result<Json>> desktop_api_request_body(CommandContext& call,
                                                       DesktopApiClient& client,
                                                       desktop_api::DesktopApiRequest request) {
  auto body = [client = &client, request = std::move(request)] {
    return desktop_api::desktop_api_request_command(*client, request);
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  if (!joined) co_return fail("command desktop_api_request failed");
  co_return Json::parse(CO_TRY(std::move(*joined)));
}

// The sign-in bodies wait on the network, the browser and the callback, so
// they run on the blocking pool like the bridge.
template <class Action, auto Run>
asio::awaitable<Result<Json>> sign_in_body(CommandContext& call, DesktopApiClient& client,
                                           Action action) {
  auto body = [client = &client, action = std::move(action)] { return Run(*client, action); };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  if (!joined) co_return fail("command " + std::string(call.command) + " failed");
  co_return std::move(*joined);
}

// The terminal commands reach the device identity and the remote
// connection store of the operating system's credential store.
const terminal::commands::Services& terminal_services() {
  static const terminal::commands::Services services{terminal::binding::device_identity_loader(),
                                                     &platform::default_credential_store()};
  return services;
}

// Every recording command opens workspace keys through the process's one
// key store: its lock keeps each scope's crash-lock directory to one holder
// at a time.
terminal::capture_store::RecordingKeyStore& recording_key_store() {
  static terminal::capture_store::RecordingKeyStore keys(platform::default_credential_store());
  return keys;
}

const terminal::capture_command::Services& capture_services() {
  static const terminal::capture_command::Services services{
      terminal::binding::device_identity_loader(), &recording_key_store(),
      terminal_distribution::app_data_directory};
  return services;
}

const terminal::recording_commands::Services& recording_services() {
  static const terminal::recording_commands::Services services{{capture_services()}};
  return services;
}

// The 55 rows, in the order of the command list.
CommandTable rows(const CommandServices& services) {
  namespace commands = terminal::commands;
  namespace capture = terminal::capture_command;
  namespace recordings = terminal::recording_commands;
  namespace runbook = terminal_runbook;
  const commands::Services& session = *services.terminal;
  platform::CredentialStore* remote_store = services.remote_profiles;
  const capture::Services& capturing = *services.capture;
  const recordings::Services& reading = *services.recording;
  return {
      command("cancel_procedure_export", kWindow, text("exportId"))
          .main_window(window_sentence::kProcedureExport)
          .later(),
      command("save_plan_export", kAppAndWindow, text("fileName"), bytes("bytes"))
          .main_window(window_sentence::kPlanExport)
          .later(),
      command("save_procedure_export", kAppAndWindow, text("fileName"), bytes("bytes"),
              text("exportId"))
          .main_window(window_sentence::kProcedureExport)
          .later(),
      command("terminal_audit_verify", kAppAndWindow, state::client, state::audit_host, arg::origin,
              arg::scope, arg::stream, optional_text("importedExport"),
              optional_bool("archiveMode"), optional_text("requestId"))
          .main_window(window_sentence::kAuditVerify)
          .later(),
      command("terminal_audit_cancel", kWindow, state::audit_host, text("requestId"))
          .main_window(window_sentence::kAuditCancel)
          .later(),
      command("terminal_audit_recover", kAppAndWindow, state::client, state::audit_host,
              arg::origin, arg::scope, arg::stream, optional_text("reviewToken"))
          .main_window(window_sentence::kAuditRecover)
          .later(),
      command("terminal_start", kAppAndWindow, state::client, arg::reference,
              record<terminal::Dimensions>("size", "Dimensions"), optional_text("remoteId"))
          .main_window(commands::kNeedsMainWindow)
          .runs([&session](CommandContext& call, DesktopApiClient&, SessionReference reference,
                           terminal::Dimensions size, std::optional<std::string> remote_id) {
            return commands::terminal_start(
                call, {std::move(reference), size, std::move(remote_id)}, session);
          }),
      command("terminal_attach", kAppAndWindow, state::client, arg::reference,
              owned<&terminal::command_args::read_read_only_arg>("readOnly", "bool"),
              owned<&terminal::command_args::read_output_channel_arg>("output", "Channel"))
          .main_window(commands::kNeedsMainWindow)
          .runs([&session](CommandContext& call, DesktopApiClient&, SessionReference reference,
                           bool read_only, std::shared_ptr<shell::Channel> output) {
            return commands::terminal_attach(
                call, {std::move(reference), read_only, std::move(output)}, session);
          }),
      command("terminal_host", kAppAndWindow, state::client, arg::origin, arg::scope,
              owned<&terminal::command_args::read_session_limit_arg>("limit", "optional u64"))
          .main_window(commands::kNeedsMainWindow)
          .runs([](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope,
                   std::optional<std::uint64_t> limit) {
            return commands::terminal_host(call, {std::move(origin), std::move(scope), limit});
          }),
      command("terminal_control", kAppAndWindow, state::client, arg::reference,
              text("attachmentId"), record<terminal::Control>("control", "Control"))
          .main_window(commands::kNeedsMainWindow)
          .runs([](CommandContext& call, DesktopApiClient&, SessionReference reference,
                   std::string attachment_id, terminal::Control control) {
            return commands::terminal_control(
                call, {std::move(reference), std::move(attachment_id), std::move(control)});
          }),
      command("terminal_remote_profiles", kAppAndWindow, state::client, arg::origin, arg::scope,
              text("operation"),
              optional_record<terminal::remote::Profile>("profile", "optional Profile"),
              optional_text("id"))
          .main_window_checked_by_body(service_connections::kNeedsMainWindow)
          .runs([remote_store](CommandContext& call, DesktopApiClient&, std::string origin,
                               policy::Scope scope, std::string operation,
                               std::optional<terminal::remote::Profile> profile,
                               std::optional<std::string> id) {
            return terminal::remote::manage_remote_profiles(
                call,
                {std::move(origin), std::move(scope), std::move(operation), std::move(profile),
                 std::move(id)},
                remote_store);
          }),
      command("terminal_capture", kAppAndWindow, state::client, arg::reference,
              text("attachmentId"), record<terminal::CaptureAction>("action", "CaptureAction"))
          .main_window(commands::kNeedsMainWindow)
          .runs([&capturing](CommandContext& call, DesktopApiClient&, SessionReference reference,
                             std::string attachment_id, terminal::CaptureAction action) {
            return capture::terminal_capture(
                call, {std::move(reference), std::move(attachment_id), std::move(action)},
                capturing);
          }),
      command("terminal_recordings", kAppAndWindow, state::client, arg::reference)
          .main_window(commands::kNeedsMainWindow)
          .runs([&capturing](CommandContext& call, DesktopApiClient&, SessionReference reference) {
            return capture::terminal_recordings(call, std::move(reference), capturing);
          }),
      command("terminal_recording_events", kAppAndWindow, state::client, arg::reference,
              arg::recording_id, arg::event_counter("afterEventIndex"), arg::event_counter("limit"))
          .main_window(commands::kNeedsMainWindow)
          .runs([&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                           std::string id, std::uint64_t after, std::uint64_t limit) {
            return recordings::terminal_recording_events(call, std::move(reference), std::move(id),
                                                         after, limit, reading);
          }),
      command("terminal_recording_snapshot", kAppAndWindow, state::client, arg::reference,
              arg::recording_id, arg::event_counter("eventIndex"))
          .main_window(commands::kNeedsMainWindow)
          .runs([&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                           std::string id, std::uint64_t index) {
            return recordings::terminal_recording_snapshot(call, std::move(reference),
                                                           std::move(id), index, reading);
          }),
      command("terminal_recording_search", kAppAndWindow, state::client, arg::reference,
              arg::recording_id, text("query"))
          .main_window(commands::kNeedsMainWindow)
          .runs([&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                           std::string id, std::string query) {
            return recordings::terminal_recording_search(call, std::move(reference), std::move(id),
                                                         std::move(query), reading);
          }),
      command("terminal_recording_export", kAppAndWindow, state::client, arg::reference,
              arg::recording_id, secret_text("passphrase"))
          .main_window(commands::kNeedsMainWindow)
          .runs([&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                           std::string id, SecretString passphrase) {
            return recordings::terminal_recording_export(call, std::move(reference), std::move(id),
                                                         std::move(passphrase), reading);
          }),
      command("terminal_recording_storage", kAppAndWindow, state::client, arg::reference,
              record<terminal::StorageAction>("action", "StorageAction"))
          .main_window(commands::kNeedsMainWindow)
          .runs([&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                           terminal::StorageAction action) {
            return recordings::terminal_recording_storage(call, std::move(reference),
                                                          std::move(action), reading);
          }),
      command("desktop_api_request", kNone, state::client,
              value_record<&desktop_api::read_desktop_api_request>("request", "DesktopApiRequest"))
          .runs(desktop_api_request_body),
      command("desktop_organization_sign_in", kNone, state::client,
              record<desktop_oidc::Action>("action", "sign_in::Action"))
          .runs(sign_in_body<desktop_oidc::Action, desktop_oidc::organization_sign_in>),
      command("desktop_google_sign_in", kNone, state::client,
              record<desktop_google::Action>("action", "sign_in::Action"))
          .runs(sign_in_body<desktop_google::Action, desktop_google::google_sign_in>),
      command("terminal_enroll_device", kAppAndWindow, state::client, arg::origin, arg::scope)
          .main_window(terminal_identity::kNeedsMainWindow)
          .runs(
              [](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope) {
                return terminal_identity::terminal_enroll_device_body(call, std::move(origin),
                                                                      std::move(scope));
              }),
      command("terminal_register_session", kAppAndWindow, state::client, arg::origin, arg::scope,
              arg::device_id)
          .main_window(terminal_identity::kNeedsMainWindow)
          .runs([](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope,
                   std::string device) {
            return terminal_identity::terminal_register_session_body(
                call, std::move(origin), std::move(scope), std::move(device));
          }),
      command("terminal_policy_sync", kAppAndWindow, state::client, arg::origin, arg::scope)
          .main_window(terminal_distribution::kNeedsMainWindow)
          .runs(
              [](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope) {
                return terminal_distribution::terminal_policy_sync_body(call, std::move(origin),
                                                                        std::move(scope));
              }),
      command("terminal_proposal_prepare", kAppAndWindow, state::client, arg::origin, arg::scope,
              arg::device_id, arg::session_id,
              record<terminal_proposal::Selection>("selection", "terminal_proposal::Selection"))
          .main_window(window_sentence::kProposal)
          .later(),
      command("terminal_command_execute", kAppAndWindow, state::client, state::command_broker,
              arg::origin, arg::scope,
              record<terminal_command_broker::Selection>("selection",
                                                         "terminal_command_broker::Selection"))
          .main_window(window_sentence::kCommandExecute)
          .later(),
      command("terminal_command_cancel", kAppAndWindow, state::client, state::command_broker,
              arg::origin, arg::scope, text("operationId"))
          .main_window(window_sentence::kCommandCancel)
          .later(),
      command("terminal_command_history", kAppAndWindow, state::client, arg::origin, arg::scope)
          .main_window(window_sentence::kCommandHistory)
          .later(),
      command("terminal_command_sync_audit", kAppAndWindow, state::client, arg::origin, arg::scope,
              arg::device_id, optional_text("afterGrantId"))
          .main_window(window_sentence::kCommandAudit)
          .later(),
      command("terminal_batch_prepare", kAppAndWindow, state::client, arg::origin, arg::scope,
              arg::device_id,
              record<terminal_batch::Selection>("selection", "terminal_batch::Selection"))
          .main_window(window_sentence::kBatchPrepare)
          .later(),
      command("terminal_batch_execute", kAppAndWindow, state::client, state::batch_broker,
              state::command_broker, arg::origin, arg::scope, arg::batch_review)
          .main_window(window_sentence::kBatch)
          .later(),
      command("terminal_batch_status", kAppAndWindow, state::client, state::batch_broker,
              arg::origin, arg::scope, arg::batch_review)
          .main_window(window_sentence::kBatch)
          .later(),
      command("terminal_batch_control", kAppAndWindow, state::client, state::batch_broker,
              arg::origin, arg::scope, arg::batch_review,
              record<terminal_batch_broker::Control>("control", "terminal_batch_broker::Control"))
          .main_window(window_sentence::kBatch)
          .later(),
      command("terminal_runbook_prepare", kAppAndWindow, state::client, arg::origin, arg::scope,
              arg::device_id, arg::session_id, arg::runbook_selection)
          .main_window(runbook::kRunbookSourceRefusal)
          .later(),
      command("terminal_runbook_compensation_prepare", kAppAndWindow, state::client, arg::origin,
              arg::scope, arg::device_id, arg::session_id, arg::runbook_selection,
              record<runbook::CompensationSelection>("compensation", "CompensationSelection"))
          .main_window(runbook::kRunbookSourceRefusal)
          .later(),
      command("terminal_runbook_grant_prepare", kAppAndWindow, state::client, arg::origin,
              arg::scope, arg::device_id,
              record<runbook::GrantSelection>("selection", "GrantSelection"))
          .main_window(runbook::kRefreshRunbookAuthority)
          .later(),
      command("terminal_runbook_execute", kAppAndWindow, state::client, state::command_broker,
              arg::origin, arg::scope,
              record<terminal_runbook_broker::Selection>("selection",
                                                         "terminal_runbook_broker::Selection"))
          .main_window(runbook::kSavedRunbookAuthorization)
          .later(),
      command("terminal_runbook_cancel", kWindow, state::client, state::command_broker, arg::origin,
              arg::scope, text("operationId"))
          .main_window(runbook::kSavedRunbookAuthorization)
          .later(),
      command("terminal_runbook_history", kAppAndWindow, state::client, arg::origin, arg::scope,
              arg::history_selection)
          .main_window(runbook::kSavedRunbookAuthorization)
          .later(),
      command("terminal_runbook_sync_audit", kAppAndWindow, state::client, state::command_broker,
              arg::origin, arg::scope, arg::history_selection)
          .main_window(runbook::kSavedRunbookAuthorization)
          .later(),
      command("terminal_runbook_process_reconcile_review", kAppAndWindow, state::client,
              arg::origin, arg::scope, arg::history_selection)
          .main_window(runbook::kSavedRunbookAuthorization)
          .later(),
      command("terminal_runbook_process_reconcile_commit", kAppAndWindow, state::client,
              arg::origin, arg::scope,
              record<runbook::CommitSelection>("selection", "CommitSelection"))
          .main_window(runbook::kSavedRunbookAuthorization)
          .later(),
      command("terminal_runbook_audit_reconcile_review", kAppAndWindow, state::client, arg::origin,
              arg::scope, arg::history_selection)
          .main_window(runbook::kSavedRunbookAuthorization)
          .later(),
      command("terminal_runbook_audit_reconcile_commit", kAppAndWindow, state::client, arg::origin,
              arg::scope, record<runbook::AckCommitSelection>("selection", "AckCommitSelection"))
          .main_window(runbook::kSavedRunbookAuthorization)
          .later(),
      command("terminal_runbook_audit_reconcile_check", kAppAndWindow, state::client, arg::origin,
              arg::scope, arg::history_selection)
          .main_window(runbook::kSavedRunbookAuthorization)
          .later(),
      command("terminal_context", kAppAndWindow, state::client, arg::reference,
              json_record("action", "ContextAction"))
          .main_window(commands::kNeedsMainWindow)
          .later(),
      command("terminal_provider_status", kAppAndWindow, state::client, arg::origin, arg::scope,
              arg::provider_id, arg::model_id, arg::capability)
          .main_window(window_sentence::kProviderStatus)
          .later(),
      command("terminal_provider_credential", kAppAndWindow, state::client, arg::origin, arg::scope,
              arg::provider_id, arg::model_id, arg::capability, untyped("registryGeneration"),
              text("operation"))
          .main_window(window_sentence::kProviderCredential)
          .later(),
      command("terminal_provider_inspect", kWindow, state::client, arg::origin, arg::scope,
              arg::provider_id, arg::model_id, arg::capability, untyped("registryGeneration"))
          .main_window(window_sentence::kModelInspection)
          .later(),
      command("desktop_service_connection", kAppAndWindow, state::client, arg::origin,
              record<service_connections::Configuration>("configuration", "Configuration"),
              text("operation"),
              optional_record<service_connections::Mutation>("payload", "optional Mutation"))
          .main_window_checked_by_body(service_connections::kNeedsMainWindow)
          .later(),
      command("desktop_client_status", kWindow, state::client, arg::origin, untyped("client"),
              optional_text("profile"))
          .main_window(service_connections::kNeedsMainWindow)
          .later(),
      command("desktop_client_open", kAppAndWindow, state::client, arg::origin, untyped("client"),
              text("action"), optional_text("profile"))
          .main_window(service_connections::kNeedsMainWindow)
          .later(),
      command("desktop_secure_network", kWindow, state::client, arg::origin)
          .main_window(service_connections::kNeedsMainWindow)
          .later(),
      command("desktop_secure_network_open", kWindow, state::client, arg::origin)
          .main_window(service_connections::kNeedsMainWindow)
          .later(),
      command("save_project_source", kAppAndWindow, text("projectId"), text("uploadId"),
              state::client)
          .main_window(window_sentence::kSourceDownload)
          .later(),
  };
}

void answer(const shell::Responder& responder, Result<Json> result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(Json(std::move(result.error().message)));
  }
}

asio::awaitable<void> run_command_task(const CommandEntry* entry, shell::AppHandle app,
                                       shell::Invoke invoke) {
  Result<Json> result = fail(std::string());
  try {
    result = co_await entry->run(app, invoke);
  } catch (const std::exception&) {
    // A body that throws is a program fault; the view still gets an answer.
    result = fail("command " + std::string(entry->name) + " failed");
  }
  answer(invoke.responder, std::move(result));
}

}  // namespace

std::string no_window(std::string_view command) {
  return "command " + std::string(command) + " was called from a web view without a window";
}

std::string not_yet_available(std::string_view command) {
  return "The command " + std::string(command) + " is not available in this build yet.";
}

const CommandServices& program_command_services() {
  static const CommandServices services{&terminal_services(), terminal_services().credentials,
                                        &capture_services(), &recording_services()};
  return services;
}

CommandTable build_command_table(const CommandServices& services) {
  return rows(services);
}

const CommandTable& command_table() {
  static const CommandTable table = build_command_table(program_command_services());
  return table;
}

const CommandEntry* find_command(const CommandTable& table, std::string_view name) {
  // Names outside the table's lengths are declined without any comparison.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const CommandEntry& entry : table) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

Result<Json> read_parameter(const CommandEntry& entry, std::string_view key,
                            const shell::AppHandle& app, const shell::InvokePayload& payload) {
  for (const ParamInfo& param : entry.params) {
    if (!param.key.empty() && param.key == key) {
      return param.read_written(ArgSource{entry.name, param.key, payload, app});
    }
  }
  return fail("command " + std::string(entry.name) + " reads no argument " + std::string(key));
}

bool dispatch_with(const CommandTable& table, const shell::AppHandle& app, shell::Invoke& call) {
  const CommandEntry* entry = find_command(table, call.command);
  if (entry == nullptr) return false;
  if (entry->name == "cancel_procedure_export") {
    // Answered on the event-loop thread: the cancellation must not queue
    // behind the save it cancels.
    Result<Json> result = fail(std::string());
    asio::io_context inline_context;
    asio::co_spawn(
        inline_context, [&]() -> asio::awaitable<void> { result = co_await entry->run(app, call); },
        asio::detached);
    inline_context.run();
    answer(call.responder, std::move(result));
    return true;
  }
  asio::co_spawn(app.runtime().workers(), run_command_task(entry, app, std::move(call)),
                 asio::detached);
  return true;
}

bool dispatch_command(const shell::AppHandle& app, shell::Invoke& call) {
  return dispatch_with(command_table(), app, call);
}

}  // namespace tessaline::lib

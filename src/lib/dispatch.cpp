#include "src/lib/dispatch.h"

#include "common/secret_json.h"
#include "platform/credential_entry.h"
#include "platform/shell/args.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api.h"
#include "src/desktop_api/bridge.h"
#include "src/desktop_google/sign_in.h"
#include "src/desktop_oidc/sign_in.h"
#include "src/records/record_reader.h"
#include "src/terminal/capture_command.h"
#include "src/terminal/commands.h"
#include "src/terminal/recording_commands.h"
#include "src/terminal/remote_command.h"
#include "src/terminal_audit.h"
#include "src/terminal_batch_broker.h"
#include "src/terminal_command_broker.h"
#include "src/terminal_distribution/commands.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_identity/commands.h"

namespace tessaline::lib {
namespace {

constexpr std::size_t kShortestName = 13;
constexpr std::size_t kLongestName = 41;

constexpr ParamSpec A{ParamKind::kApp};
constexpr ParamSpec W{ParamKind::kWindow};
constexpr ParamSpec C{ParamKind::kClient};
constexpr ParamSpec AU{ParamKind::kAudit};
constexpr ParamSpec CB{ParamKind::kCommandBroker};
constexpr ParamSpec BB{ParamKind::kBatchBroker};
constexpr ParamSpec T(std::string_view key) {
  return {ParamKind::kText, key};
}
constexpr ParamSpec OT(std::string_view key) {
  return {ParamKind::kOptionalText, key};
}
constexpr ParamSpec OB(std::string_view key) {
  return {ParamKind::kOptionalBool, key};
}
constexpr ParamSpec BY(std::string_view key) {
  return {ParamKind::kBytes, key};
}
constexpr ParamSpec R(std::string_view key) {
  return {ParamKind::kRecord, key};
}
constexpr ParamSpec U(std::string_view key) {
  return {ParamKind::kUntyped, key};
}

// Bodies that have not landed answer one sentence naming their command, so
// a call never succeeds silently.
asio::awaitable<Result<Json>> unavailable_body(CommandCall& call) {
  co_return fail(not_yet_available(call.command));
}

// A record argument moved out of the call, never copied: the request of a
// password sign-in carries the password (the bridge wipes it).
Json take_record_arg(CommandCall& call, std::string_view key) {
  for (auto& [name, value] : call.args) {
    if (name == key) return std::move(std::get<Json>(value));
  }
  std::terminate();  // a body asked for a key its table row does not read
}

// The bridge waits on the network, so it runs on the blocking pool; the
// command task only awaits its answer.
asio::awaitable<Result<Json>> desktop_api_request_body(CommandCall& call) {
  auto* client = &call.app.state<desktop_api::DesktopApiClient>();
  Json args = Json::object();
  args["request"] = take_record_arg(call, "request");
  auto body = [client, args = std::move(args)]() mutable {
    return desktop_api::desktop_api_request_command(*client, std::move(args));
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  if (!joined) co_return fail("command desktop_api_request failed");
  co_return Json::parse(CO_TRY(std::move(*joined)));
}

// The sign-in bodies wait on the network, the browser and the callback, so
// they run on the blocking pool like the bridge. `Read` reads the action,
// `Run` is the body over the client.
template <auto Read, auto Run>
asio::awaitable<Result<Json>> sign_in_body(CommandCall& call) {
  auto* client = &call.app.state<desktop_api::DesktopApiClient>();
  // An action may carry a password: the argument's strings are wiped once
  // the action (which keeps it in a wiping buffer) is read.
  Json argument = take_record_arg(call, "action");
  const JsonWipe wipe(argument);
  auto action = Read(argument, call.command, "action");
  if (!action) co_return fail(std::move(action.error()));
  auto body = [client, action = std::move(*action)] { return Run(*client, action); };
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

asio::awaitable<Result<Json>> terminal_start_body(CommandCall& call) {
  return terminal::commands::terminal_start(call, terminal_services());
}
asio::awaitable<Result<Json>> terminal_attach_body(CommandCall& call) {
  return terminal::commands::terminal_attach(call, terminal_services());
}
asio::awaitable<Result<Json>> terminal_remote_profiles_body(CommandCall& call) {
  return terminal::remote::manage_remote_profiles(call, terminal_services().credentials);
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

asio::awaitable<Result<Json>> terminal_capture_body(CommandCall& call) {
  return terminal::capture_command::terminal_capture(call, capture_services());
}
asio::awaitable<Result<Json>> terminal_recordings_body(CommandCall& call) {
  return terminal::capture_command::terminal_recordings(call, capture_services());
}

template <auto Body>
asio::awaitable<Result<Json>> recording_body(CommandCall& call) {
  return Body(call, recording_services());
}

CommandTable build_table() {
  const Body later = unavailable_body;
  const ParamSpec origin = T("origin");
  const ParamSpec scope = R("scope");
  const ParamSpec reference = R("reference");
  return {
      {"cancel_procedure_export", {W, T("exportId")}, later},
      {"save_plan_export", {A, W, T("fileName"), BY("bytes")}, later},
      {"save_procedure_export", {A, W, T("fileName"), BY("bytes"), T("exportId")}, later},
      {"terminal_audit_verify",
       {A, W, C, AU, origin, scope, R("stream"), OT("importedExport"), OB("archiveMode"),
        OT("requestId")},
       later},
      {"terminal_audit_cancel", {W, AU, T("requestId")}, later},
      {"terminal_audit_recover",
       {A, W, C, AU, origin, scope, R("stream"), OT("reviewToken")},
       later},
      {"terminal_start", {A, W, C, reference, R("size"), OT("remoteId")}, terminal_start_body},
      {"terminal_attach", {A, W, C, reference, U("readOnly"), U("output")}, terminal_attach_body},
      {"terminal_host", {A, W, C, origin, scope, U("limit")}, terminal::commands::terminal_host},
      {"terminal_control",
       {A, W, C, reference, T("attachmentId"), R("control")},
       terminal::commands::terminal_control},
      {"terminal_remote_profiles",
       {A, W, C, origin, scope, T("operation"), U("profile"), OT("id")},
       terminal_remote_profiles_body},
      {"terminal_capture",
       {A, W, C, reference, T("attachmentId"), R("action")},
       terminal_capture_body},
      {"terminal_recordings", {A, W, C, reference}, terminal_recordings_body},
      {"terminal_recording_events",
       {A, W, C, reference, T("recordingId"), U("afterEventIndex"), U("limit")},
       recording_body<terminal::recording_commands::terminal_recording_events>},
      {"terminal_recording_snapshot",
       {A, W, C, reference, T("recordingId"), U("eventIndex")},
       recording_body<terminal::recording_commands::terminal_recording_snapshot>},
      {"terminal_recording_search",
       {A, W, C, reference, T("recordingId"), T("query")},
       recording_body<terminal::recording_commands::terminal_recording_search>},
      {"terminal_recording_export",
       {A, W, C, reference, T("recordingId"), T("passphrase")},
       recording_body<terminal::recording_commands::terminal_recording_export>},
      {"terminal_recording_storage",
       {A, W, C, reference, R("action")},
       recording_body<terminal::recording_commands::terminal_recording_storage>},
      {"desktop_api_request", {C, R("request")}, desktop_api_request_body},
      {"desktop_organization_sign_in",
       {C, R("action")},
       sign_in_body<desktop_oidc::read_organization_sign_in_action_arg,
                    desktop_oidc::organization_sign_in>},
      {"desktop_google_sign_in",
       {C, R("action")},
       sign_in_body<desktop_google::read_google_sign_in_action_arg,
                    desktop_google::google_sign_in>},
      {"terminal_enroll_device",
       {A, W, C, origin, scope},
       terminal_identity::terminal_enroll_device_body},
      {"terminal_register_session",
       {A, W, C, origin, scope, T("deviceId")},
       terminal_identity::terminal_register_session_body},
      {"terminal_policy_sync",
       {A, W, C, origin, scope},
       terminal_distribution::terminal_policy_sync_body},
      {"terminal_proposal_prepare",
       {A, W, C, origin, scope, T("deviceId"), T("sessionId"), U("selection")},
       later},
      {"terminal_command_execute", {A, W, C, CB, origin, scope, U("selection")}, later},
      {"terminal_command_cancel", {A, W, C, CB, origin, scope, T("operationId")}, later},
      {"terminal_command_history", {A, W, C, origin, scope}, later},
      {"terminal_command_sync_audit",
       {A, W, C, origin, scope, T("deviceId"), OT("afterGrantId")},
       later},
      {"terminal_batch_prepare", {A, W, C, origin, scope, T("deviceId"), U("selection")}, later},
      {"terminal_batch_execute", {A, W, C, BB, CB, origin, scope, U("selection")}, later},
      {"terminal_batch_status", {A, W, C, BB, origin, scope, U("selection")}, later},
      {"terminal_batch_control", {A, W, C, BB, origin, scope, U("selection"), U("control")}, later},
      {"terminal_runbook_prepare",
       {A, W, C, origin, scope, T("deviceId"), T("sessionId"), U("selection")},
       later},
      {"terminal_runbook_compensation_prepare",
       {A, W, C, origin, scope, T("deviceId"), T("sessionId"), U("selection"), U("compensation")},
       later},
      {"terminal_runbook_grant_prepare",
       {A, W, C, origin, scope, T("deviceId"), U("selection")},
       later},
      {"terminal_runbook_execute", {A, W, C, CB, origin, scope, U("selection")}, later},
      {"terminal_runbook_cancel", {W, C, CB, origin, scope, T("operationId")}, later},
      {"terminal_runbook_history", {A, W, C, origin, scope, R("selection")}, later},
      {"terminal_runbook_sync_audit", {A, W, C, CB, origin, scope, R("selection")}, later},
      {"terminal_runbook_process_reconcile_review",
       {A, W, C, origin, scope, R("selection")},
       later},
      {"terminal_runbook_process_reconcile_commit",
       {A, W, C, origin, scope, U("selection")},
       later},
      {"terminal_runbook_audit_reconcile_review", {A, W, C, origin, scope, R("selection")}, later},
      {"terminal_runbook_audit_reconcile_commit", {A, W, C, origin, scope, U("selection")}, later},
      {"terminal_runbook_audit_reconcile_check", {A, W, C, origin, scope, R("selection")}, later},
      {"terminal_context", {A, W, C, reference, R("action")}, later},
      {"terminal_provider_status",
       {A, W, C, origin, scope, T("providerId"), T("modelId"), T("capability")},
       later},
      {"terminal_provider_credential",
       {A, W, C, origin, scope, T("providerId"), T("modelId"), T("capability"),
        U("registryGeneration"), T("operation")},
       later},
      {"terminal_provider_inspect",
       {W, C, origin, scope, T("providerId"), T("modelId"), T("capability"),
        U("registryGeneration")},
       later},
      {"desktop_service_connection",
       {A, W, C, origin, U("configuration"), T("operation"), U("payload")},
       later},
      {"desktop_client_status", {W, C, origin, U("client"), OT("profile")}, later},
      {"desktop_client_open", {A, W, C, origin, U("client"), T("action"), OT("profile")}, later},
      {"desktop_secure_network", {W, C, origin}, later},
      {"desktop_secure_network_open", {W, C, origin}, later},
      {"save_project_source", {A, W, T("projectId"), T("uploadId"), C}, later},
  };
}

std::string no_window(std::string_view command) {
  return "command " + std::string(command) + " was called from a web view without a window";
}

// A record argument as a JSON value, read by the program's own tokenizer:
// its strings are built once at their size and its escape buffer wipes
// itself, so a password in the record leaves no stray copy behind.
Result<Json> read_record_arg(const shell::InvokePayload& payload, std::string_view command,
                             std::string_view key) {
  const std::string_view text = TRY(shell::take_arg(payload, command, key));
  auto value = records::read_json_text<Json>(text);
  if (!value) return fail(shell::invalid_args(command, key, "invalid JSON value"));
  return std::move(*value);
}

// Reads the parameters in the table's order; the first failure ends the call.
Result<CommandCall> read_params(const CommandEntry& entry, const shell::AppHandle& app,
                                const shell::Invoke& invoke) {
  CommandCall call{entry.name, app, std::nullopt, {}};
  const auto& payload = invoke.payload;
  for (const ParamSpec& param : entry.params) {
    switch (param.kind) {
      case ParamKind::kApp:
        break;
      case ParamKind::kWindow:
        if (!invoke.window) return fail(no_window(entry.name));
        call.window = invoke.window;
        break;
      // A lookup cannot fail: start-up registers all six before any call.
      case ParamKind::kClient:
        (void)app.state<desktop_api::DesktopApiClient>();
        break;
      case ParamKind::kAudit:
        (void)app.state<terminal_audit::AuditHost>();
        break;
      case ParamKind::kCommandBroker:
        (void)app.state<terminal_command_broker::Broker>();
        break;
      case ParamKind::kBatchBroker:
        (void)app.state<terminal_batch_broker::Broker>();
        break;
      case ParamKind::kText:
        call.args.emplace_back(param.key,
                               TRY(shell::read_text_arg(payload, entry.name, param.key)));
        break;
      case ParamKind::kOptionalText:
        call.args.emplace_back(param.key,
                               TRY(shell::read_optional_text_arg(payload, entry.name, param.key)));
        break;
      case ParamKind::kOptionalBool:
        call.args.emplace_back(param.key,
                               TRY(shell::read_optional_bool_arg(payload, entry.name, param.key)));
        break;
      case ParamKind::kBytes:
        call.args.emplace_back(param.key,
                               TRY(shell::read_bytes_arg(payload, entry.name, param.key)));
        break;
      case ParamKind::kRecord:
        call.args.emplace_back(param.key, TRY(read_record_arg(payload, entry.name, param.key)));
        break;
      case ParamKind::kUntyped:
        call.args.emplace_back(param.key,
                               TRY(shell::read_optional_json_arg(payload, entry.name, param.key)));
        break;
    }
  }
  return call;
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
    auto call = read_params(*entry, app, invoke);
    if (!call) {
      result = fail(std::move(call.error()));
    } else {
      result = co_await entry->body(*call);
    }
  } catch (const std::exception&) {
    // A body that throws is a program fault; the view still gets an answer.
    result = fail("command " + std::string(entry->name) + " failed");
  }
  answer(invoke.responder, std::move(result));
}

}  // namespace

std::string not_yet_available(std::string_view command) {
  return "The command " + std::string(command) + " is not available in this build yet.";
}

const CommandTable& command_table() {
  static const CommandTable table = build_table();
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

bool dispatch_with(const CommandTable& table, const shell::AppHandle& app, shell::Invoke& call) {
  const CommandEntry* entry = find_command(table, call.command);
  if (entry == nullptr) return false;
  if (entry->name == "cancel_procedure_export") {
    // Answered on the event-loop thread: the cancellation must not queue
    // behind the save it cancels.
    auto params = read_params(*entry, app, call);
    if (!params) {
      answer(call.responder, fail(std::move(params.error())));
      return true;
    }
    Result<Json> result = fail(std::string());
    asio::io_context inline_context;
    asio::co_spawn(
        inline_context, [&]() -> asio::awaitable<void> { result = co_await entry->body(*params); },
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

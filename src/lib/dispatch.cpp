/*
 * Attaches a body to each command row and routes incoming calls to the entries that result.
 * dispatch_with finds the entry by name and runs it as a task on the runtime's workers, except for
 * one cancellation answered in place; the entry reads its parameters, awaits its body, and answer
 * resolves or rejects the call. dispatch_direct_with offers a call to the entry's direct form and
 * reports kNotTaken when the general way must run it. Entries hold pointers and references to the
 * services they were built from, and tasks hold pointers into the table, so both must outlive the
 * calls; the program's own are function-local statics.
 */
#include "src/lib/dispatch.h"

#include "platform/credential_entry.h"
#include "platform/shell/runtime.h"
#include "platform/shell/session_turns.h"
#include "src/blocking_task.h"
#include "src/client_connections/open.h"
#include "src/client_connections/status.h"
#include "src/desktop_api.h"
#include "src/desktop_api/bridge.h"
#include "src/desktop_api/service_connections.h"
#include "src/desktop_google/sign_in.h"
#include "src/desktop_oidc/sign_in.h"
#include "src/governed/batch/selection.h"
#include "src/governed/batch_broker/commands.h"
#include "src/governed/batch_broker/execute.h"
#include "src/governed/batch_broker/prepare.h"
#include "src/governed/batch_broker/selection.h"
#include "src/governed/batch_broker/terminal_batch_broker.h"
#include "src/governed/command_broker/commands.h"
#include "src/governed/command_broker/history.h"
#include "src/governed/command_broker/selection.h"
#include "src/governed/command_broker/terminal_command_broker.h"
#include "src/governed/proofs/ack_rpc.h"
#include "src/governed/proofs/reconciliation.h"
#include "src/governed/proofs/selection.h"
#include "src/governed/proofs/sync.h"
#include "src/governed/review/grant_prepare.h"
#include "src/governed/review/prepare.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/selection.h"
#include "src/governed/runbook_broker/cancel.h"
#include "src/governed/runbook_broker/execute.h"
#include "src/governed/runbook_broker/history.h"
#include "src/lib/app_owners.h"
#include "src/lib/command_rows.h"
#include "src/plan_export.h"
#include "src/procedure_export.h"
#include "src/records/workspace_scope.h"
#include "src/secure_network/commands.h"
#include "src/service_connections/command.h"
#include "src/service_connections/records.h"
#include "src/source_download.h"
#include "src/terminal/context_actions/context_ipc.h"
#include "src/terminal/session/capture_command.h"
#include "src/terminal/session/command_args.h"
#include "src/terminal/session/commands.h"
#include "src/terminal/session/recording_commands.h"
#include "src/terminal/session/remote_command.h"
#include "src/terminal_audit.h"
#include "src/terminal_audit/stream.h"
#include "src/terminal_command_audit/sync.h"
#include "src/terminal_distribution/commands.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_identity/commands.h"
#include "src/terminal_proposal.h"
#include "src/terminal_proposal/selection.h"
#include "src/terminal_provider/commands.h"

namespace tessaline::lib {
namespace {

// The two bounds must enclose the name of each row, since find_command declines anything outside
// them before it looks at the table. terminal_host, with 13 characters, sits exactly on the lower
// bound; a row with a shorter name would be listed in the table yet not be found until this number
// is lowered.
constexpr std::size_t kShortestName = 13;
// terminal_runbook_process_reconcile_review and its commit twin have 41 characters each and sit on
// the upper bound. Adding a longer name means raising this number in the same change.
constexpr std::size_t kLongestName = 41;

using desktop_api::DesktopApiClient;
using terminal::session::SessionReference;

// The bridge waits on the network, so it runs on the blocking pool; the
// command task only awaits its answer.
asio::awaitable<Result<Json>> desktop_api_request_body(CommandContext& call,
                                                       DesktopApiClient& client,
                                                       desktop_api::DesktopApiRequest request) {
  // The closure runs on another thread while this coroutine is suspended, so it owns the request.
  // The client is a managed state of the application, and the pointer taken here is to that
  // object, not to this function's parameter.
  auto body = [client = &client, request = std::move(request)] {
    return desktop_api::desktop_api_request_command(*client, request);
  };
  // The answer comes in two layers: the outer Result says whether the pool delivered anything, the
  // inner one is the bridge's own. The outer failure gets a fixed sentence that names the command.
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  if (!joined) co_return fail("command desktop_api_request failed");
  // CO_TRY unwraps the inner Result and ends the call with the bridge's own error if there is one.
  // A successful answer is JSON text and has to be parsed, because a body hands back a Json value.
  // If the parse throws, the catch in run_command_task answers the call.
  co_return Json::parse(CO_TRY(std::move(*joined)));
}

// The sign-in bodies wait on the network, the browser and the callback, so
// they run on the blocking pool like the bridge.
template <class Action, auto Run>
asio::awaitable<Result<Json>> sign_in_body(CommandContext& call, DesktopApiClient& client,
                                           Action action) {
  // Run is a template argument, so the closure carries no function pointer, just the client and
  // the action. Each pair of Action and Run makes a body of its own that can be given to runs
  // directly, as the Google sign-in row does.
  auto body = [client = &client, action = std::move(action)] { return Run(*client, action); };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  // One template can serve several commands, so the sentence takes its name from the context and
  // not from a literal.
  if (!joined) co_return fail("command " + std::string(call.command) + " failed");
  // The inner Result is passed on whole: a sign-in error keeps its own text, and a success is
  // already Json and needs no parsing.
  co_return std::move(*joined);
}

// The organization sign-in body, over the application's one pending
// sign-in; blocking like the other sign-in bodies.
asio::awaitable<Result<Json>> org_sign_in_body(CommandContext& call, DesktopApiClient& client,
                                               const AppOwners* owners,
                                               desktop_oidc::Action action) {
  // The owners may be absent from the services a table was built with. The check comes before the
  // first use of the pointer, so such a table answers this command with a failure and never
  // dereferences null.
  if (owners == nullptr) co_return fail("command " + std::string(call.command) + " failed");
  // The handle to the pending sign-in is copied into the closure, so the pool thread does not go
  // through owners. Calls made with the same owners get the same slot, which is how one call can
  // act on a sign-in that another has begun.
  auto body = [client = &client, slot = owners->org_sign_in, action = std::move(action)] {
    return desktop_oidc::organization_sign_in(*client, *slot, action);
  };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  if (!joined) co_return fail("command " + std::string(call.command) + " failed");
  co_return std::move(*joined);
}

// Gives a plain function a failure in the form of an awaitable. The sentence is taken by value so
// that it lives in the coroutine's frame; a reference to the caller's temporary would dangle by
// the time the awaitable is awaited.
asio::awaitable<Result<Json>> refused(std::string sentence) {
  co_return fail(std::move(sentence));
}

// The terminal context body, over the application's owners.
asio::awaitable<Result<Json>> terminal_context_body(
    CommandContext& call, DesktopApiClient& client, const AppOwners* owners,
    const terminal::context_ipc::ContextCommandServices* context, SessionReference reference,
    terminal::ipc::ContextAction action) {
  // This function is not a coroutine: it returns the handler's awaitable, and an early refusal
  // must be an awaitable too, hence refused. Passing parts of call by reference works because the
  // context lives in the frame of read_and_run, which awaits the body to its end.
  if (owners == nullptr) return refused("command " + std::string(call.command) + " failed");
  return terminal::context_ipc::handle_terminal_context_action(
      call.window, call.app, client, std::move(reference), std::move(action), *context,
      owners->context);
}

// The secure-network bodies run a client and ask the hosted API twice, so
// they run on the blocking pool. One plain coroutine serves both: g++ 12
// mis-destroys the task's captured strings when the coroutine is a template
// over the body (a free of the frame's own buffer under AddressSanitizer).
using SecureNetworkNow = Result<Json> (*)(const std::optional<shell::Window>&, DesktopApiClient&,
                                          std::string_view, const secure_network::CommandOptions&);

// Takes the work as a function pointer, so status and open share one coroutine and differ in the
// pointer their rows pass.
asio::awaitable<Result<Json>> secure_network_task(CommandContext& call, DesktopApiClient& client,
                                                  std::string origin, SecureNetworkNow now) {
  // The window is copied and the origin moved, so the closure needs nothing from this frame while
  // it runs on the pool. The client stays a pointer to the managed object.
  auto body = [now, window = call.window, client = &client, origin = std::move(origin)] {
    return now(window, *client, origin, secure_network::CommandOptions{});
  };
  // The awaited value is already the command's Result, so there is no outer layer to unwrap here
  // as there is in desktop_api_request_body.
  co_return co_await terminal::on_blocking_pool(call.app.runtime(), call.command, std::move(body));
}

// The provider bodies wait on the hosted API, the credential store, the
// dialogs and the local runtime, so they run on the blocking pool; one
// plain coroutine over a function pointer, as for the secure network.
using ProviderNow = Result<Json> (*)(const shell::AppHandle&, DesktopApiClient&,
                                     const terminal_provider::ProviderCommandArgs&, std::uint64_t,
                                     const std::string&,
                                     const terminal_provider::ProviderCommandServices&);

// Common to the status, credential and inspect rows. The generation and the operation are part of
// the signature for all three, and the adapters below drop what their command does not use; status
// passes 0 and an empty operation, which provider_status_now ignores.
asio::awaitable<Result<Json>> provider_task(CommandContext& call, DesktopApiClient& client,
                                            terminal_provider::ProviderCommandArgs args,
                                            std::uint64_t registry_generation,
                                            std::string operation, ProviderNow now) {
  // Built anew for each call, because the application identifier comes from the call's application
  // handle and is not known when the table is built. The data directory is given as a function,
  // not as a path looked up here.
  terminal_provider::ProviderCommandServices services;
  services.application_identifier = call.app.context().identifier;
  services.data_directory = terminal_distribution::app_data_directory;
  // The application handle is captured by value, as are the arguments and services; just the
  // client is held by pointer. The generation is a plain number and is copied under its own name.
  auto body = [now, app = call.app, client = &client, args = std::move(args), registry_generation,
               operation = std::move(operation), services = std::move(services)] {
    return now(app, *client, args, registry_generation, operation, services);
  };
  co_return co_await terminal::on_blocking_pool(call.app.runtime(), call.command, std::move(body));
}

// The connection body waits on the hosted API, the outside service, the
// dialogs, the credential store and the connection lock, so it runs on the
// blocking pool; a plain coroutine, as for the secure network.
asio::awaitable<Result<Json>> service_connection_task(
    CommandContext& call, DesktopApiClient& client,
    service_connections::ServiceConnectionRequest request,
    const service_connections::ServiceConnectionServices* services) {
  // Filled in on each call but used only when the table was built without connection services. The
  // default cannot be chosen in rows, as the other defaults are, because the identifier has to
  // come from the call's application.
  service_connections::ServiceConnectionServices program;
  program.application_identifier = call.app.context().identifier;
  program.data_directory = terminal_distribution::app_data_directory;
  // In the capture, the name services on the right is this function's pointer; inside the closure
  // the same name is an object of its own, copied from the pointer's target or moved from program.
  // The return type is written out because TRY can leave the closure early with an error.
  auto body = [app = call.app, window = call.window, client = &client, request = std::move(request),
               services = services ? *services : std::move(program)]() -> Result<Json> {
    // TRY ends the closure with the operation's error, so serialization is reached only with a
    // finished result in hand.
    const service_connections::ServiceConnectionResult result =
        TRY(service_connections::service_connection_operation(app.dialogs(), window, *client,
                                                              request, services));
    return service_connections::serialize_service_connection_result(result);
  };
  co_return co_await terminal::on_blocking_pool(call.app.runtime(), call.command, std::move(body));
}

// The registry generation the front end showed: an unsigned integer.
Result<std::uint64_t> registry_generation_arg(std::string_view command,
                                              const std::optional<Json>& value) {
  // The row passes this argument on untyped, so its type is checked here. A missing argument
  // arrives as nothing and is refused like a wrong one: the number 7 passes, while -1, the text
  // "7" and null all fail. The message names the key registryGeneration itself, since the reader
  // that knows the key has already finished.
  if (!value || !value->is_number_unsigned())
    return fail("invalid args `registryGeneration` for command `" + std::string(command) +
                "`: expected u64");
  // Reached only for an unsigned integer, so the conversion loses neither a sign nor a fraction.
  return value->get<std::uint64_t>();
}

// The three functions from here on fit the provider calls to the one ProviderNow signature that
// provider_task takes. This one drops the application, the generation and the operation; a change
// to the signature has to be made in all three.
Result<Json> provider_status_now(const shell::AppHandle&, DesktopApiClient& client,
                                 const terminal_provider::ProviderCommandArgs& args, std::uint64_t,
                                 const std::string&,
                                 const terminal_provider::ProviderCommandServices& services) {
  return terminal_provider::provider_status_now(client, args, services);
}

// The one adapter of the three that uses the application handle, for the dialogs, and the
// operation. Both come from the closure in provider_task, so they stay valid while this runs on
// the blocking pool.
Result<Json> provider_credential_now(const shell::AppHandle& app, DesktopApiClient& client,
                                     const terminal_provider::ProviderCommandArgs& args,
                                     std::uint64_t registry_generation,
                                     const std::string& operation,
                                     const terminal_provider::ProviderCommandServices& services) {
  return terminal_provider::provider_credential_now(app.dialogs(), client, args,
                                                    registry_generation, operation, services);
}

// Keeps the generation but drops the operation, so the empty text its row passes has no effect.
Result<Json> provider_inspect_now(const shell::AppHandle&, DesktopApiClient& client,
                                  const terminal_provider::ProviderCommandArgs& args,
                                  std::uint64_t registry_generation, const std::string&,
                                  const terminal_provider::ProviderCommandServices& services) {
  return terminal_provider::provider_inspect_now(client, args, registry_generation, services);
}

// The review and the check of an audit acknowledgement differ only in
// their names.
asio::awaitable<Result<Json>> audit_acknowledgement_body(
    CommandContext&, DesktopApiClient&, std::string, policy::Scope scope,
    terminal_runbook::HistorySelection selection) {
  // Nothing is awaited: the work runs to its end on the thread that resumes the task, a worker of
  // the runtime and not the blocking pool. The client and the origin are unnamed because they play
  // no part in the answer, yet the row has read them by now.
  co_return terminal_runbook_ack_rpc::recover_audit_acknowledgement(scope, selection);
}

// The terminal commands reach the device identity and the remote
// connection store of the operating system's credential store.
const terminal::commands::Services& terminal_services() {
  // A function-local static is built on the first call, once even if threads race to it, and keeps
  // its address until exit. The table's entries hold references to this object, which is why it
  // must not be a temporary or be rebuilt.
  static const terminal::commands::Services services{terminal::binding::device_identity_loader(),
                                                     &platform::default_credential_store()};
  return services;
}

// Every recording command opens workspace keys through the process's one
// key store: its lock keeps each scope's crash-lock directory to one holder
// at a time.
terminal::capture_store::RecordingKeyStore& recording_key_store() {
  // The capture, recording and context services all reach this one object, and so does
  // end_recording_key_opens at exit. A second RecordingKeyStore elsewhere would have a lock of its
  // own, and the two would not exclude each other.
  static terminal::capture_store::RecordingKeyStore keys(platform::default_credential_store());
  return keys;
}

const terminal::capture_command::Services& capture_services() {
  // Building this static calls recording_key_store, so the key store is complete first. Statics
  // are destroyed in the reverse order of completion, so the key store also outlives the pointer
  // kept here.
  static const terminal::capture_command::Services services{
      terminal::binding::device_identity_loader(), &recording_key_store(),
      terminal_distribution::app_data_directory};
  return services;
}

// The context arms open workspace keys through the same one key store.
const terminal::context_ipc::ContextCommandServices& context_services() {
  // The services are filled in by a function called on the spot, which lets the fields be set by
  // name while the static itself stays const. The members not set keep their defaults.
  static const terminal::context_ipc::ContextCommandServices services = [] {
    terminal::context_ipc::ContextCommandServices program;
    program.keys = &recording_key_store();
    program.data_directory = terminal_distribution::app_data_directory;
    return program;
  }();
  return services;
}

const terminal::recording_commands::Services& recording_services() {
  // Built around the capture services, so the recording commands open keys through the same store
  // as a running capture.
  static const terminal::recording_commands::Services services{{capture_services()}};
  return services;
}

// A row whose calls take effect in the order they came (a terminal's
// controls: its keys, its resizes).
CommandEntry in_arrival_order(CommandEntry entry) {
  // The flag has no effect on the entry itself: dispatch_with reads it and takes the call's place
  // before it starts the task. Taking and returning the entry by value lets a row be wrapped where
  // it stands in the list below.
  entry.keeps_arrival_order = true;
  return entry;
}

// The 55 rows, in the order of the command list.
CommandTable rows(const CommandServices& services) {
  namespace commands = terminal::commands;
  namespace capture = terminal::capture_command;
  namespace recordings = terminal::recording_commands;
  namespace runbook = terminal_runbook;
  // The terminal, capture and recording services are dereferenced without a check, so whoever
  // builds a table must supply all three. The entries keep references to the objects behind them,
  // which must live as long as the table.
  const commands::Services& session = *services.terminal;
  // Kept as a pointer and handed on as it is; this function does not look behind it.
  platform::CredentialStore* remote_store = services.remote_profiles;
  const capture::Services& capturing = *services.capture;
  const recordings::Services& reading = *services.recording;
  // Absent services are replaced here, once for the whole table, so the bodies that use the
  // launcher, the context and the history store need no null check of their own.
  const client_connections::ClientLauncher* launcher =
      services.client_launcher ? services.client_launcher
                               : &client_connections::platform_client_launcher();
  // May stay null: service_connection_task then makes the program's services itself at each call.
  const service_connections::ServiceConnectionServices* connection_services =
      services.service_connections;
  const terminal::context_ipc::ContextCommandServices* context =
      services.context ? services.context : &context_services();
  // May stay null as well. The two bodies that need the owners, the organization sign-in and the
  // terminal context, check for it on each call.
  const AppOwners* owners = services.owners;
  const terminal_runbook_broker::RunbookHistoryStore* history_store =
      services.runbook_history ? services.runbook_history
                               : &terminal_runbook_broker::system_runbook_history_store();
  // Each body takes its row's parameters by position, and runs checks the types at compile time
  // but not the meaning. Two neighbouring texts, such as a device and a session, can be swapped
  // without an error, so compare the order with the row's. The entries are copied out of this
  // braced list into the vector, so whatever a body captures must be copyable.
  return {
      command_rows::cancel_procedure_export.runs(
          [](CommandContext& call, std::string export_id) -> asio::awaitable<Result<Json>> {
            // dispatch_with runs this body on the event-loop thread, so it must finish without
            // waiting; a wait here would hold up the other calls that arrive on that thread.
            // Success has nothing to report and is answered with null.
            CO_TRY(procedure_export::cancel_procedure_export(call.window, export_id));
            co_return Json(nullptr);
          }),
      command_rows::save_plan_export.runs(plan_export::save_plan_export),
      command_rows::save_procedure_export.runs([](CommandContext& call, std::string file_name,
                                                  std::vector<std::uint8_t> bytes,
                                                  std::string export_id) {
        return procedure_export::save_procedure_export(call, std::move(file_name), std::move(bytes),
                                                       std::move(export_id));
      }),
      command_rows::terminal_audit_verify.runs(
          [](CommandContext&, DesktopApiClient&, terminal_audit::AuditHost&, std::string,
             policy::Scope, terminal_audit::Stream, std::optional<std::string> imported_export,
             std::optional<bool> archive_mode,
             std::optional<std::string> request_id) -> asio::awaitable<Result<Json>> {
            // The unnamed parameters are not used by the body but are still read before it. A
            // malformed scope or stream therefore ends the call with an argument error, and this
            // line is not reached.
            co_return terminal_audit::verify_native_audit(
                {std::move(imported_export), archive_mode, std::move(request_id)});
          }),
      command_rows::terminal_audit_cancel.runs(
          [](CommandContext&, terminal_audit::AuditHost& host,
             std::string request_id) -> asio::awaitable<Result<Json>> {
            CO_TRY(terminal_audit::cancel_archive_request(host, request_id));
            co_return Json(nullptr);
          }),
      command_rows::terminal_audit_recover.runs(
          [](CommandContext&, DesktopApiClient&, terminal_audit::AuditHost&, std::string,
             policy::Scope, terminal_audit::Stream,
             std::optional<std::string> review_token) -> asio::awaitable<Result<Json>> {
            // Only the review token reaches the recovery; without one, the call goes on with
            // nothing in its place. The origin, scope and stream serve just as checked arguments.
            co_return terminal_audit::recover_protected_witnesses(review_token);
          }),
      command_rows::terminal_start.runs(
          [&session](CommandContext& call, DesktopApiClient&, SessionReference reference,
                     terminal::Dimensions size, std::optional<std::string> remote_id) {
            // The capture refers to the Services object itself, not to the local name in rows, so
            // it stays valid after rows returns. This lambda is a plain function that returns the
            // awaitable, and the capturing bodies below follow the same form.
            return commands::terminal_start(
                call, {std::move(reference), size, std::move(remote_id)}, session);
          }),
      command_rows::terminal_attach.runs([&session](CommandContext& call, DesktopApiClient&,
                                                    SessionReference reference, bool read_only,
                                                    std::shared_ptr<shell::Channel> output) {
        // The channel is shared, and this moves the body's share into the request, so the
        // attachment can go on holding it after the call's own arguments are gone.
        return commands::terminal_attach(call, {std::move(reference), read_only, std::move(output)},
                                         session);
      }),
      command_rows::terminal_host.runs([](CommandContext& call, DesktopApiClient&,
                                          std::string origin, policy::Scope scope,
                                          std::optional<std::uint64_t> limit) {
        return commands::terminal_host(call, {std::move(origin), std::move(scope), limit});
      }),
      in_arrival_order(command_rows::terminal_control.runs(
          [](CommandContext& call, DesktopApiClient&, SessionReference reference,
             std::string attachment_id, terminal::Control control) {
            // This body answers the calls that terminal_control_direct does not take, and those
            // the window checks before it turn away. Both ways must treat a control alike, since
            // the view cannot tell which of them answered. The key function says which calls the
            // direct form takes and in what order.
            return commands::terminal_control(
                call, {std::move(reference), std::move(attachment_id), std::move(control)});
          },
          &commands::terminal_control_direct, &commands::terminal_control_direct_key)),
      command_rows::terminal_remote_profiles.runs(
          [remote_store](CommandContext& call, DesktopApiClient&, std::string origin,
                         policy::Scope scope, std::string operation,
                         std::optional<terminal::remote::Profile> profile,
                         std::optional<std::string> id) {
            // The store is captured as a pointer by value, so the entry depends on the store
            // itself and not on the CommandServices object it was read from.
            return terminal::remote::manage_remote_profiles(
                call,
                {std::move(origin), std::move(scope), std::move(operation), std::move(profile),
                 std::move(id)},
                remote_store);
          }),
      command_rows::terminal_capture.runs(
          [&capturing](CommandContext& call, DesktopApiClient&, SessionReference reference,
                       std::string attachment_id, terminal::CaptureAction action) {
            // The capture commands share one Services object, and through it the one key store,
            // with the recording commands below.
            return capture::terminal_capture(
                call, {std::move(reference), std::move(attachment_id), std::move(action)},
                capturing);
          }),
      command_rows::terminal_recordings.runs(
          [&capturing](CommandContext& call, DesktopApiClient&, SessionReference reference) {
            return capture::terminal_recordings(call, std::move(reference), capturing);
          }),
      command_rows::terminal_recording_events.runs(
          [&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                     std::string id, std::uint64_t after, std::uint64_t limit) {
            // The two numbers after the identifier have the same type: first the position to read
            // after, then the limit. Exchanging them would still compile.
            return recordings::terminal_recording_events(call, std::move(reference), std::move(id),
                                                         after, limit, reading);
          }),
      command_rows::terminal_recording_snapshot.runs(
          [&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                     std::string id, std::uint64_t index) {
            return recordings::terminal_recording_snapshot(call, std::move(reference),
                                                           std::move(id), index, reading);
          }),
      command_rows::terminal_recording_search.runs(
          [&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                     std::string id, std::string query) {
            return recordings::terminal_recording_search(call, std::move(reference), std::move(id),
                                                         std::move(query), reading);
          }),
      command_rows::terminal_recording_export.runs(
          [&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                     std::string id, SecretString passphrase) {
            // The passphrase arrived in a buffer that wipes itself and is moved on in that form.
            // Turning it into a plain string here would leave a copy in memory that nothing wipes.
            return recordings::terminal_recording_export(call, std::move(reference), std::move(id),
                                                         std::move(passphrase), reading);
          }),
      command_rows::terminal_recording_storage.runs(
          [&reading](CommandContext& call, DesktopApiClient&, SessionReference reference,
                     terminal::StorageAction action) {
            return recordings::terminal_recording_storage(call, std::move(reference),
                                                          std::move(action), reading);
          }),
      command_rows::desktop_api_request.runs(desktop_api_request_body),
      command_rows::desktop_organization_sign_in.runs(
          [owners](CommandContext& call, DesktopApiClient& client, desktop_oidc::Action action) {
            // Goes through a lambda because the body needs the owners, which are not a parameter
            // of the row. The Google sign-in below needs nothing of the kind and is passed
            // directly.
            return org_sign_in_body(call, client, owners, std::move(action));
          }),
      command_rows::desktop_google_sign_in.runs(
          sign_in_body<desktop_google::Action, desktop_google::google_sign_in>),
      command_rows::terminal_enroll_device.runs(
          [](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope) {
            return terminal_identity::terminal_enroll_device_body(call, std::move(origin),
                                                                  std::move(scope));
          }),
      command_rows::terminal_register_session.runs([](CommandContext& call, DesktopApiClient&,
                                                      std::string origin, policy::Scope scope,
                                                      std::string device) {
        return terminal_identity::terminal_register_session_body(
            call, std::move(origin), std::move(scope), std::move(device));
      }),
      command_rows::terminal_policy_sync.runs(
          [](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope) {
            return terminal_distribution::terminal_policy_sync_body(call, std::move(origin),
                                                                    std::move(scope));
          }),
      command_rows::terminal_proposal_prepare.runs([](CommandContext& call, DesktopApiClient&,
                                                      std::string origin, policy::Scope scope,
                                                      std::string device_id, std::string session_id,
                                                      terminal_proposal::Selection selection) {
        return terminal_proposal::terminal_proposal_prepare_body(
            call, {std::move(origin), std::move(scope), std::move(device_id), std::move(session_id),
                   std::move(selection)});
      }),
      command_rows::terminal_command_execute.runs([](CommandContext& call, DesktopApiClient&,
                                                     terminal_command_broker::Broker& broker,
                                                     std::string origin, policy::Scope scope,
                                                     terminal_command_broker::Selection selection) {
        // The broker is the application's managed one, passed by reference, so the execute and
        // cancel commands work on the same object. What one call records there, the other can
        // find.
        return terminal_command_broker::terminal_command_execute_body(
            call, broker, {std::move(origin), std::move(scope), std::move(selection)});
      }),
      command_rows::terminal_command_cancel.runs([](CommandContext& call, DesktopApiClient& client,
                                                    terminal_command_broker::Broker& broker,
                                                    std::string origin, policy::Scope scope,
                                                    std::string operation_id) {
        return terminal_command_broker::terminal_command_cancel_body(
            call, client, broker, std::move(origin), std::move(scope), std::move(operation_id));
      }),
      command_rows::terminal_command_history.runs([](CommandContext& call, DesktopApiClient& client,
                                                     std::string origin, policy::Scope scope) {
        return terminal_command_broker::terminal_command_history_body(
            call, client, std::move(origin), std::move(scope));
      }),
      command_rows::terminal_command_sync_audit.runs(
          [](CommandContext&, DesktopApiClient&, std::string, policy::Scope, std::string device_id,
             std::optional<std::string> after_grant_id) -> asio::awaitable<Result<Json>> {
            // The origin and the scope are read for their errors alone. The device and the
            // optional grant to continue after are all that the synchronization is given, and it
            // runs on the worker without an await.
            co_return terminal_command_audit::sync_command_audit(device_id, after_grant_id);
          }),
      command_rows::terminal_batch_prepare.runs(
          [](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope,
             std::string device_id, terminal_batch::Selection selection) {
            return terminal_batch_broker::terminal_batch_prepare_body(
                call,
                {std::move(origin), std::move(scope), std::move(device_id), std::move(selection)});
          }),
      command_rows::terminal_batch_execute.runs(
          [](CommandContext& call, DesktopApiClient& client, terminal_batch_broker::Broker& broker,
             terminal_command_broker::Broker& commands, std::string origin, policy::Scope scope,
             terminal_batch_broker::Selection selection) {
            // A row that reads the window has already refused a view without one in read_and_run,
            // so the empty label can arise only for a row that does not read it. The parameter
            // named commands hides the namespace alias of the same name inside this lambda.
            return terminal_batch_broker::terminal_batch_execute_body(
                call, client, broker, commands,
                {call.window ? call.window->label : "", std::move(origin), std::move(scope),
                 std::move(selection)});
          }),
      command_rows::terminal_batch_status.runs(
          [](CommandContext& call, DesktopApiClient& client, terminal_batch_broker::Broker& broker,
             std::string origin, policy::Scope scope, terminal_batch_broker::Selection selection) {
            return terminal_batch_broker::terminal_batch_status_body(
                call, client, broker,
                {call.window ? call.window->label : "", std::move(origin), std::move(scope),
                 std::move(selection)});
          }),
      command_rows::terminal_batch_control.runs(
          [](CommandContext& call, DesktopApiClient& client, terminal_batch_broker::Broker& broker,
             std::string origin, policy::Scope scope, terminal_batch_broker::Selection selection,
             terminal_batch_broker::Control control) {
            // The control is a separate argument after the request, which has the same four
            // fields, in the same order, as the one in the status row.
            return terminal_batch_broker::terminal_batch_control_body(
                call, client, broker,
                {call.window ? call.window->label : "", std::move(origin), std::move(scope),
                 std::move(selection)},
                control);
          }),
      command_rows::terminal_runbook_prepare.runs(
          [](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope,
             std::string device_id, std::string session_id, runbook::Selection selection) {
            // The last field is the compensation. An ordinary preparation passes nothing there,
            // while the row below fills the same place with the selection it has read.
            return runbook::terminal_runbook_prepare_body(
                call, {std::move(origin), std::move(scope), std::move(device_id),
                       std::move(session_id), std::move(selection), std::nullopt});
          }),
      command_rows::terminal_runbook_compensation_prepare.runs(
          [](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope,
             std::string device_id, std::string session_id, runbook::Selection selection,
             runbook::CompensationSelection compensation) {
            return runbook::terminal_runbook_compensation_prepare_body(
                call, {std::move(origin), std::move(scope), std::move(device_id),
                       std::move(session_id), std::move(selection), std::move(compensation)});
          }),
      command_rows::terminal_runbook_grant_prepare.runs(
          [](CommandContext& call, DesktopApiClient&, std::string origin, policy::Scope scope,
             std::string device_id, runbook::GrantSelection selection) {
            return terminal_runbook_authorization::terminal_runbook_grant_prepare_body(
                call, std::move(origin), std::move(scope), std::move(device_id),
                std::move(selection));
          }),
      command_rows::terminal_runbook_execute.runs([](CommandContext& call, DesktopApiClient&,
                                                     terminal_command_broker::Broker& broker,
                                                     std::string origin, policy::Scope scope,
                                                     terminal_runbook_broker::Selection selection) {
        return terminal_runbook_broker::terminal_runbook_execute_body(
            call, broker, {std::move(origin), std::move(scope), std::move(selection)});
      }),
      command_rows::terminal_runbook_cancel.runs([](CommandContext& call, DesktopApiClient& client,
                                                    terminal_command_broker::Broker& broker,
                                                    std::string origin, policy::Scope scope,
                                                    std::string operation_id) {
        return terminal_runbook_broker::terminal_runbook_cancel_body(
            call, client, broker, std::move(origin), std::move(scope), std::move(operation_id));
      }),
      command_rows::terminal_runbook_history.runs(
          [history_store](CommandContext& call, DesktopApiClient& client, std::string origin,
                          policy::Scope scope, runbook::HistorySelection selection) {
            // The client and the identifier belong to the call and the store to the table, so the
            // three are put together here. The identifier is read from the application handle
            // before the request takes over the arguments.
            terminal_runbook_broker::RunbookHistoryServices history{
                .client = &client,
                .application_identifier = call.app.context().identifier,
                .store = history_store};
            terminal_runbook_broker::HistoryRequest request{std::move(origin), std::move(scope),
                                                            std::move(selection)};
            return terminal_runbook_broker::read_runbook_local_history(call, std::move(history),
                                                                       std::move(request));
          }),
      command_rows::terminal_runbook_sync_audit.runs(
          [](CommandContext&, DesktopApiClient&, terminal_command_broker::Broker&, std::string,
             policy::Scope scope,
             runbook::HistorySelection selection) -> asio::awaitable<Result<Json>> {
            // The command broker is among the row's parameters but is not used: the
            // synchronization works from the scope and the selection alone.
            co_return terminal_runbook_audit::sync_runbook_audit(scope, selection);
          }),
      command_rows::terminal_runbook_process_reconcile_review.runs(
          [](CommandContext&, DesktopApiClient&, std::string, policy::Scope scope,
             runbook::HistorySelection selection) -> asio::awaitable<Result<Json>> {
            // The review and commit rows form a pair whose selections differ in type, so a
            // review's selection cannot be passed to the commit by mistake.
            co_return terminal_runbook_reconciliation::recover_interrupted_result_metadata(
                scope, selection);
          }),
      command_rows::terminal_runbook_process_reconcile_commit.runs(
          [](CommandContext&, DesktopApiClient&, std::string, policy::Scope scope,
             runbook::CommitSelection selection) -> asio::awaitable<Result<Json>> {
            co_return terminal_runbook_reconciliation::recover_interrupted_result_metadata_commit(
                scope, selection);
          }),
      command_rows::terminal_runbook_audit_reconcile_review.runs(audit_acknowledgement_body),
      command_rows::terminal_runbook_audit_reconcile_commit.runs(
          [](CommandContext&, DesktopApiClient&, std::string, policy::Scope scope,
             runbook::AckCommitSelection selection) -> asio::awaitable<Result<Json>> {
            // Has a body of its own, unlike the review and the check, because it takes an
            // AckCommitSelection where audit_acknowledgement_body takes a HistorySelection.
            co_return terminal_runbook_ack_rpc::recover_audit_acknowledgement_commit(scope,
                                                                                     selection);
          }),
      command_rows::terminal_runbook_audit_reconcile_check.runs(audit_acknowledgement_body),
      command_rows::terminal_context.runs(
          [context, owners](CommandContext& call, DesktopApiClient& client,
                            SessionReference reference, terminal::ipc::ContextAction action) {
            // The context pointer was given a default at the top of rows and is not null; the
            // owners can be, and terminal_context_body checks them.
            return terminal_context_body(call, client, owners, context, std::move(reference),
                                         std::move(action));
          }),
      command_rows::terminal_provider_status.runs([](CommandContext& call, DesktopApiClient& client,
                                                     std::string origin, policy::Scope scope,
                                                     std::string provider_id, std::string model_id,
                                                     std::string capability) {
        // This lambda is not a coroutine, so the braced arguments are not part of a co_await
        // expression and need no name, unlike those in the two rows that follow.
        return provider_task(call, client,
                             {std::move(origin), std::move(scope), std::move(provider_id),
                              std::move(model_id), std::move(capability)},
                             0, {}, &provider_status_now);
      }),
      command_rows::terminal_provider_credential.runs(
          [](CommandContext& call, DesktopApiClient& client, std::string origin,
             policy::Scope scope, std::string provider_id, std::string model_id,
             std::string capability, std::optional<Json> generation,
             std::string operation) -> asio::awaitable<Result<Json>> {
            // The generation is checked before any work is handed to the pool, so a bad value is
            // answered with the argument error alone. CO_TRY is also what makes this lambda a
            // coroutine, and so why it awaits provider_task and does not simply return it.
            const std::uint64_t registry_generation =
                CO_TRY(registry_generation_arg(call.command, generation));
            // Named before the co_await: g++ 12 frees a braced temporary in a
            // co_await call's arguments twice (see platform/shell/runtime.h).
            terminal_provider::ProviderCommandArgs args{std::move(origin), std::move(scope),
                                                        std::move(provider_id), std::move(model_id),
                                                        std::move(capability)};
            // The reference to call stays valid throughout: the context lives in read_and_run,
            // which is waiting for this lambda, which in turn waits for the task.
            co_return co_await provider_task(call, client, std::move(args), registry_generation,
                                             std::move(operation), &provider_credential_now);
          }),
      command_rows::terminal_provider_inspect.runs(
          [](CommandContext& call, DesktopApiClient& client, std::string origin,
             policy::Scope scope, std::string provider_id, std::string model_id,
             std::string capability,
             std::optional<Json> generation) -> asio::awaitable<Result<Json>> {
            const std::uint64_t registry_generation =
                CO_TRY(registry_generation_arg(call.command, generation));
            // Named before the co_await, as in the credential row.
            terminal_provider::ProviderCommandArgs args{std::move(origin), std::move(scope),
                                                        std::move(provider_id), std::move(model_id),
                                                        std::move(capability)};
            // Given a name for the same reason as the arguments above.
            std::string no_operation;
            co_return co_await provider_task(call, client, std::move(args), registry_generation,
                                             std::move(no_operation), &provider_inspect_now);
          }),
      command_rows::desktop_service_connection.runs(
          [connection_services](CommandContext& call, DesktopApiClient& client, std::string origin,
                                service_connections::Configuration configuration,
                                std::string operation,
                                std::optional<service_connections::Mutation> payload) {
            // The services pointer may be null here, and service_connection_task then falls back
            // on the program's own. The payload is optional and is passed on as nothing when the
            // front end sent none.
            return service_connection_task(call, client,
                                           {std::move(origin), std::move(configuration),
                                            std::move(operation), std::move(payload)},
                                           connection_services);
          }),
      command_rows::desktop_client_status.runs([](CommandContext& call, DesktopApiClient&,
                                                  std::string origin, desktop_api::Client client,
                                                  std::optional<std::string> profile) {
        return client_connections::desktop_client_status(
            call, {std::move(origin), client, std::move(profile)});
      }),
      command_rows::desktop_client_open.runs(
          [launcher](CommandContext& call, DesktopApiClient&, std::string origin,
                     desktop_api::Client client, std::string action,
                     std::optional<std::string> profile) {
            // The dereference needs no check, because rows put the platform's launcher in place of
            // a missing one.
            return client_connections::desktop_client_open(
                call, {std::move(origin), client, std::move(action), std::move(profile)},
                *launcher);
          }),
      command_rows::desktop_secure_network.runs(
          [](CommandContext& call, DesktopApiClient& client, std::string origin) {
            // The function pointer is all that separates this row from the next: a status question
            // here, the opening of the client there.
            return secure_network_task(call, client, std::move(origin),
                                       &secure_network::secure_network_status_now);
          }),
      command_rows::desktop_secure_network_open.runs(
          [](CommandContext& call, DesktopApiClient& client, std::string origin) {
            return secure_network_task(call, client, std::move(origin),
                                       &secure_network::secure_network_open_now);
          }),
      command_rows::save_project_source.runs(source_download::save_project_source),
  };
}

// Settles a call with the one value or the one error it ended in. The result is taken by value and
// emptied, so a caller must not use it afterwards, and should call this once for each call.
void answer(const shell::Responder& responder, Result<Json> result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    // An error reaches the view as a bare JSON string holding the sentence, not as an object, so
    // the wording of the messages is part of what the front end sees.
    responder.reject(Json(std::move(result.error().message)));
  }
}

// The application handle and the call are taken by value because the task outlives dispatch_with;
// the entry then reads them by reference from this frame. The entry itself stays in the table,
// which must not be changed or destroyed while a task runs.
asio::awaitable<void> run_command_task(const CommandEntry* entry, shell::AppHandle app,
                                       shell::Invoke invoke) {
  // Stands in until the body has answered: both the normal way and the catch replace it before it
  // is used.
  Result<Json> result = fail(std::string());
  try {
    // The try covers the making of the awaitable as well as the wait for it, so a body that is a
    // plain function and throws before it returns is caught too.
    result = co_await entry->run(app, invoke);
  } catch (const std::exception&) {
    // A body that throws is a program fault; the view still gets an answer.
    result = fail("command " + std::string(entry->name) + " failed");
  }
  // Kept outside the try, so that a failure while answering cannot lead to a second answer for the
  // same call.
  answer(invoke.responder, std::move(result));
}

}  // namespace

const CommandServices& program_command_services() {
  // The second member is the same credential store the terminal services use, so the remote
  // profiles and the terminal commands work on one store. Members left out here keep their
  // defaults, and rows or the bodies deal with those that are null.
  static const CommandServices services{&terminal_services(), terminal_services().credentials,
                                        &capture_services(), &recording_services()};
  return services;
}

// Makes a new table at each call, bound to the services given. A caller with services of its own
// must keep the objects they point to alive for as long as the table is used.
CommandTable build_command_table(const CommandServices& services) {
  return rows(services);
}

const CommandTable& command_table() {
  // Built on first use and not changed afterwards. Tasks and lookups keep pointers to its entries,
  // and they hold because the vector is never grown or moved.
  static const CommandTable table = build_command_table(program_command_services());
  return table;
}

const CommandEntry* find_command(const CommandTable& table, std::string_view name) {
  // Names outside the table's lengths are declined without any comparison.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  // A plain scan from the front, so if two rows had the same name the first would answer.
  // Comparing the lengths first passes over most entries without reading their characters.
  for (const CommandEntry& entry : table) {
    // The pointer leads into the caller's table and is good only as long as that table is alive
    // and unchanged.
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

// Reads a single argument as its command would and gives it back as JSON, without running the body
// or checking the window. Handles and secrets come back as null, so a null here does not mean that
// the argument was absent.
Result<Json> read_parameter(const CommandEntry& entry, std::string_view key,
                            const shell::AppHandle& app, const shell::InvokePayload& payload) {
  for (const ParamInfo& param : entry.params) {
    // The parameters of the shell and the managed ones have an empty key, and the application and
    // window entries have no read_written function at all. Skipping empty keys keeps a request for
    // an empty name from calling through that null pointer.
    if (!param.key.empty() && param.key == key) {
      return param.read_written(ArgSource{entry.name, param.key, payload, app});
    }
  }
  return fail("command " + std::string(entry.name) + " reads no argument " + std::string(key));
}

// Returns false only for a name the table does not hold, and leaves the call untouched then, so
// the caller still has its responder to answer with. True means that the call has been answered or
// that a task has taken it over.
bool dispatch_with(const CommandTable& table, const shell::AppHandle& app, shell::Invoke& call) {
  const CommandEntry* entry = find_command(table, call.command);
  if (entry == nullptr) return false;
  if (entry->name == "cancel_procedure_export") {
    // Answered on the event-loop thread: the cancellation must not queue
    // behind the save it cancels.
    Result<Json> result = fail(std::string());
    // A context of its own drives the body to its end on this thread. The run below returns once
    // the coroutine has finished, so the references captured by the lambda stay valid and the
    // result is set before it is answered.
    asio::io_context inline_context;
    asio::co_spawn(
        inline_context, [&]() -> asio::awaitable<void> { result = co_await entry->run(app, call); },
        asio::detached);
    inline_context.run();
    // The call was lent to the entry and not moved, so its responder is still usable here.
    answer(call.responder, std::move(result));
    return true;
  }
  // The dispatch otherwise adds no order between calls: each runs as a task
  // of its own, and two calls sent together may end in either order. A
  // terminal's controls are the one exception, ordered at arrival: they are
  // a stream into one shell (keys written as "a" then "b" must reach it as
  // "ab", a close must not pass the keys written before it), and a client
  // that had to wait for each answer before its next key would type at the
  // speed of a round trip. They take effect in the order they came, which
  // is the order they reach this thread: the place is taken here, and the
  // task reads the arguments (the session among them) later and elsewhere.
  if (entry->keeps_arrival_order) call.place = app.runtime().session_turns().take_place();
  // The place must be set before this line, since the call is moved into the task here;
  // read_and_run later copies it into the context for the body. Nobody waits for the detached
  // task, which is why run_command_task catches the body's exceptions and answers by itself.
  asio::co_spawn(app.runtime().workers(), run_command_task(entry, app, std::move(call)),
                 asio::detached);
  return true;
}

// Tries to answer a call where it is read, with the text of the answer put in value. Nothing is
// sent to the view from here: the caller acts on the returned DirectAnswer, and for kNotTaken it
// must pass the call on to the general way.
shell::DirectAnswer dispatch_direct_with(const CommandTable& table, const shell::AppHandle& app,
                                         const shell::DirectCall& call, std::string& value) {
  const CommandEntry* entry = find_command(table, call.command);
  // An unknown name and a row without a direct form get the same reply. The unknown name is then
  // refused by dispatch_with, so the two cases need not be told apart here.
  if (entry == nullptr || !entry->direct) return shell::DirectAnswer::kNotTaken;
  try {
    // The entry's own function makes the window checks first and returns kNotTaken when they fail,
    // so the refusal sentence is produced in one place, the general way.
    return entry->direct(app, call, value);
  } catch (const std::exception&) {
    // Nothing is answered: the general way runs the call and answers it,
    // a body that throws there included.
    value.clear();
    // The value was cleared just before, so text half written by a direct form that threw cannot
    // be mistaken for an answer.
    return shell::DirectAnswer::kNotTaken;
  }
}

// Uses the program's own table, so the first call through here also builds it, together with the
// services it rests on, if nothing has done so yet.
bool dispatch_command(const shell::AppHandle& app, shell::Invoke& call) {
  return dispatch_with(command_table(), app, call);
}

// Reaches the same static key store as the commands, and creates it if no command has used it yet.
// The bound is handed to the store, and the store's own result is returned unchanged.
bool end_recording_key_opens(std::chrono::milliseconds bound) {
  return recording_key_store().close_for_exit(bound);
}

}  // namespace tessaline::lib

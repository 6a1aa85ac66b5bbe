#include "src/terminal/session/capture_command.h"

#include <system_error>
#include <utility>

#include "common/uuid.h"
#include "src/blocking_task.h"
#include "src/desktop_api.h"
#include "src/terminal/recording/capture_query.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal/session/ipc.h"
#include "src/terminal_identity/app_identity.h"

namespace tessaline::terminal::capture_command {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppData = "Recording app data unavailable.";
constexpr std::string_view kAccountChanged = "Terminal account session changed.";

capture_store::RecordingKeyScope key_scope(const session::Binding& binding) {
  return {binding.origin, binding.owner_id, binding.tenant_id, binding.workspace_id};
}

Result<fs::path> resolve_data_directory(const Services& services, std::string_view identifier) {
  if (!services.data_directory) return fail(std::string(kAppData));
  auto directory = services.data_directory(identifier);
  if (!directory) return fail(std::string(kAppData));
  return std::move(*directory);
}

// {"recording": the session's state text after an operation}.
Result<Json> recording_state_answer(session::LocalSession& session) {
  const session::Diagnostics diagnostics = TRY(session::snapshot_session_state(session));
  Json answer = Json::object();
  answer["recording"] = diagnostics.recording;
  return answer;
}

template <class Operation>
Result<Json> run_session_operation(session::LocalSession& session, std::string_view attachment_id,
                                   Operation operation) {
  TRY(operation(session, attachment_id));
  return recording_state_answer(session);
}

}  // namespace

Result<Json> capture_start_task(const fs::path& data_directory, const session::Binding& binding,
                                std::string_view application_identifier,
                                session::LocalSession& session, std::string_view attachment_id,
                                capture_store::RecordingKeyStore& keys,
                                const platform::file_io::FileIo& files) {
  const fs::path keys_directory = data_directory / capture_store::kKeysDirName;
  const capture_store::RecordingKeyScope scope = key_scope(binding);
  const std::string digest = TRY(capture_store::digest_recording_key_scope(scope));
  SecretBytes scope_key = TRY(keys.open(application_identifier, scope, keys_directory, true));
  const fs::path directory = data_directory / capture_store::kRecordingsDirName / digest;
  TRY(capture_store::open_terminal_data_dir(directory, files));
  std::string recording_id = TRY(uuid::random_v4(system_random()));
  fs::path path = directory / (recording_id + ".vrec");
  TRY(session::start_recording(session, attachment_id, std::move(path), std::move(scope_key),
                               kRecordingQuota, recording_id, files));
  Json answer = Json::object();
  answer["recording"] = "armed";
  answer["recording_id"] = std::move(recording_id);
  return answer;
}

Result<Json> recordings_list_task(const session::Binding& binding, const fs::path& data_directory,
                                  bool offline, std::string_view application_identifier,
                                  const std::function<std::uint64_t()>& account_generation,
                                  capture_store::RecordingKeyStore& keys) {
  const capture_store::RecordingKeyScope scope = key_scope(binding);
  const std::string digest = TRY(capture_store::digest_recording_key_scope(scope));
  const fs::path directory = data_directory / capture_store::kRecordingsDirName / digest;
  const auto answer = [&](Json entries) -> Result<Json> {
    // A listing made under an account that has since changed is never
    // returned.
    if (account_generation() != binding.account_generation)
      return fail(std::string(kAccountChanged));
    Json reply = Json::object();
    reply["recordings"] = std::move(entries);
    reply["local_offline"] = offline;
    return reply;
  };
  std::error_code error;
  const fs::file_status status = fs::symlink_status(directory, error);
  if (status.type() == fs::file_type::not_found) return answer(Json::array());
  if (error) return fail("Recording directory unavailable.");
  // A listing never creates a key.
  const SecretBytes scope_key = TRY(keys.open(application_identifier, scope,
                                              data_directory / capture_store::kKeysDirName, false));
  Json entries = TRY(capture_query::list_recording_catalog(directory, scope_key, scope));
  return answer(std::move(entries));
}

namespace {

Result<binding::CheckedBinding> check_capture_binding(const shell::AppHandle& app,
                                                      const CaptureArgs& args,
                                                      const Services& services) {
  auto& client = app.state<desktop_api::DesktopApiClient>();
  return binding::check_session_device_binding(client, app.context().identifier,
                                               services.load_identity, args.reference, true);
}

Result<Json> capture_with_binding(const shell::AppHandle& app, const CaptureArgs& args,
                                  const Services& services,
                                  const binding::CheckedBinding& checked) {
  const std::string& identifier = app.context().identifier;
  if (!checked.requester_access) return fail("Workspace is read-only for local recording.");
  auto& host = app.state<session::Host>();
  const session::SessionHandle found =
      TRY(session::lookup_owned_session(host, checked.binding, checked.binding.account_generation));
  TRY(ipc::require_writable_session(*found, args.attachment_id));
  if (const auto* start = std::get_if<CaptureStart>(&args.action)) {
    if (!start->consent) return fail("Explicit recording consent is required.");
    const fs::path data_directory = TRY(resolve_data_directory(services, identifier));
    if (services.keys == nullptr) return fail("Recording key unavailable.");
    return run_task("Recording worker failed.", [&] {
      return capture_start_task(data_directory, checked.binding, identifier, *found,
                                args.attachment_id, *services.keys, *services.files);
    });
  }
  return run_task("Recording worker failed.", [&]() -> Result<Json> {
    if (std::holds_alternative<CapturePause>(args.action))
      return run_session_operation(*found, args.attachment_id, session::pause_recording);
    if (std::holds_alternative<CaptureResume>(args.action))
      return run_session_operation(*found, args.attachment_id, session::resume_recording);
    return run_session_operation(*found, args.attachment_id, session::stop_recording);
  });
}

}  // namespace

Result<Json> terminal_capture_now(const shell::AppHandle& app, const CaptureArgs& args,
                                  const Services& services) {
  const binding::CheckedBinding checked = TRY(check_capture_binding(app, args, services));
  return capture_with_binding(app, args, services, checked);
}

Result<Json> terminal_recordings_now(const shell::AppHandle& app,
                                     const session::SessionReference& reference,
                                     const Services& services) {
  auto& client = app.state<desktop_api::DesktopApiClient>();
  const std::string& identifier = app.context().identifier;
  const binding::RecordingAuthority authority = TRY(
      binding::verify_recording_authority(client, identifier, services.load_identity, reference));
  const fs::path data_directory = TRY(resolve_data_directory(services, identifier));
  if (services.keys == nullptr) return fail("Recording key unavailable.");
  return run_task("Recording catalog worker failed.", [&] {
    return recordings_list_task(
        authority.binding, data_directory, authority.offline, identifier,
        [&client] { return client.account_generation(); }, *services.keys);
  });
}

asio::awaitable<Result<Json>> terminal_capture(command_call::CommandContext& call, CaptureArgs args,
                                               const Services& services) {
  // The binding check asks the hosted API and reads the device key: it
  // waits on the blocking pool, where neither a keyring that stopped
  // answering nor a slow peer holds a storage thread.
  auto check = [app = call.app, &args, &services] {
    return check_capture_binding(app, args, services);
  };
  const std::string failed = "command " + std::string(call.command) + " failed";
  Result<binding::CheckedBinding> checked_now =
      co_await on_blocking_pool_step(call.app.runtime(), failed, std::move(check));
  const binding::CheckedBinding checked = CO_TRY(std::move(checked_now));
  auto body = [app = call.app, args = std::move(args), &services, checked] {
    return capture_with_binding(app, args, services, checked);
  };
  // A recording's start, pause, resume and stop wait for the session's
  // recording, which its reader holds while its output waits for the
  // store, and a stop writes to the store itself: storage work.
  co_return co_await on_storage_pool(call.app.runtime(), call.command, std::move(body));
}

asio::awaitable<Result<Json>> terminal_recordings(command_call::CommandContext& call,
                                                  session::SessionReference reference,
                                                  const Services& services) {
  auto body = [app = call.app, reference = std::move(reference), &services] {
    return terminal_recordings_now(app, reference, services);
  };
  // The listing checks the recording authority with the hosted API and the
  // device key.
  co_return co_await on_blocking_pool(call.app.runtime(), call.command, std::move(body));
}

}  // namespace tessaline::terminal::capture_command

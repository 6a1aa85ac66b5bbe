#include "src/terminal/session/recording_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <variant>
#include <vector>

#include "common/uuid.h"
#include "platform/shell/args.h"
#include "platform/shell/chosen_location.h"
#include "platform/shell/runtime.h"
#include "src/blocking_task.h"
#include "src/desktop_api.h"
#include "src/terminal/recording/capture_export.h"
#include "src/terminal/recording/capture_file.h"
#include "src/terminal/recording/capture_query.h"
#include "src/terminal/recording/capture_records.h"
#include "src/terminal/recording/capture_search.h"
#include "src/terminal/recording/capture_storage.h"
#include "src/terminal/records/session_binding.h"

namespace tessaline::terminal::recording_commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccountChanged = "Terminal account session changed.";
constexpr std::size_t kMinPassphraseBytes = 12;
constexpr std::size_t kMaxPassphraseBytes = 1024;
constexpr std::uint64_t kMaxPageLimit = 100;

// ---- Worker steps ---------------------------------------------------------

Result<void> check_account(const TaskInputs& inputs) {
  if (!inputs.account || inputs.account->load() != inputs.binding.account_generation)
    return fail(kAccountChanged);
  return {};
}

// Where one binding's recordings and keys live.
struct Locations {
  capture_store::RecordingKeyScope scope;
  std::string digest;
  fs::path recordings;  // "terminal-recordings/<digest>"
  fs::path keys;        // "terminal-keys"
};

Result<Locations> locate(const TaskInputs& inputs) {
  const session::Binding& b = inputs.binding;
  Locations at{{b.origin, b.owner_id, b.tenant_id, b.workspace_id}, {}, {}, {}};
  at.digest = TRY(capture_store::digest_recording_key_scope(at.scope));
  at.recordings = inputs.data_directory / capture_store::kRecordingsDirName / at.digest;
  at.keys = inputs.data_directory / capture_store::kKeysDirName;
  return at;
}

Result<SecretBytes> open_key(const TaskInputs& inputs, const Locations& at, bool create) {
  // A worker without the program's key store is a wiring fault, never a
  // reason to make a second store whose crash lock would fight the first.
  if (inputs.keys == nullptr) return fail("Recording key unavailable.");
  return inputs.keys->open(inputs.identifier, at.scope, at.keys, create);
}

// The recording id is a UUID text (checked by the command), so it can name
// no other directory.
fs::path recording_file(const Locations& at, std::string_view recording_id) {
  return at.recordings /
         (std::string(recording_id) + std::string(capture_file::kRecordingExtension));
}

// The steps the three reading workers share around their one query.
template <class Query>
Result<Json> read_recording(const TaskInputs& inputs, std::string_view recording_id, Query query) {
  const Locations at = TRY(locate(inputs));
  const SecretBytes key = TRY(open_key(inputs, at, false));
  Json answer = TRY(query(recording_file(at, recording_id), std::span<const std::uint8_t>(key),
                          std::as_const(at.scope)));
  TRY(check_account(inputs));
  answer["local_offline"] = inputs.local_offline;
  return answer;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- Argument checks --------------------------------------------------------

Result<void> check_recording_id(std::string_view recording_id) {
  if (!uuid::is_uuid(recording_id)) return fail("Recording identity invalid.");
  return {};
}

// ---- Access -----------------------------------------------------------------

struct Access {
  session::Binding binding;
  bool local_offline = false;
};

// Online proof, falling back to the remembered local recording authority
// only when the hosted API could not be reached or read.
Result<Access> authorize_recording_access(const shell::AppHandle& app, const Services& services,
                                          const session::SessionReference& reference) {
  auto& client = app.state<desktop_api::DesktopApiClient>();
  binding::RecordingAuthority authority = TRY(binding::verify_recording_authority(
      client, app.context().identifier, services.load_identity, reference));
  return Access{std::move(authority.binding), authority.offline};
}

// Storage changes are proved online only, and only for requesters.
Result<Access> authorize_storage_change(const shell::AppHandle& app, const Services& services,
                                        const session::SessionReference& reference) {
  auto& client = app.state<desktop_api::DesktopApiClient>();
  binding::CheckedBinding checked = TRY(binding::check_session_device_binding(
      client, app.context().identifier, services.load_identity, reference, true));
  if (!checked.requester_access)
    return fail("Workspace is read-only for recording storage changes.");
  return Access{std::move(checked.binding), false};
}

Result<TaskInputs> task_inputs(const shell::AppHandle& app, const Services& services,
                               Access access) {
  auto& client = app.state<desktop_api::DesktopApiClient>();
  const std::string identifier = app.context().identifier;
  auto directory = services.data_directory ? services.data_directory(identifier)
                                           : Result<fs::path>(fail("no data directory"));
  if (!directory) return fail("Recording app data unavailable.");
  return TaskInputs{
      std::move(access.binding), std::move(*directory), identifier,    client.account_counter(),
      access.local_offline,      services.keys,         services.files};
}

// Runs the body on `pool`; a body that stops on a fault, or never runs,
// answers the command's worker sentence. The reading commands read files
// the store's lock does not guard and run on the blocking pool; the storage
// command waits for that lock and runs on the storage pool. Each checks its
// access first on the blocking pool (on_blocking_pool_step).
template <class F>
asio::awaitable<Result<Json>> run_on(shell::Executor pool, std::string_view worker_failed, F body) {
  auto joined = co_await shell::spawn_on(pool, std::move(body));
  if (!joined) co_return fail(std::string(worker_failed));
  co_return std::move(*joined);
}

// The skeleton of the four commands about one recording, whose arguments
// and window the dispatcher has checked: recording id, own check, access,
// data directory and worker, in that order. `own_check` runs after the
// identifier check, since its refusal may only come after it.
template <class Check, class Worker>
asio::awaitable<Result<Json>> reading_command(
    command_call::CommandContext& call, const Services& services, std::string_view worker_failed,
    session::SessionReference reference, std::string recording_id, Check own_check, Worker worker) {
  CO_TRY(check_recording_id(recording_id));
  auto own = CO_TRY(own_check());
  // The access check asks the hosted API and reads the device key: it
  // waits on the blocking pool, as the worker (files, the export's dialog)
  // does.
  auto authorize = [app = call.app, &services, &reference] {
    return authorize_recording_access(app, services, reference);
  };
  Result<Access> authorized =
      co_await on_blocking_pool_step(call.app.runtime(), worker_failed, std::move(authorize));
  Access access = CO_TRY(std::move(authorized));
  auto body = [app = call.app, &services, access = std::move(access),
               recording_id = std::move(recording_id), own = std::move(own),
               worker = std::move(worker)]() mutable -> Result<Json> {
    const TaskInputs inputs = TRY(task_inputs(app, services, std::move(access)));
    return worker(app, inputs, recording_id, own);
  };
  co_return co_await run_on(call.app.runtime().blocking(), worker_failed, std::move(body));
}

}  // namespace

// ---- Workers ------------------------------------------------------------------

Result<Json> recording_events_worker(const TaskInputs& inputs, std::string_view recording_id,
                                     std::uint64_t after_event_index, std::uint64_t limit) {
  return read_recording(inputs, recording_id, [&](const fs::path& path, auto key, auto& scope) {
    return capture_query::read_recording_events_page(path, recording_id, key, scope,
                                                     after_event_index, limit);
  });
}

Result<Json> recording_search_worker(const TaskInputs& inputs, std::string_view recording_id,
                                     std::string_view query) {
  return read_recording(inputs, recording_id, [&](const fs::path& path, auto key, auto& scope) {
    return capture_search::search_recording(path, recording_id, key, scope, bytes_of(query));
  });
}

Result<Json> recording_snapshot_worker(const TaskInputs& inputs, std::string_view recording_id,
                                       std::uint64_t event_index) {
  return read_recording(inputs, recording_id, [&](const fs::path& path, auto key, auto& scope) {
    return capture_query::read_recording_snapshot(path, recording_id, key, scope, event_index);
  });
}

Result<Json> recording_export_worker(const TaskInputs& inputs, shell::Dialogs& dialogs,
                                     const std::optional<std::string>& window,
                                     std::string_view recording_id,
                                     const SecretString& passphrase) {
  const Locations at = TRY(locate(inputs));
  const SecretBytes key = TRY(open_key(inputs, at, false));
  const fs::path path = recording_file(at, recording_id);
  const capture_records::WrapBinding binding =
      TRY(capture_query::check_recording_access(path, recording_id, at.scope));
  const std::vector<std::uint8_t> package =
      TRY(capture_export::export_portable_recording(path, key, binding, passphrase.view()));
  TRY(check_account(inputs));

  shell::SaveDialog dialog;
  dialog.title = "Save encrypted Varex recording";
  dialog.parent_window = window;
  dialog.default_name =
      std::string(recording_id) + "." + std::string(capture_export::kExportExtension);
  dialog.filter_name = "Encrypted Varex recording";
  dialog.extension = std::string(capture_export::kExportExtension);
  // The export never opens an existing file, so the dialog must not offer
  // to replace one: the user would agree and then be refused.
  dialog.confirm_overwrite = false;
  const std::optional<shell::ChosenLocation> chosen = dialogs.save_file(dialog);
  if (!chosen) {
    Json cancelled = Json::object();
    cancelled["status"] = "cancelled";
    return cancelled;
  }
  // The dialog may have stood open for a long time.
  TRY(check_account(inputs));
  const fs::path destination = TRY(export_destination(*chosen));
  TRY(capture_export::write_export_package(destination, package, *inputs.files));
  Json saved = Json::object();
  saved["status"] = "saved";
  saved["local_offline"] = inputs.local_offline;
  saved["file_bytes"] = package.size();
  return saved;
}

Result<Json> recording_storage_worker(const TaskInputs& inputs, const StorageAction& action,
                                      const Clock& clock) {
  TRY(check_account(inputs));
  const Locations at = TRY(locate(inputs));
  const bool read = std::holds_alternative<StorageRead>(action);
  if (read) {
    struct stat status {};
    if (::stat(at.recordings.c_str(), &status) != 0) {
      // Only a workspace that never recorded has nothing to show; an
      // unreadable directory must not pass for an empty one.
      if (errno == ENOENT) return default_storage_view(inputs.local_offline);
      return fail("Recording storage unavailable.");
    }
  }
  // Only a policy may come before the first recording, so only it may make
  // the scope's key.
  const bool create = std::holds_alternative<StorageSetPolicy>(action);
  const SecretBytes key = TRY(open_key(inputs, at, create));
  const capture_storage::StorageContext context = TRY(
      capture_storage::check_recording_storage_scope(at.recordings, key, at.digest, *inputs.files));
  // The lock is held from here until `storage` goes, on every way out.
  capture_storage::LockedStorage storage = TRY(capture_storage::open_recording_storage(context));
  TRY(check_account(inputs));

  std::optional<Json> outcome;
  if (const auto* policy = std::get_if<StorageSetPolicy>(&action)) {
    TRY(capture_storage::set_recording_storage_policy(storage, policy->policy));
  } else if (const auto* hold = std::get_if<StorageHold>(&action)) {
    TRY(capture_storage::set_recording_hold(storage, hold->recording_id, hold->held));
  } else if (std::holds_alternative<StorageCleanup>(action)) {
    const std::uint64_t now_ms = TRY(unix_millis(clock.wall_now()));
    const session::AccountHandle account = inputs.account;
    outcome = TRY(capture_storage::cleanup_recording_storage(
        storage, now_ms, [account] { return account->load(); }, inputs.binding.account_generation));
  }
  Json view = TRY(capture_storage::recording_storage_status(storage));
  TRY(check_account(inputs));
  view["local_offline"] = inputs.local_offline;
  if (outcome) view["outcome"] = std::move(*outcome);
  return view;
}

Json default_storage_view(bool local_offline) {
  Json view = Json::object();
  view["policy"] = records::write_json(capture_storage::new_store_policy());
  view["used_bytes"] = 0;
  view["file_count"] = 0;
  view["metadata"] = Json::object();
  view["recordings"] = Json::array();
  view["metadata_limit"] = capture_storage::kMaxEntries;
  view["cleanup"] = "explicit";
  view["local_offline"] = local_offline;
  return view;
}

Result<std::uint64_t> unix_millis(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  if (since < decltype(since)::zero()) return fail("Recording clock unavailable.");
  const auto whole = duration_cast<seconds>(since);
  const auto seconds_count = static_cast<std::uint64_t>(whole.count());
  const auto millis_part =
      static_cast<std::uint64_t>(duration_cast<nanoseconds>(since - whole).count()) / 1'000'000;
  if (seconds_count > (UINT64_MAX - millis_part) / 1000) return fail("Recording clock invalid.");
  return seconds_count * 1000 + millis_part;
}

Result<fs::path> export_destination(const shell::ChosenLocation& chosen) {
  auto path = shell::local_file_path(chosen);
  if (!path) return fail("Export destination invalid.");
  return std::move(*path);
}

// ---- Commands -------------------------------------------------------------------

asio::awaitable<Result<Json>> terminal_recording_events(command_call::CommandContext& call,
                                                        session::SessionReference reference,
                                                        std::string recording_id,
                                                        std::uint64_t after_event_index,
                                                        std::uint64_t limit,
                                                        const Services& services) {
  struct Page {
    std::uint64_t after = 0;
    std::uint64_t limit = 0;
  };
  auto own = [&]() -> Result<Page> {
    if (limit < 1 || limit > kMaxPageLimit) return fail("Recording event page limit invalid.");
    return Page{after_event_index, limit};
  };
  auto worker = [](const shell::AppHandle&, const TaskInputs& inputs, const std::string& id,
                   const Page& page) {
    return recording_events_worker(inputs, id, page.after, page.limit);
  };
  co_return co_await reading_command(call, services, "Recording event worker failed.",
                                     std::move(reference), std::move(recording_id), own, worker);
}

asio::awaitable<Result<Json>> terminal_recording_search(command_call::CommandContext& call,
                                                        session::SessionReference reference,
                                                        std::string recording_id, std::string query,
                                                        const Services& services) {
  auto own = [&]() -> Result<std::string> {
    if (query.empty() || query.size() > capture_search::kMaxQueryBytes ||
        query.find('\0') != std::string::npos)
      return fail("Recording search query invalid.");
    return std::move(query);
  };
  auto worker = [](const shell::AppHandle&, const TaskInputs& inputs, const std::string& id,
                   const std::string& checked) {
    return recording_search_worker(inputs, id, checked);
  };
  co_return co_await reading_command(call, services, "Recording search worker failed.",
                                     std::move(reference), std::move(recording_id), own, worker);
}

asio::awaitable<Result<Json>> terminal_recording_snapshot(command_call::CommandContext& call,
                                                          session::SessionReference reference,
                                                          std::string recording_id,
                                                          std::uint64_t event_index,
                                                          const Services& services) {
  auto own = [&]() -> Result<std::uint64_t> {
    if (event_index == 0) return fail("Snapshot event identity invalid.");
    return event_index;
  };
  auto worker = [](const shell::AppHandle&, const TaskInputs& inputs, const std::string& id,
                   std::uint64_t index) { return recording_snapshot_worker(inputs, id, index); };
  co_return co_await reading_command(call, services, "Recording snapshot worker failed.",
                                     std::move(reference), std::move(recording_id), own, worker);
}

asio::awaitable<Result<Json>> terminal_recording_export(command_call::CommandContext& call,
                                                        session::SessionReference reference,
                                                        std::string recording_id,
                                                        SecretString passphrase,
                                                        const Services& services) {
  // One wiping buffer, shared with the worker, so every way out wipes it.
  auto secret = std::make_shared<SecretString>(std::move(passphrase));
  auto own = [&]() -> Result<std::shared_ptr<SecretString>> {
    if (secret->size() < kMinPassphraseBytes || secret->size() > kMaxPassphraseBytes)
      return fail("Export passphrase must be 12–1024 UTF-8 bytes.");
    return secret;
  };
  auto worker = [window = call.window](const shell::AppHandle& app, const TaskInputs& inputs,
                                       const std::string& id,
                                       const std::shared_ptr<SecretString>& checked) {
    std::optional<std::string> parent;
    if (window) parent = window->label;
    return recording_export_worker(inputs, app.dialogs(), parent, id, *checked);
  };
  co_return co_await reading_command(call, services, "Recording export worker failed.",
                                     std::move(reference), std::move(recording_id), own, worker);
}

asio::awaitable<Result<Json>> terminal_recording_storage(command_call::CommandContext& call,
                                                         session::SessionReference reference,
                                                         StorageAction action,
                                                         const Services& services) {
  constexpr std::string_view kWorkerFailed = "Recording storage worker failed.";
  // The access check asks the hosted API and reads the device key: it
  // waits on the blocking pool, the storage work on the storage pool.
  auto authorize = [app = call.app, &services, &reference, &action] {
    const bool read = std::holds_alternative<StorageRead>(action);
    return read ? authorize_recording_access(app, services, reference)
                : authorize_storage_change(app, services, reference);
  };
  Result<Access> authorized =
      co_await on_blocking_pool_step(call.app.runtime(), kWorkerFailed, std::move(authorize));
  Access access = CO_TRY(std::move(authorized));
  auto body = [app = call.app, &services, access = std::move(access),
               action = std::move(action)]() mutable -> Result<Json> {
    const TaskInputs inputs = TRY(task_inputs(app, services, std::move(access)));
    return recording_storage_worker(inputs, action, *services.clock);
  };
  co_return co_await run_on(call.app.runtime().storage(), kWorkerFailed, std::move(body));
}

}  // namespace tessaline::terminal::recording_commands

#include "src/terminal/personal/personal_tasks.h"

#include <utility>

#include "src/desktop_api.h"
#include "src/terminal/personal/personal_session.h"
#include "src/terminal/personal/records.h"
#include "src/terminal_distribution/policy_sync.h"

namespace tessaline::terminal::personal_tasks {

PersonalTaskServices default_personal_task_services() {
  return PersonalTaskServices{.data_directory = terminal_distribution::app_data_directory,
                              .after_change = {}};
}

namespace {

// The body's inputs for a task of this caller; `lock_directory` is empty
// for the load, which needs none.
Result<personal_ai::ConnectionAction> connection_action(const PersonalTaskCaller& caller,
                                                        std::filesystem::path lock_directory) {
  const std::string& identifier = caller.app.context().identifier;
  auto scope = personal_ai::personal_connection_scope(identifier, caller.selection.binding);
  if (!scope) return fail(scope.error().to_error());
  // The application holds the owner as long as the task's handle keeps
  // the application.
  const auto owner = personal_owner::selection_owner(caller.selection);
  if (!owner) return fail(std::string(personal_owner::kSelectTerminalFirst));
  return personal_ai::ConnectionAction{
      .store = &owner->connections,
      // The store's generation the selection recorded: the bodies compare it
      // with the store's, not with the owner's.
      .generation = caller.selection.connection_generation,
      .scope = std::move(*scope),
      .lock_directory = std::move(lock_directory),
      .app = caller.app,
      .selection = caller.selection,
      .credentials = caller.services.credentials,
  };
}

Result<std::filesystem::path> lock_directory(const PersonalTaskCaller& caller) {
  if (!caller.services.data_directory) return fail(std::string(kAiStorageUnavailable));
  auto data = caller.services.data_directory(caller.app.context().identifier);
  if (!data) return fail(std::string(kAiStorageUnavailable));
  return *data / std::string(personal_ai::kPersonalConnectionLockDirectory);
}

// A change made by the body stays when the caller lost its terminal
// meanwhile; the action only says so.
Result<void> require_still_owned(const PersonalTaskCaller& caller) {
  if (caller.services.after_change) caller.services.after_change();
  if (!personal_session::owned_session_from_state(caller.app, caller.selection)) {
    return fail(std::string(kAccountOrTerminalChanged));
  }
  return {};
}

}  // namespace

Result<Json> save_personal_connection_task(PersonalTaskCaller caller,
                                           personal_ai::Configuration configuration,
                                           personal_ai::SecretInput secret) {
  // The key is wiped with `secret` on every path, also before the body.
  const auto locks = TRY(lock_directory(caller));
  const auto action = TRY(connection_action(caller, locks));
  auto status = personal_ai::personal_result(
      personal_ai::save_personal_connection(action, std::move(configuration), std::move(secret)));
  if (!status) return fail(status.error());
  TRY(require_still_owned(caller));
  return personal_ai::serialize_connection_status_to_value(*status);
}

Result<Json> restore_personal_connection_task(PersonalTaskCaller caller,
                                              personal_ai::Configuration configuration) {
  const auto locks = TRY(lock_directory(caller));
  const auto action = TRY(connection_action(caller, locks));
  auto status = personal_ai::personal_result(
      personal_ai::restore_personal_connection(action, std::move(configuration)));
  if (!status) return fail(status.error());
  TRY(require_still_owned(caller));
  return personal_ai::serialize_connection_status_to_value(*status);
}

Result<Json> remove_personal_connection_task(PersonalTaskCaller caller,
                                             personal_ai::Provider provider) {
  const auto locks = TRY(lock_directory(caller));
  const auto action = TRY(connection_action(caller, locks));
  TRY(personal_ai::personal_result(personal_ai::remove_personal_connection(action, provider)));
  TRY(require_still_owned(caller));
  Json removed = Json::object();
  removed["removed"] = true;
  return removed;
}

Result<std::shared_ptr<const personal_ai::PersonalConnectionLease>> load_personal_connection_task(
    PersonalTaskCaller caller, personal_ai::Provider provider) {
  const auto action = TRY(connection_action(caller, {}));
  return personal_ai::personal_result(
      personal_ai::load_personal_connection_for_use(action, provider));
}

}  // namespace tessaline::terminal::personal_tasks

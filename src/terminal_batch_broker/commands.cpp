// g++ 12 with the sanitizers pairs Asio's coroutine-frame operator new with
// the frame's own sized delete and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "src/terminal_batch_broker/commands.h"

#include <utility>

#include "platform/shell/runtime.h"
#include "src/terminal_batch/status.h"
#include "src/terminal_batch_broker/frozen_batch.h"
#include "src/terminal_batch_broker/tasks.h"
#include "src/terminal_batch_controller/controller.h"
#include "src/terminal_batch_controller/observation.h"
#include "src/terminal_distribution/policy_sync.h"

namespace tessaline::terminal_batch_broker {
namespace {

namespace controller = terminal_batch_controller;

// What both commands know after their common steps.
struct ResolvedBatch {
  // Account generation read before the batch is resolved. Comparing it again later shows whether
  // the signed-in account changed while the command was running.
  std::uint64_t generation = 0;
  std::string user_id;
  controller::Binding binding;
  std::string key;
};

// The common first half of both commands. The selection is checked before anything is fetched, and
// the user id comes from the client rather than from the call, so the key and the binding belong
// to the account that is signed in.
Result<ResolvedBatch> resolve_batch(const BatchCommandServices& services, const BatchCall& call) {
  TRY(check_frozen_batch_selection(call.window_label, call.scope, call.selection));
  ResolvedBatch resolved;
  // Must be read before the two fetches below. Read after them, it could pair a new account's
  // generation with data fetched for the previous one, and the comparison would still succeed.
  resolved.generation = services.client.account_generation();
  resolved.user_id = TRY(fetch_batch_identity(services.client, call.origin));
  resolved.binding =
      TRY(fetch_frozen_batch(services.client, call.origin, call.scope, resolved.user_id,
                             call.selection, std::nullopt, *services.clock));
  // Catches an account change during either fetch: a generation of 4 at the start and 5 here fails
  // before a key is built.
  if (services.client.account_generation() != resolved.generation)
    return fail(std::string(kBatchIdentityChanged));
  // The same origin, scope, user and selection must lead to the same key, because the key is how a
  // later command finds the running job in the broker.
  resolved.key =
      TRY(batch_operation_key(call.origin, call.scope, resolved.user_id, call.selection));
  return resolved;
}

// A missing provider and a provider that returns nothing look the same here: both hand an empty
// optional to batch_storage_path, which decides the outcome.
Result<std::filesystem::path> storage_directory(const BatchCommandServices& services,
                                                const BatchCall& call,
                                                const ResolvedBatch& resolved) {
  std::optional<std::filesystem::path> data;
  if (services.data_directory) data = services.data_directory();
  return batch_storage_path(data, call.origin, call.scope, resolved.user_id, call.selection);
}

// Repeats the generation comparison after storage work, so that a result is not returned once
// another account has taken over.
Result<void> same_identity(const BatchCommandServices& services, const ResolvedBatch& resolved) {
  if (services.client.account_generation() != resolved.generation)
    return fail(std::string(kBatchIdentityChanged));
  return {};
}

// The refresh runs before this function takes the controller lock. The status is built from the
// controller as it stands once the lock is held, so it may include a change made after the
// refresh.
Result<Json> live_status(const BatchCommandServices& services, BatchJob& job) {
  const std::uint64_t now = TRY(current_unix_time(*services.clock));
  TRY(refresh_batch_job(job, now, true));
  auto guard = TRY(lock_batch_controller(*job.controller));
  return terminal_batch::to_json(controller::build_batch_status(*guard));
}

// One control of a live job, all of it under the job's controller lock.
Result<Json> control_live_job(const BatchCommandServices& services, BatchJob& job,
                              Control control) {
  // Held until the function returns, so the check, the journal append and the status form one step
  // for everyone who takes this lock.
  auto guard = TRY(lock_batch_controller(*job.controller));
  // Tested under the lock because a cancel sets stop while holding it: a resume that waited for
  // that cancel sees the flag and appends nothing. Pause and cancel skip this test and depend on
  // the result of the append.
  if (control == Control::resume && (job.stop.load() || job.finished.load()))
    return fail(std::string(kStoppedBatchesCannotResume));
  // Read once the lock is held, so the action carries the time it is applied, not the time the
  // wait began.
  const std::uint64_t now = TRY(current_unix_time(*services.clock));
  switch (control) {
    case Control::pause:
      TRY(controller::append_batch_journal_action(*guard, controller::action::Pause{}, now));
      break;
    case Control::resume:
      TRY(controller::append_batch_journal_action(*guard, controller::action::Resume{}, now));
      break;
    case Control::cancel:
      // The journal comes first. If the append fails, TRY returns before this function raises stop
      // or cancels a child, so it does not stop a run without a journal entry for it.
      TRY(controller::append_batch_journal_action(*guard, controller::action::Cancel{}, now));
      // Raised before the children are cancelled, so code that reacts to a child ending here
      // already finds stop set.
      job.stop.exchange(true);
      cancel_batch_children(job);
      break;
  }
  return terminal_batch::to_json(controller::build_batch_status(*guard));
}

}  // namespace

// Prefers the live job in the broker and turns to storage only when none is registered under the
// key. Errors and "no status" stay distinct: the latter is a success holding JSON null.
Result<Json> read_batch_status(const BatchCommandServices& services, const BatchCall& call) {
  const ResolvedBatch resolved = TRY(resolve_batch(services, call));
  std::shared_ptr<BatchJob> job = TRY(find_batch_job(services.broker, resolved.key));
  if (job) return live_status(services, *job);
  const std::filesystem::path directory = TRY(storage_directory(services, call, resolved));
  // The recovery task runs inline: this whole command is already one
  // blocking task.
  std::optional<terminal_batch::BatchStatus> status = TRY(
      batch_observation_worker(directory, resolved.binding, *services.storage, *services.clock));
  // Checked after the worker has finished, so an account change during the storage read gives an
  // error instead of the recovered status.
  TRY(same_identity(services, resolved));
  if (!status) return Json(nullptr);
  return terminal_batch::to_json(*status);
}

Result<Json> control_batch(const BatchCommandServices& services, const BatchCall& call,
                           Control control) {
  const ResolvedBatch resolved = TRY(resolve_batch(services, call));
  // Cancel alone goes through the registering call, since it alone can continue without a live
  // job. Pause and resume just look the job up.
  std::shared_ptr<BatchJob> job =
      control == Control::cancel ? TRY(register_batch_cancellation(services.broker, resolved.key))
                                 : TRY(find_batch_job(services.broker, resolved.key));
  if (job) return control_live_job(services, *job, control);
  // Without a live job, pause and resume end here; cancel goes on to work on the stored batch.
  if (control != Control::cancel) return fail(std::string(kRecoveredBatchesReadOnly));
  const std::filesystem::path directory = TRY(storage_directory(services, call, resolved));
  const terminal_batch::BatchStatus status =
      TRY(batch_cancel_worker(directory, resolved.binding, *services.storage, *services.clock));
  // The cancel worker has already succeeded at this point. A mismatch withholds the status but
  // undoes nothing, so this error does not mean that the cancel had no effect.
  TRY(same_identity(services, resolved));
  return terminal_batch::to_json(status);
}

// Members not named in the initializer, such as the storage and the clock, keep the defaults of
// BatchCommandServices.
BatchCommandServices program_batch_command_services(const shell::AppHandle& app,
                                                    desktop_api::DesktopApiClient& client,
                                                    Broker& broker) {
  return BatchCommandServices{
      .client = client,
      .broker = broker,
      .data_directory = [identifier =
                             app.context().identifier]() -> std::optional<std::filesystem::path> {
        auto data = terminal_distribution::app_data_directory(identifier);
        // The reason for the failure is dropped; callers learn only that there is no data
        // directory.
        if (!data) return std::nullopt;
        return std::move(*data);
      }};
}

// Takes the context, client and broker by reference, so they must stay alive until the coroutine
// has finished, including the time it is suspended.
asio::awaitable<Result<Json>> terminal_batch_status_body(command_call::CommandContext& call,
                                                         desktop_api::DesktopApiClient& client,
                                                         Broker& broker, BatchCall request) {
  // The request moves into the closure because the work runs on a blocking thread while this
  // coroutine is suspended.
  auto status = [services = program_batch_command_services(call.app, client, broker),
                 request = std::move(request)] { return read_batch_status(services, request); };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(status));
  // Two levels of result: the outer one says whether the task delivered anything, the inner one is
  // the command's own result and is passed on unchanged.
  if (!joined) co_return fail(std::string(kRecoveryObservationUnavailable));
  co_return std::move(*joined);
}

asio::awaitable<Result<Json>> terminal_batch_control_body(command_call::CommandContext& call,
                                                          desktop_api::DesktopApiClient& client,
                                                          Broker& broker, BatchCall request,
                                                          Control control) {
  auto change = [services = program_batch_command_services(call.app, client, broker),
                 request = std::move(request),
                 control] { return control_batch(services, request, control); };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(change));
  // Reached for any control whose task delivers nothing, not just for cancel. Errors from
  // control_batch travel inside joined and keep their own sentences.
  if (!joined) co_return fail(std::string(kCancellationObservationUnavailable));
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal_batch_broker

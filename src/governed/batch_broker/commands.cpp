#include "src/governed/batch_broker/commands.h"

#include <utility>
#include <variant>

#include "platform/shell/runtime.h"
#include "src/governed/batch/status.h"
#include "src/governed/batch_broker/frozen_batch.h"
#include "src/governed/batch_broker/tasks.h"
#include "src/governed/batch_controller/controller.h"
#include "src/governed/batch_controller/observation.h"
#include "src/terminal_distribution/policy_sync.h"

namespace tessaline::terminal_batch_broker {
namespace {

namespace controller = terminal_batch_controller;

// What both commands know after their common steps.
struct ResolvedBatch {
  std::uint64_t generation = 0;
  std::string user_id;
  controller::Binding binding;
  std::string key;
};

Result<ResolvedBatch> resolve_batch(const BatchCommandServices& services, const BatchCall& call) {
  TRY(check_frozen_batch_selection(call.window_label, call.scope, call.selection));
  ResolvedBatch resolved;
  resolved.generation = services.client.account_generation();
  resolved.user_id = TRY(fetch_batch_identity(services.client, call.origin));
  resolved.binding =
      TRY(fetch_frozen_batch(services.client, call.origin, call.scope, resolved.user_id,
                             call.selection, std::nullopt, *services.clock));
  if (services.client.account_generation() != resolved.generation)
    return fail(std::string(kBatchIdentityChanged));
  resolved.key =
      TRY(batch_operation_key(call.origin, call.scope, resolved.user_id, call.selection));
  return resolved;
}

Result<std::filesystem::path> storage_directory(const BatchCommandServices& services,
                                                const BatchCall& call,
                                                const ResolvedBatch& resolved) {
  std::optional<std::filesystem::path> data;
  if (services.data_directory) data = services.data_directory();
  return batch_storage_path(data, call.origin, call.scope, resolved.user_id, call.selection);
}

Result<void> same_identity(const BatchCommandServices& services, const ResolvedBatch& resolved) {
  if (services.client.account_generation() != resolved.generation)
    return fail(std::string(kBatchIdentityChanged));
  return {};
}

Result<Json> live_status(const BatchCommandServices& services, BatchJob& job) {
  const std::uint64_t now = TRY(current_unix_time(*services.clock));
  TRY(refresh_batch_job(job, now, true));
  auto guard = TRY(lock_batch_controller(*job.controller));
  return terminal_batch::to_json(controller::build_batch_status(*guard));
}

// One control of a live job, all of it under the job's controller lock.
Result<Json> control_live_job(const BatchCommandServices& services, BatchJob& job,
                              Control control) {
  auto guard = TRY(lock_batch_controller(*job.controller));
  if (control == Control::resume && (job.stop.load() || job.finished.load()))
    return fail(std::string(kStoppedBatchesCannotResume));
  const std::uint64_t now = TRY(current_unix_time(*services.clock));
  switch (control) {
    case Control::pause:
      TRY(controller::append_batch_journal_action(*guard, controller::action::Pause{}, now));
      break;
    case Control::resume:
      TRY(controller::append_batch_journal_action(*guard, controller::action::Resume{}, now));
      break;
    case Control::cancel:
      TRY(controller::append_batch_journal_action(*guard, controller::action::Cancel{}, now));
      job.stop.exchange(true);
      cancel_batch_children(job);
      break;
  }
  return terminal_batch::to_json(controller::build_batch_status(*guard));
}

}  // namespace

Result<Json> read_batch_status(const BatchCommandServices& services, const BatchCall& call) {
  const ResolvedBatch resolved = TRY(resolve_batch(services, call));
  std::shared_ptr<BatchJob> job = TRY(find_batch_job(services.broker, resolved.key));
  if (job) return live_status(services, *job);
  const std::filesystem::path directory = TRY(storage_directory(services, call, resolved));
  // The recovery task runs inline: this whole command is already one
  // blocking task.
  std::optional<terminal_batch::BatchStatus> status = TRY(
      batch_observation_worker(directory, resolved.binding, *services.storage, *services.clock));
  TRY(same_identity(services, resolved));
  if (!status) return Json(nullptr);
  return terminal_batch::to_json(*status);
}

Result<BatchControlStep> begin_batch_control(const BatchCommandServices& services,
                                             const BatchCall& call, Control control) {
  ResolvedBatch resolved = TRY(resolve_batch(services, call));
  std::shared_ptr<BatchJob> job =
      control == Control::cancel ? TRY(register_batch_cancellation(services.broker, resolved.key))
                                 : TRY(find_batch_job(services.broker, resolved.key));
  if (job) return BatchControlStep{TRY(control_live_job(services, *job, control))};
  if (control != Control::cancel) return fail(std::string(kRecoveredBatchesReadOnly));
  std::filesystem::path directory = TRY(storage_directory(services, call, resolved));
  return BatchControlStep{
      StoredBatchCancel{std::move(directory), std::move(resolved.binding), resolved.generation}};
}

Result<Json> answer_stored_cancel(const BatchCommandServices& services,
                                  const StoredBatchCancel& stored,
                                  Result<terminal_batch::BatchStatus> status) {
  if (!status) return fail(std::move(status).error());
  if (services.client.account_generation() != stored.generation)
    return fail(std::string(kBatchIdentityChanged));
  return terminal_batch::to_json(*status);
}

Result<Json> control_batch(const BatchCommandServices& services, const BatchCall& call,
                           Control control) {
  BatchControlStep step = TRY(begin_batch_control(services, call, control));
  if (Json* reply = std::get_if<Json>(&step)) return std::move(*reply);
  const StoredBatchCancel& stored = std::get<StoredBatchCancel>(step);
  return answer_stored_cancel(
      services, stored,
      batch_cancel_worker(stored.directory, stored.binding, *services.storage, *services.clock));
}

asio::awaitable<Result<Json>> run_batch_control(shell::Runtime& runtime, std::string command,
                                                BatchCommandServices services, BatchCall request,
                                                Control control) {
  // The hosted-API requests and the live job's change block, so they run on
  // the blocking pool too; a body that could not run there is a fault of
  // this command, which is not the recovery task's sentence.
  auto begin = [services, request = std::move(request), control] {
    return begin_batch_control(services, request, control);
  };
  auto begun = co_await shell::spawn_blocking(runtime, std::move(begin));
  if (!begun) co_return fail("command " + command + " failed");
  BatchControlStep step = CO_TRY(std::move(*begun));
  if (Json* reply = std::get_if<Json>(&step)) co_return std::move(*reply);
  StoredBatchCancel stored = std::get<StoredBatchCancel>(std::move(step));
  auto recover = [services, directory = stored.directory, binding = stored.binding] {
    return batch_cancel_worker(directory, binding, *services.storage, *services.clock);
  };
  auto recovered = co_await shell::spawn_blocking(runtime, std::move(recover));
  if (!recovered) co_return fail(std::string(kCancellationObservationUnavailable));
  co_return answer_stored_cancel(services, stored, std::move(*recovered));
}

BatchCommandServices program_batch_command_services(const shell::AppHandle& app,
                                                    desktop_api::DesktopApiClient& client,
                                                    Broker& broker) {
  return BatchCommandServices{
      .client = client,
      .broker = broker,
      .data_directory = [identifier =
                             app.context().identifier]() -> std::optional<std::filesystem::path> {
        auto data = terminal_distribution::app_data_directory(identifier);
        if (!data) return std::nullopt;
        return std::move(*data);
      }};
}

asio::awaitable<Result<Json>> terminal_batch_status_body(command_call::CommandContext& call,
                                                         desktop_api::DesktopApiClient& client,
                                                         Broker& broker, BatchCall request) {
  auto status = [services = program_batch_command_services(call.app, client, broker),
                 request = std::move(request)] { return read_batch_status(services, request); };
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(status));
  if (!joined) co_return fail(std::string(kRecoveryObservationUnavailable));
  co_return std::move(*joined);
}

asio::awaitable<Result<Json>> terminal_batch_control_body(command_call::CommandContext& call,
                                                          desktop_api::DesktopApiClient& client,
                                                          Broker& broker, BatchCall request,
                                                          Control control) {
  BatchCommandServices services = program_batch_command_services(call.app, client, broker);
  std::string command(call.command);
  co_return co_await run_batch_control(call.app.runtime(), std::move(command), std::move(services),
                                       std::move(request), control);
}

}  // namespace tessaline::terminal_batch_broker

#include "src/governed/batch_broker/execute.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/uuid.h"
#include "src/governed/batch/status.h"
#include "src/governed/batch_broker/frozen_batch.h"
#include "src/governed/batch_broker/registration.h"
#include "src/governed/batch_broker/storage.h"
#include "src/governed/batch_broker/tasks.h"
#include "src/governed/batch_controller/controller.h"
#include "src/governed/batch_controller/observation.h"
#include "src/governed/command_broker/commands.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_identity/app_identity.h"

namespace tessaline::terminal_batch_broker {
namespace {

namespace controller_ops = terminal_batch_controller;
namespace commands = terminal_command_broker;
using policy::batch::Phase;

constexpr std::chrono::milliseconds kWaitStep{100};

// One call's services and arguments, shared by the command task and every
// blocking body it starts, so a body never outlives what it reads.
struct ExecuteContext {
  BatchExecuteServices services;
  BatchCall call;

  desktop_api::DesktopApiClient& client() const { return services.batch.client; }
  const Clock& clock() const { return *services.batch.clock; }
};

// Who runs the batch, fixed before the journal is opened.
struct RunIdentity {
  std::uint64_t generation = 0;  // the account generation after the roots checks
  std::string user_id;
  terminal_identity::DeviceKey device_key;
};

// What the preparation hands the run.
struct PreparedRun {
  std::shared_ptr<const RunIdentity> identity;
  policy::batch::Plan plan;
  std::string key;
  controller_ops::BatchController controller;
};

// A stored run that may not continue is answered with its status.
using Preparation = std::variant<Json, PreparedRun>;

Result<controller_ops::BatchController> open_storage(const ExecuteContext& context,
                                                     const std::filesystem::path& directory,
                                                     controller_ops::Binding binding) {
  // The storage is the platform's: a fault inside it must not end the
  // command with anything but its own sentence.
  try {
    return batch_storage_open_worker(directory, std::move(binding),
                                     *context.services.batch.storage);
  } catch (...) {
    return fail(std::string(kNativeBatchStorageUnavailable));
  }
}

// Everything before the job is launched; blocks on the hosted API, the
// credential store and the storage.
Result<Preparation> prepare_batch_run(const ExecuteContext& context) {
  const BatchCall& call = context.call;
  const commands::GrantFlowServices& grant = context.services.grant;
  TRY(check_frozen_batch_selection(call.window_label, call.scope, call.selection));
  TRY(commands::require_command_signing_roots(grant.signing_roots));
  TRY(terminal_distribution::load_policy_roots(grant.policy.roots_setting));
  const std::uint64_t generation = context.client().account_generation();
  terminal_identity::AppIdentity signed_in = TRY(
      terminal_identity::fetch_app_identity(grant.policy.identity, call.origin, call.scope, false));
  const std::string key_text = signed_in.device_key.public_key_text();
  controller_ops::Binding binding =
      TRY(fetch_frozen_batch(context.client(), call.origin, call.scope, signed_in.owner_id,
                             call.selection, std::string_view(key_text), context.clock()));
  if (context.client().account_generation() != generation)
    return fail(std::string(kBatchIdentityChanged));

  const BatchCommandServices& batch = context.services.batch;
  std::optional<std::filesystem::path> data;
  if (batch.data_directory) data = batch.data_directory();
  const std::filesystem::path directory =
      TRY(batch_storage_path(data, call.origin, call.scope, signed_in.owner_id, call.selection));
  policy::batch::Plan plan = binding.record.request.plan;
  controller_ops::BatchController controller =
      TRY(open_storage(context, directory, std::move(binding)));
  if (!controller_ops::observe_batch_journal(controller).continuation_available)
    return Preparation(terminal_batch::to_json(controller_ops::build_batch_status(controller)));

  std::string key =
      TRY(batch_operation_key(call.origin, call.scope, signed_in.owner_id, call.selection));
  auto identity = std::make_shared<const RunIdentity>(
      RunIdentity{generation, std::move(signed_in.owner_id), std::move(signed_in.device_key)});
  return Preparation(
      PreparedRun{std::move(identity), std::move(plan), std::move(key), std::move(controller)});
}

// One target between its registrations and the end of its grant flow.
struct Attempt {
  std::uint64_t index = 0;
  commands::Selection selection;
  commands::ActiveCommand command;
  Registration child;
  BatchTargetHandle handle;
};

// A dispatched target whose worker has not reported back. Dropping it
// raises the target's cancel flag, takes its operation out of the command
// broker and its index out of the job's children.
struct InFlight {
  std::uint64_t index = 0;
  commands::ActiveCommand command;
  Registration child;
};

// What a pass of the loop leaves to the command task.
struct Step {
  enum class Kind { dispatch, wait, done } kind = Kind::wait;
  std::uint64_t index = 0;
};

// The state of one live run, owned by the command task. However the run
// ends, its destruction releases what is in flight and interrupts the job.
class BatchRun {
 public:
  BatchRun(std::shared_ptr<const ExecuteContext> context,
           std::shared_ptr<const RunIdentity> identity, policy::batch::Plan plan,
           std::shared_ptr<BatchJob> job)
      : context_(std::move(context)),
        identity_(std::move(identity)),
        plan_(std::move(plan)),
        job_(std::move(job)),
        completions_(std::make_shared<CompletionChannel>()) {}
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;
  ~BatchRun() {
    in_flight_.clear();
    completions_.reset();
    interrupt_batch_run(*job_, context_->clock());
  }

  const std::shared_ptr<CompletionChannel>& completions() const { return completions_; }

  // The clock, the refresh, the finished targets, the observation and,
  // with room below the concurrency, the journal's choice of a target.
  Result<Step> pass() {
    const BatchCommandServices& batch = context_->services.batch;
    const std::uint64_t now = TRY(current_unix_time(context_->clock()));
    const bool may_continue = context_->client().account_generation() == identity_->generation &&
                              !batch.broker.closing.load();
    TRY(refresh_batch_job(*job_, now, may_continue));
    while (const auto index = completions_->try_receive()) take_completion(*index);

    Phase phase;
    {
      auto guard = TRY(lock_batch_controller(*job_->controller));
      phase = controller_ops::observe_batch_journal(*guard).snapshot.phase;
    }
    switch (phase) {
      case Phase::stopped:
      case Phase::complete:
        return Step{in_flight_.empty() ? Step::Kind::done : Step::Kind::wait};
      case Phase::paused:
        return Step{Step::Kind::wait};
      case Phase::ready:
      case Phase::running:
        break;
    }
    if (in_flight_.size() >= plan_.concurrency) return Step{Step::Kind::wait};
    std::vector<std::size_t> next;
    {
      auto guard = TRY(lock_batch_controller(*job_->controller));
      const std::uint64_t at = TRY(current_unix_time(context_->clock()));
      next = TRY(controller_ops::next_batch_dispatch(*guard, at));
    }
    if (next.empty()) return Step{Step::Kind::wait};
    return Step{Step::Kind::dispatch, next.front()};
  }

  // The target's command selection and both registrations; none when a
  // registration was refused and the target was given back to the journal.
  Result<std::shared_ptr<Attempt>> begin_dispatch(std::uint64_t index) {
    const BatchCall& call = context_->call;
    const policy::batch::Target& target = plan_.targets.at(index);
    commands::Selection selection{
        TRY(uuid::random_v4(context_->services.grant.policy.identity.random)),
        call.selection.device_id, target.proposal_id, target.revision, target.review_digest};
    std::string operation = TRY(commands::derive_command_operation_id(
        call.origin, call.scope, identity_->user_id, selection.operation_id));
    auto registered =
        commands::register_active_command(context_->services.commands, std::move(operation));
    if (!registered) {
      TRY(give_back(index));
      return std::shared_ptr<Attempt>();
    }
    const std::uint64_t now = TRY(current_unix_time(context_->clock()));
    const Flag flag = registered->cancel_flag();
    auto handle = register_batch_child(*job_, index, flag, now);
    if (!handle) {
      TRY(give_back(index));
      return std::shared_ptr<Attempt>();
    }
    return std::make_shared<Attempt>(Attempt{index, std::move(selection), std::move(*registered),
                                             Registration(index, job_->children, flag),
                                             std::move(*handle)});
  }

  // The grant flow of `attempt`, on the calling (blocking) thread.
  static Result<commands::GrantOutcome> grant(const ExecuteContext& context,
                                              const RunIdentity& identity, const Attempt& attempt) {
    const commands::GrantFlowInput input{
        context.call.origin, identity.user_id, context.call.scope,  attempt.selection,
        identity.device_key, attempt.command,  identity.generation, attempt.handle};
    return commands::acquire_command_grant(context.services.grant, input);
  }

  // What the grant flow's end means for the target: given back after a
  // refusal, finished as unknown (and the run stopped) after an uncertain
  // consumption, or handed to its worker.
  Result<void> settle(std::shared_ptr<Attempt> shared, Result<commands::GrantOutcome> outcome) {
    // Taken over here, so the registrations go on this task whatever the
    // flow's body still holds: a late release could otherwise remove the
    // child of the target's next dispatch.
    Attempt attempt = std::move(*shared);
    shared.reset();
    const std::uint64_t index = attempt.index;
    if (!outcome) {
      TRY(give_back(index));
      return {};
    }
    if (auto* uncertain = std::get_if<commands::CommandExecutionResult>(&*outcome)) {
      const std::uint64_t now = TRY(current_unix_time(context_->clock()));
      finish_batch_target(*job_, index, uncertain->grant_id, std::nullopt, now);
      job_->stop.exchange(true);
      cancel_batch_children(*job_);
      return {};
    }
    commands::CommandDispatch& dispatch = std::get<commands::CommandDispatch>(*outcome);
    dispatch.cancel = attempt.command.cancel_flag();
    dispatch.account = context_->client().account_counter();
    dispatch.account_generation = identity_->generation;
    BatchTargetWork work{.adapter = context_->services.grant.platform.adapter,
                         .dispatch = std::move(dispatch),
                         .job = job_,
                         .index = index,
                         .grant_id = {},
                         .completions = completions_,
                         .clock = context_->services.batch.clock};
    work.grant_id = work.dispatch.grant_id;
    in_flight_.push_back(InFlight{index, std::move(attempt.command), std::move(attempt.child)});
    // The worker holds the context so the adapter and the clock outlive it.
    auto body = [context = context_, work = std::move(work)]() mutable {
      batch_target_worker(std::move(work));
    };
    shell::spawn_blocking_detached(context_->services.runtime, std::move(body));
    return {};
  }

  // A worker's report: its target leaves the in-flight list.
  // Registrations are only ever moved into a new list, never assigned over.
  void take_completion(std::uint64_t index) {
    std::vector<InFlight> kept;
    std::vector<InFlight> done;
    kept.reserve(in_flight_.size());
    for (InFlight& entry : in_flight_)
      (entry.index == index ? done : kept).push_back(std::move(entry));
    in_flight_ = std::move(kept);
  }

  // The run's status at its end, under the controller lock.
  Result<Json> status() const {
    auto guard = TRY(lock_batch_controller(*job_->controller));
    return terminal_batch::to_json(controller_ops::build_batch_status(*guard));
  }

 private:
  Result<void> give_back(std::uint64_t index) {
    const std::uint64_t now = TRY(current_unix_time(context_->clock()));
    release_batch_target(*job_, index, now);
    return {};
  }

  std::shared_ptr<const ExecuteContext> context_;
  std::shared_ptr<const RunIdentity> identity_;
  policy::batch::Plan plan_;  // the verified frozen plan
  std::shared_ptr<BatchJob> job_;
  std::shared_ptr<CompletionChannel> completions_;
  // Never longer than the plan's concurrency.
  std::vector<InFlight> in_flight_;
};

asio::awaitable<Result<Json>> drive_batch_run(std::shared_ptr<const ExecuteContext> context,
                                              std::shared_ptr<const RunIdentity> identity,
                                              policy::batch::Plan plan,
                                              std::shared_ptr<BatchJob> job) {
  shell::Runtime& runtime = context->services.runtime;
  BatchRun run(context, identity, std::move(plan), std::move(job));
  for (;;) {
    const Step step = CO_TRY(run.pass());
    if (step.kind == Step::Kind::done) co_return run.status();
    if (step.kind == Step::Kind::dispatch) {
      std::shared_ptr<Attempt> attempt = CO_TRY(run.begin_dispatch(step.index));
      if (!attempt) continue;
      auto flow = [context, identity, attempt] {
        return BatchRun::grant(*context, *identity, *attempt);
      };
      // On the blocking pool: the grant flow asks the hosted API.
      auto joined = co_await shell::spawn_blocking(runtime, std::move(flow));
      // A lost flow may have gone as far as a consumption: the target is
      // given back, which records it uncertain once a request was begun.
      Result<commands::GrantOutcome> outcome = fail(std::string(commands::kWorkerStopped));
      if (joined) outcome = std::move(*joined);
      CO_TRY(run.settle(std::move(attempt), std::move(outcome)));
      continue;
    }
    auto wait = [completions = run.completions()] { return completions->receive_for(kWaitStep); };
    auto joined = co_await shell::spawn_blocking(runtime, std::move(wait));
    if (!joined) co_return fail(std::string(kBatchWorkerStopped));
    if (*joined) run.take_completion(**joined);
  }
}

}  // namespace

asio::awaitable<Result<Json>> execute_batch(BatchExecuteServices services, BatchCall call) {
  auto context =
      std::make_shared<const ExecuteContext>(ExecuteContext{std::move(services), std::move(call)});
  shell::Runtime& runtime = context->services.runtime;
  auto prepare = [context] { return prepare_batch_run(*context); };
  // On the blocking pool: the preparation asks the hosted API.
  auto prepared = co_await shell::spawn_blocking(runtime, std::move(prepare));
  if (!prepared) co_return fail(std::string(kNativeBatchStorageUnavailable));
  Preparation preparation = CO_TRY(std::move(*prepared));
  if (auto* status = std::get_if<Json>(&preparation)) co_return std::move(*status);

  PreparedRun& run = std::get<PreparedRun>(preparation);
  std::shared_ptr<BatchJob> job =
      CO_TRY(launch_batch_job(context->services.batch.broker, run.key, std::move(run.controller)));
  co_return co_await drive_batch_run(context, std::move(run.identity), std::move(run.plan),
                                     std::move(job));
}

BatchExecuteServices program_batch_execute_services(const shell::AppHandle& app,
                                                    desktop_api::DesktopApiClient& client,
                                                    Broker& broker,
                                                    terminal_command_broker::Broker& commands) {
  return BatchExecuteServices{.batch = program_batch_command_services(app, client, broker),
                              .grant = commands::program_grant_flow_services(app),
                              .commands = commands,
                              .runtime = app.runtime()};
}

asio::awaitable<Result<Json>> terminal_batch_execute_body(command_call::CommandContext& call,
                                                          desktop_api::DesktopApiClient& client,
                                                          Broker& broker,
                                                          terminal_command_broker::Broker& commands,
                                                          BatchCall request) {
  BatchExecuteServices services =
      program_batch_execute_services(call.app, client, broker, commands);
  co_return co_await execute_batch(std::move(services), std::move(request));
}

}  // namespace tessaline::terminal_batch_broker

/*
 * Carries out the live local AI actions on the terminal a user has selected. Two shared owners
 * link the calls: the slot holds the selected terminal with its runtime, and the request owner
 * holds the one retained request. The working order is select, start, review, send, and the later
 * steps check what the earlier ones left in those owners. Apart from disable, each action first
 * derives a session binding from the caller's reference. A send runs on its own thread while the
 * action waits no longer than the request's deadline, and the retained request is cancelled
 * afterwards whatever the answer.
 */
#include "src/terminal/context_actions/context_live_actions.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "src/blocking_task.h"
#include "src/send_threads.h"
#include "src/terminal/context_actions/local_ai_setup.h"
#include "src/terminal/context_actions/review_tasks.h"
#include "src/terminal/diagnosis/context_local_setup.h"
#include "src/terminal/diagnosis/context_request_ownership.h"
#include "src/terminal/diagnosis/local_delivery.h"
#include "src/terminal/session/session.h"
#include "src/terminal_provider/records/local_profile.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::context_live_actions {

namespace {

namespace live = context_live_ipc;
namespace ownership = context_request_ownership;
using context_arms::ContextArmServices;

Json state_answer(std::string_view state) {
  Json answer = Json::object();
  answer["state"] = state;
  return answer;
}

// The binding it returns is what the owners compare against, and its account_generation is what
// the session lookup asks for.
Result<session::Binding> local_authority(const ContextArmServices& arm,
                                         const session::SessionReference& reference) {
  return binding::check_local_context_authority(arm.client, reference);
}

// Drops a retained live request and the selection with its runtime.
void release_selection(const ContextArmServices& arm) {
  // The request goes first because it may be bound to the runtime in the slot; the other order
  // would leave a retained request pointing at a runtime already released.
  ownership::shutdown_local_ai_owner(*arm.owners.local_request_owner);
  context_local_setup::release_owned_slot(*arm.owners.local_ai_slot);
}

Result<Json> select(const ContextArmServices& arm, const session::SessionReference& reference,
                    const live::Select& act) {
  const session::Binding authority = TRY(local_authority(arm, reference));
  // Every session of the host is a shell this program started on this
  // machine: one the lookup finds is an app-owned local shell.
  const session::SessionHandle session =
      TRY(session::lookup_owned_session(arm.host, authority, authority.account_generation));
  // A terminal without a running native shell cannot be selected, and the attempt also drops
  // whatever was selected before. The failures above this point return early and leave the
  // existing selection alone.
  if (auto running = session::require_running_native_shell(*session, act.attachment_id); !running) {
    release_selection(arm);
    session::set_live_reader(arm.host);
    return fail(std::move(running.error()));
  }
  // False means the slot already held this selection, and then the retained request and the
  // runtime are kept.
  const bool changed = TRY(context_local_setup::select_local_ai_terminal(
      *arm.owners.local_ai_slot, authority, act.attachment_id));
  // Only the request is dropped on a change, not the slot: release_selection would throw away the
  // selection just made. A request reviewed for the earlier terminal must not be sent for the new
  // one.
  if (changed) {
    ownership::shutdown_local_ai_owner(*arm.owners.local_request_owner);
    session::set_live_reader(arm.host);
  }
  return state_answer("selected");
}

Result<Json> start(const ContextArmServices& arm, const session::SessionReference& reference,
                   const live::Start& act) {
  // Ownership and selection are both checked before the storage, so a caller without the right
  // terminal never learns of a storage problem.
  const session::Binding authority =
      TRY(local_ai_setup::verify_local_setup_owner(arm, reference, act.attachment_id));
  TRY(context_local_setup::require_local_ai_terminal_selection(*arm.owners.local_ai_slot, authority,
                                                               act.attachment_id));
  // The runtime gets its own directory below the data directory, so start cannot go on without
  // one. Other actions pass the empty optional along.
  if (!arm.data_directory) return fail(std::string(kRuntimeStorageUnavailable));
  const review_tasks::RuntimeStartInput input{
      &arm.host, arm.owners.local_ai_slot, arm.client.account_counter(),
      authority, act.attachment_id,        *arm.data_directory / "local-ai-runtime"};
  // The task is answered before this function returns, so capturing input by reference is sound.
  return run_task(review_tasks::kRuntimeStartWorkerFailed,
                  [&] { return review_tasks::start_local_runtime_task(input); });
}

// Takes no session reference and checks no authority, so the runtime can be switched off even when
// the session it was selected for no longer passes.
Result<Json> disable(const ContextArmServices& arm) {
  release_selection(arm);
  session::set_live_reader(arm.host);
  return state_answer("unavailable");
}

Result<Json> review(const LiveActionServices& services, const session::SessionReference& reference,
                    const live::Review& act) {
  const ContextArmServices& arm = services.arm;
  const session::Binding authority =
      TRY(local_ai_setup::verify_local_setup_owner(arm, reference, act.attachment_id));
  // Refuses unless start has already given this terminal a runtime. The owner obtained here moves
  // into the review input, tying the review to that runtime.
  context_local_setup::LocalAiOwner runtime_owner =
      TRY(context_local_setup::require_started_local_ai_runtime(
          arm.owners.local_ai_slot, authority, act.attachment_id, arm.client.account_counter()));
  // Asked only after the runtime check has passed, so a review without a started runtime ends
  // before the provider registry is fetched.
  terminal_provider::SelectedProfile profile = TRY(terminal_provider::fetch_provider_registry(
      arm.client, reference.origin, reference.scope, terminal_provider::kLocalProviderId,
      terminal_provider::kLocalModelId, terminal_provider::kLocalCapability));
  review_tasks::LiveReviewInput input{&arm.host,
                                      arm.owners.local_request_owner,
                                      arm.owners.diagnosis_flight,
                                      arm.client.account_counter(),
                                      std::move(runtime_owner),
                                      authority,
                                      act.attachment_id,
                                      std::move(profile),
                                      arm.data_directory,
                                      services.audit_io};
  // The lambda moves input away, so it can run only once.
  return run_task(review_tasks::kLiveCaptureWorkerFailed,
                  [&] { return review_tasks::prepare_live_review(std::move(input)); });
}

Result<Json> cancel(const ContextArmServices& arm, const session::SessionReference& reference,
                    const live::Cancel& act) {
  const session::Binding authority = TRY(local_authority(arm, reference));
  TRY(ownership::check_local_request_ticket(act.ticket));
  // Cancelled before the session is looked up: if the session is gone the action answers an error,
  // but the request is already dropped.
  TRY(ownership::cancel_local_request_by_ticket(*arm.owners.local_request_owner, authority,
                                                act.ticket));
  const session::SessionHandle session =
      TRY(session::lookup_owned_session(arm.host, authority, authority.account_generation));
  session::set_live_capture_state(*session);
  return state_answer("cancelled");
}

// A retained request bound to a runtime owner is the ticket's: without one
// (none retained, a saved-context review, a live request already sent) the
// live actions answer "Original live request unavailable." rather than the
// runtime owner check's sentence for a request that changed.
Result<void> require_live_request(ownership::LocalRequestOwner& owner,
                                  const session::Binding& authority,
                                  const ownership::ReviewTicket& ticket) {
  // The deadline itself is discarded; only whether it could be read matters.
  TRY(ownership::read_retained_request_deadline(owner, authority, ticket));
  return {};
}

Result<Json> freshness(const ContextArmServices& arm, const session::SessionReference& reference,
                       const live::Freshness& act) {
  const session::Binding authority = TRY(local_authority(arm, reference));
  ownership::LocalRequestOwner& owner = *arm.owners.local_request_owner;
  // Must come before the runtime owner check, so that a missing request gets its own sentence.
  TRY(require_live_request(owner, authority, act.ticket));
  const ownership::RuntimeOwnerHandle runtime_owner =
      TRY(ownership::check_original_runtime_owner(owner, authority, act.ticket));
  // A runtime that no longer passes ends the action here, before the request is compared with the
  // session host.
  TRY(context_local_setup::check_local_ai_owner(*runtime_owner));
  return ownership::check_original_live_request(owner, authority, act.ticket, arm.host);
}

// What one send uses, all of it its own copy, so that an abandoned send
// may outlive the action that started it. The references and pointers it
// copies (the client, the session host, the dialogs, the clocks) are
// managed states the exit keeps until the send threads are joined.
struct SendInputs {
  context_consent_ipc::ConsentServices consent;
  context_live_policy::LivePolicyServices policy;
  std::string window_label;
  local_diagnosis_transport::TransportSettings transport;
  SendDiagnosis send;
  // Its abandon handle is shared by the sending thread, the stop callback and the waiting action;
  // any holder can call the send off.
  context_send_consent::SendRequest request;
};

// One send on a thread of its own and its answer once it has one.
struct SendRun {
  explicit SendRun(SendInputs in) : inputs(std::move(in)) {}
  // Const and set before the thread starts, so the thread and the waiting action read it without
  // the lock.
  const SendInputs inputs;
  std::mutex mutex;  // guards result; a leaf lock
  std::condition_variable finished;
  // Empty until the send has ended; the waiting side tests exactly this, not the notification.
  std::optional<Result<Json>> result;
};

void run_send(const std::shared_ptr<SendRun>& run) {
  const SendInputs& in = run->inputs;
  const context_send_consent::SendServices services{in.consent, in.policy, in.window_label,
                                                    in.transport};
  // Runs without the mutex, otherwise the waiting action could not give up at its deadline. A send
  // that stops without an answer becomes the failure sentence, so a result is still stored and the
  // waiter woken.
  Result<Json> result = run_task(kSendWorkerFailed, [&] { return in.send(services, in.request); });
  std::lock_guard lock(run->mutex);
  run->result = std::move(result);
  run->finished.notify_all();
}

// The send's answer, or kLifetimeExceeded once `remaining` has passed first
// (the send then abandoned, its thread left to the client's send threads,
// which the exit stops and joins).
Result<Json> send_within(send_threads::SendThreads& threads, const std::shared_ptr<SendRun>& run,
                         std::chrono::steady_clock::duration remaining) {
  // The stop callback gets this handle alone, so it does not keep the whole run alive.
  const std::shared_ptr<context_send_consent::SendAbandon> abandon = run->inputs.request.abandon;
  // The thread's lambda shares ownership of run, which lets an abandoned send finish after the
  // action has returned. When the thread cannot be started there is nothing to wait for or
  // abandon.
  if (!threads.start([run] { run_send(run); }, [abandon] { abandon->abandon(); }))
    return fail(std::string(kSendWorkerFailed));
  std::unique_lock lock(run->mutex);
  // The predicate covers a result stored before the wait began as well as spurious wake-ups. With
  // a deadline at 90 s and the flight's clock at 60 s, remaining is 30 s. At 95 s it is -5 s: the
  // wait tests the result once and gives up at once if there is none.
  if (run->finished.wait_for(lock, remaining, [&] { return run->result.has_value(); }))
    return std::move(*run->result);
  // Released before abandoning, so that the mutex stays a leaf lock. A result that arrives later
  // is still stored in run, but nobody reads it and it goes with the last handle.
  lock.unlock();
  run->inputs.request.abandon->abandon();
  return fail(std::string(kLifetimeExceeded));
}

Result<Json> send(const LiveActionServices& services, const session::SessionReference& reference,
                  const live::Send& act) {
  const ContextArmServices& arm = services.arm;
  ownership::LocalRequestOwner& owner = *arm.owners.local_request_owner;
  const session::Binding authority = TRY(local_authority(arm, reference));
  // This and the checks that follow return early and leave the retained request in place, so the
  // user can try again. Once they have passed, the request is used up.
  TRY(ownership::check_local_request_ticket(act.ticket));
  // Read first, as in require_live_request: no live request, no send.
  const std::chrono::steady_clock::time_point deadline =
      TRY(ownership::read_retained_request_deadline(owner, authority, act.ticket));
  ownership::RuntimeOwnerHandle runtime_owner =
      TRY(ownership::check_original_runtime_owner(owner, authority, act.ticket));
  TRY(context_local_setup::require_local_ai_terminal_selection(*arm.owners.local_ai_slot, authority,
                                                               act.attachment_id));

  // Stands as the answer when the services lack the consent, the policy or the send function; the
  // clean-up below still runs then.
  Result<Json> answer = fail(std::string(kSendWorkerFailed));
  if (services.consent && services.policy && services.send) {
    // Copies the services rather than referring to them, because the thread may outlast this call.
    // Each send gets a new abandon handle, so calling one off cannot touch another.
    auto run = std::make_shared<SendRun>(SendInputs{
        *services.consent, *services.policy, services.window_label,
        local_diagnosis_transport::TransportSettings{arm.local_ai_validation}, services.send,
        context_send_consent::SendRequest{reference, act.ticket, std::move(runtime_owner),
                                          authority, act.attachment_id,
                                          std::make_shared<context_send_consent::SendAbandon>()}});
    // The deadline is an instant of the diagnosis flight's monotonic clock.
    answer = send_within(*arm.client.live_sends, run,
                         deadline - arm.owners.diagnosis_flight->clock->steady_now());
  }
  // Stamped before the cancel, since the audit is reached through the retained request that the
  // cancel drops. This also covers a send abandoned at its deadline. Failures of both steps are
  // ignored so that the caller gets the send's own answer.
  if (!answer)
    (void)ownership::stamp_retained_request_audit(owner, authority, act.ticket,
                                                  local_ai_audit::Outcome::failed);
  (void)ownership::cancel_local_request_by_ticket(owner, authority, act.ticket);
  return answer;
}

}  // namespace

// Each alternative matches one branch at compile time. The chain has no fallback, so a new live
// action needs its own line here. review and send receive the full services because they use more
// than the arm part, such as the audit I/O, the consent and the policy.
Result<Json> run_live_action(const LiveActionServices& services,
                             const session::SessionReference& reference,
                             const context_live_ipc::LiveAction& action) {
  const ContextArmServices& arm = services.arm;
  return std::visit(
      [&](const auto& act) -> Result<Json> {
        using Act = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<Act, live::Select>) return select(arm, reference, act);
        if constexpr (std::is_same_v<Act, live::Start>) return start(arm, reference, act);
        if constexpr (std::is_same_v<Act, live::Disable>) return disable(arm);
        if constexpr (std::is_same_v<Act, live::Review>) return review(services, reference, act);
        if constexpr (std::is_same_v<Act, live::Send>) return send(services, reference, act);
        if constexpr (std::is_same_v<Act, live::Cancel>) return cancel(arm, reference, act);
        if constexpr (std::is_same_v<Act, live::Freshness>) return freshness(arm, reference, act);
      },
      action);
}

}  // namespace tessaline::terminal::context_live_actions

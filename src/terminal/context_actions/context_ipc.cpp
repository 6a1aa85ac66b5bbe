/*
 * Routes one terminal context action to the code that answers it and carries that work off the
 * command task. The entry checks the window and the arguments, packs the call into an ArmInputs,
 * and has route turn the action into a PoolArm: a closure, the name of its kind and a failure
 * sentence. run_on_pool then awaits the closure on a blocking worker, where the small arm
 * functions build the service bundle their action needs from the captured inputs. The personal
 * assistant's action leaves this path before route. Nothing mutable is kept here, so the closures
 * must own or outlive-by-contract whatever they touch.
 */
#include "src/terminal/context_actions/context_ipc.h"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/shell/runtime.h"
#include "src/command_call.h"
#include "src/terminal/context_actions/context_action_checks.h"
#include "src/terminal/context_actions/context_arm_services.h"
#include "src/terminal/context_actions/context_consent_ipc.h"
#include "src/terminal/context_actions/context_live_actions.h"
#include "src/terminal/context_actions/context_policy_ipc.h"
#include "src/terminal/context_actions/context_result_ipc.h"
#include "src/terminal/context_actions/context_workspace_actions.h"
#include "src/terminal/context_actions/diagnosis_proposal.h"
#include "src/terminal/context_actions/local_ai_setup.h"
#include "src/terminal/context_actions/request_review_arm.h"
#include "src/terminal/context_actions/review_tasks.h"
#include "src/terminal/context_actions/saved_context_tasks.h"
#include "src/terminal/diagnosis/context_live_policy.h"
#include "src/terminal/session/commands.h"
#include "src/terminal/session/session.h"
#include "src/terminal_distribution/policy_sync.h"
#include "src/terminal_identity/commands.h"

namespace tessaline::terminal::context_ipc {
namespace {

namespace act = ipc::context_action;
using context_request_ownership::ReviewTicket;

// One arm's work for the blocking pool, with the sentence its command
// answers when the work stopped without an answer.
struct PoolArm {
  // Only handed to before_arm; a live action carries its live kind here as well, set by route
  // after the arm is built.
  std::string kind;
  // A view, so it must name storage that outlives the pool run; route passes the workers' sentence
  // constants.
  std::string_view failure;
  // std::function needs a copyable callable, so whatever an arm captures, ArmInputs included, has
  // to be copyable.
  std::function<Result<Json>()> work;
};

// What every arm body owns on its worker: copies of the call's inputs and
// of the owners' shared handles, and pointers to what outlives the call (the
// client and the services are the application's managed state and the
// program's or a test's services).
struct ArmInputs {
  shell::AppHandle app;
  // Not owned and dereferenced without a check by the arms; the entry sets it from a reference.
  desktop_api::DesktopApiClient* client = nullptr;
  ContextOwners owners;
  session::SessionReference reference;
  std::optional<std::string> window;
  const ContextCommandServices* services = nullptr;

  std::string identifier() const { return app.context().identifier; }
  // A missing resolver and a failed resolution both come back as nothing, so the resolver's own
  // error text is dropped here. Each action decides what an absent directory means to it: the live
  // start, for one, refuses to go on.
  std::optional<std::filesystem::path> data_directory() const {
    if (!services->data_directory) return std::nullopt;
    auto resolved = services->data_directory(identifier());
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
  }
};

// Called inside the closures, hence on the worker: the directory lookup it makes does not hold up
// the command task. Every call resolves the directory again, since nothing is cached between arms.
context_arms::ContextArmServices arm_services(const ArmInputs& in) {
  return context_arms::ContextArmServices{
      .client = *in.client,
      .owners = in.owners.diagnosis,
      .host = in.app.state<session::Host>(),
      .application_identifier = in.identifier(),
      .load_identity = in.services->load_device_identity,
      .dialogs = &in.app.dialogs(),
      .data_directory = in.data_directory(),
      .keys = in.services->keys,
      .window = in.window,
      .local_ai_validation = {in.services->local_ai_validation}};
}

// Clock and random source keep the defaults of ConsentServices, and the app identity loader is the
// program's own rather than one taken from the command services. Only the device identity loader
// and the key store can be switched by the caller.
context_consent_ipc::ConsentServices consent_services(const ArmInputs& in) {
  context_consent_ipc::ConsentServices services;
  services.sources.client = in.client;
  services.sources.owners = in.owners.diagnosis;
  services.sources.host = &in.app.state<session::Host>();
  // Without a directory the stores stay empty instead of failing here, so the consent action still
  // runs and the source recheck finds no scope stores to read.
  if (auto directory = in.data_directory()) {
    services.sources.stores =
        review_tasks::ScopeStoreAccess{in.identifier(), std::move(*directory), in.services->keys};
  }
  services.dialogs = &in.app.dialogs();
  services.window = in.window;
  services.application_identifier = in.identifier();
  services.load_device_identity = in.services->load_device_identity;
  services.load_app_identity = context_consent_ipc::app_identity_loader(in.identifier());
  return services;
}

Result<Json> consent_arm(const ArmInputs& in, const ReviewTicket& ticket, std::string_view word) {
  return context_consent_ipc::run_consent_action(consent_services(in), in.reference, ticket, word);
}

// The live kinds: the send also reaches the consent step and the live
// request policy, under the calling window.
Result<Json> live_arm(const ArmInputs& in, const context_live_ipc::LiveAction& action) {
  // The whole bundle is built for every live kind, even one that uses only the arm part. The
  // directory is therefore resolved twice, once in arm_services and once in consent_services. The
  // send function is not named in the initializer and keeps its default.
  const context_arms::ContextArmServices arm = arm_services(in);
  const context_live_actions::LiveActionServices services{
      .arm = arm,
      .audit_io = {},
      .consent = consent_services(in),
      .policy =
          context_live_policy::LivePolicyServices{
              .host = in.app.state<session::Host>(),
              .client = *in.client,
              .owners = in.owners.diagnosis,
              .application_identifier = in.identifier(),
              .load_identity = in.services->load_device_identity,
              .sync =
                  terminal_distribution::PolicySyncServices{
                      terminal_identity::program_identity_services(in.app)}},
      .window_label = in.window.value_or("")};
  return context_live_actions::run_live_action(services, in.reference, action);
}

Result<Json> policy_arm(const ArmInputs& in, const ReviewTicket& ticket) {
  // identifier() returns by value; the local copy lives until the check has returned, so the
  // services may hold either a string or a view of it.
  const std::string identifier = in.identifier();
  const context_policy_ipc::PolicyCheckServices services{
      .client = *in.client,
      .owners = in.owners.diagnosis,
      .application_identifier = identifier,
      .load_identity = in.services->load_device_identity,
      .sync =
          terminal_distribution::PolicySyncServices{
              terminal_identity::program_identity_services(in.app)},
      .data_directory = in.data_directory(),
      .keys = in.services->keys};
  return context_policy_ipc::check_inference_policy(services, in.reference, ticket);
}

Result<Json> result_arm(const ArmInputs& in, const ReviewTicket& ticket) {
  const std::string identifier = in.identifier();
  const context_result_ipc::ResultReadServices services{
      .client = *in.client,
      .owners = in.owners.diagnosis,
      .application_identifier = identifier,
      .load_identity = in.services->load_device_identity,
      .data_directory = in.data_directory(),
      .keys = in.services->keys};
  return context_result_ipc::read_inference_result(services, in.reference, ticket);
}

Result<Json> proposal_arm(const ArmInputs& in, const act::PrepareInferenceProposal& action) {
  const std::string identifier = in.identifier();
  // Kept in a local for the same reason as the identifier: it has to last for the whole
  // prepare_inference_proposal call. The printf adapter below is dereferenced unchecked, so the
  // command services must not carry a null one.
  const terminal_identity::IdentityServices identity =
      terminal_identity::program_identity_services(in.app);
  const diagnosis_proposal::ProposalServices services{
      .client = *in.client,
      .owners = in.owners.diagnosis,
      .application_identifier = identifier,
      .load_identity = in.services->load_device_identity,
      .identity = identity,
      .data_directory = in.data_directory(),
      .keys = in.services->keys,
      .adapter = *in.services->printf_adapter};
  return diagnosis_proposal::prepare_inference_proposal(services, in.reference, action.ticket,
                                                        action.selection);
}

// Indexes the name table by the variant's position, so kLiveActionVariants must list its names in
// the order of the alternatives.
std::string live_kind(const act::LocalAi& local) {
  return "local_ai " + std::string(records::kLiveActionVariants[local.action.index()]);
}

// The kinds whose complete action is handed on to run_workspace_action, which tells them apart
// again. Adding a kind to this list is all the routing it needs here.
template <class A>
constexpr bool kWorkspaceAction =
    std::is_same_v<A, act::Compile> || std::is_same_v<A, act::Load> ||
    std::is_same_v<A, act::Recheck> || std::is_same_v<A, act::PrepareInference> ||
    std::is_same_v<A, act::ResolveCitation> || std::is_same_v<A, act::Documents> ||
    std::is_same_v<A, act::Commands> || std::is_same_v<A, act::ImportDocument>;

// The arm of each kind, by the tables of the command.
PoolArm route(const ArmInputs& in, ipc::ContextAction action) {
  // Taken by position, so the name table must keep the order of the variant's alternatives. It is
  // read before the visit below moves the payload out.
  const std::string kind(ipc::kContextActionVariants[action.index()]);
  // Captures kind by reference and is used only while route runs; the PoolArm it returns holds its
  // own copy.
  const auto pooled = [&](std::string_view failure, std::function<Result<Json>()> work) {
    return PoolArm{kind, failure, std::move(work)};
  };
  // The word is captured as a view and read later on the worker, so callers must pass string
  // literals, as the three consent kinds do.
  const auto consent = [&](const ReviewTicket& ticket, std::string_view word) {
    return pooled(review_tasks::kLiveSourceWorkerFailed,
                  [in, ticket, word] { return consent_arm(in, ticket, word); });
  };
  // Both setup kinds share one function: prepare is true for the preparing kind and false for the
  // one that reads.
  const auto setup = [&](std::string attachment_id, bool prepare) {
    return pooled(saved_context_tasks::kContextWorkerFailed,
                  [in, attachment_id = std::move(attachment_id), prepare] {
                    return local_ai_setup::run_local_ai_setup(arm_services(in), in.reference,
                                                              attachment_id, prepare);
                  });
  };
  // Visits a mutable reference so that payloads can be moved into the closures; action is route's
  // own copy. The branches are chosen at compile time, and the static_assert in the last one stops
  // the build when a new kind has no arm.
  return std::visit(
      [&]<class A>(A& chosen) -> PoolArm {
        if constexpr (kWorkspaceAction<A>) {
          // The alternative is wrapped into a ContextAction again because run_workspace_action
          // takes the variant, not the single type.
          return pooled(saved_context_tasks::kContextWorkerFailed,
                        [in, action = ipc::ContextAction(std::move(chosen))] {
                          return context_workspace_actions::run_workspace_action(
                              arm_services(in), in.reference, action);
                        });
        } else if constexpr (std::is_same_v<A, act::ReviewInference>) {
          return pooled(saved_context_tasks::kContextWorkerFailed,
                        [in, request = std::move(chosen.request)] {
                          return request_review_arm::review_inference(arm_services(in),
                                                                      in.reference, request);
                        });
        } else if constexpr (std::is_same_v<A, act::CancelInferenceReview>) {
          // Needs only the client and the request owner, so no service bundle is built and a
          // cancel does not depend on the data directory or the keys.
          return pooled(saved_context_tasks::kContextWorkerFailed, [in, ticket = chosen.ticket] {
            return request_review_arm::cancel_inference_review(
                *in.client, *in.owners.diagnosis.local_request_owner, in.reference, ticket);
          });
        } else if constexpr (std::is_same_v<A, act::PrepareLocalAiSetup>) {
          return setup(std::move(chosen.attachment_id), true);
        } else if constexpr (std::is_same_v<A, act::ReadLocalAiSetup>) {
          return setup(std::move(chosen.attachment_id), false);
        } else if constexpr (std::is_same_v<A, act::AcknowledgeInferenceReview>) {
          return consent(chosen.ticket, "acknowledge");
        } else if constexpr (std::is_same_v<A, act::ReadInferenceConsent>) {
          return consent(chosen.ticket, "read");
        } else if constexpr (std::is_same_v<A, act::RevokeInferenceConsent>) {
          return consent(chosen.ticket, "revoke");
        } else if constexpr (std::is_same_v<A, act::CheckInferencePolicy>) {
          return pooled(review_tasks::kPolicySourceWorkerFailed,
                        [in, ticket = chosen.ticket] { return policy_arm(in, ticket); });
        } else if constexpr (std::is_same_v<A, act::ReadInferenceResult>) {
          return pooled(review_tasks::kOriginalSourceWorkerFailed,
                        [in, ticket = chosen.ticket] { return result_arm(in, ticket); });
        } else if constexpr (std::is_same_v<A, act::PrepareInferenceProposal>) {
          return pooled(review_tasks::kDiagnosticExecutableWorkerFailed,
                        [in, proposal = std::move(chosen)] { return proposal_arm(in, proposal); });
        } else if constexpr (std::is_same_v<A, act::LocalAi>) {
          PoolArm arm =
              pooled(context_live_actions::kSendWorkerFailed,
                     [in, live = std::move(chosen.action)] { return live_arm(in, live); });
          // Runs after the live action was moved into the closure. That works because a moved-from
          // variant keeps its index, and the index is all live_kind reads.
          arm.kind = live_kind(chosen);
          return arm;
        } else {
          // The assistant's kind runs in the command task and never gets here.
          static_assert(std::is_same_v<A, act::PersonalAi>);
          // Present so that every branch returns a PoolArm; it answers the failure sentence and
          // does no work.
          return pooled(saved_context_tasks::kContextWorkerFailed, []() -> Result<Json> {
            return fail(std::string(saved_context_tasks::kContextWorkerFailed));
          });
        }
      },
      action);
}

// One plain coroutine over a type-erased body: g++ 12 mis-destroys the
// captures of a coroutine templated over its body.
asio::awaitable<Result<Json>> run_on_pool(shell::Runtime& runtime, PoolArm arm,
                                          const ContextCommandServices* services) {
  // Moves the work out but copies kind. The services pointer goes along to the worker, so the
  // services must stay alive until the worker ends, not merely until the entry suspends.
  auto body = [work = std::move(arm.work), kind = arm.kind, services]() -> Result<Json> {
    if (services->before_arm) services->before_arm(kind);
    return work();
  };
  // On the blocking pool: every arm asks the hosted API or a provider.
  auto joined = co_await shell::spawn_blocking(runtime, std::move(body));
  // Two layers of result: the outer one is empty when the worker gave no answer and becomes the
  // arm's sentence. The inner one is the arm's own value or error and passes through unchanged.
  // arm is a by-value parameter, so its failure view is still readable after the await.
  if (!joined) co_return fail(std::string(arm.failure));
  co_return std::move(*joined);
}

}  // namespace

// client, services and owners are references held across suspension, so the caller must keep them
// alive until the awaitable has finished.
asio::awaitable<Result<Json>> handle_terminal_context_action(std::optional<shell::Window> window,
                                                             shell::AppHandle app,
                                                             desktop_api::DesktopApiClient& client,
                                                             session::SessionReference reference,
                                                             ipc::ContextAction action,
                                                             const ContextCommandServices& services,
                                                             const ContextOwners& owners) {
  // The window is judged before the arguments, so a call from a wrong window gets the window
  // sentence whatever its action contains.
  CO_TRY(command_call::require_main_window(window, commands::kNeedsMainWindow));
  CO_TRY(context_action_checks::check_context_action_arguments(action));
  // Taken out before ArmInputs is built, because this branch moves app and reference away and
  // returns.
  if (auto* personal = std::get_if<act::PersonalAi>(&action)) {
    // For this kind the hook runs in the command task itself, as no pool worker is involved.
    if (services.before_arm) services.before_arm("personal_ai");
    co_return co_await personal_actions::handle_personal_ai_action(
        std::move(app), client, owners.personal, std::move(reference),
        std::move(personal->attachment_id), std::move(personal->action), services.personal);
  }
  // app is copied, not moved, because its runtime is still needed below to start the pool work.
  ArmInputs inputs{app,
                   &client,
                   owners,
                   std::move(reference),
                   window ? std::optional(window->label) : std::nullopt,
                   &services};
  // The closure inside the arm has its own copy of inputs, so it does not depend on this frame's.
  PoolArm arm = route(inputs, std::move(action));
  co_return co_await run_on_pool(app.runtime(), std::move(arm), &services);
}

}  // namespace tessaline::terminal::context_ipc

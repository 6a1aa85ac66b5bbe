/*
 * Runs a review as one straight sequence in which later steps build on the results of earlier
 * ones. The first online binding is used to load the saved context, the destination found there is
 * resolved against the registry, and the request is prepared from both. A second binding check and
 * a second resolve follow that work, and only matching results let the diagnosis request begin and
 * pass to the owner. Cancelling takes none of this path and hands its ticket straight to the
 * consent code.
 */
#include "src/terminal/context_actions/request_review_arm.h"

#include <chrono>
#include <string>
#include <utility>

#include "src/blocking_task.h"
#include "src/terminal/context/context.h"
#include "src/terminal/context/graph_context.h"
#include "src/terminal/context_actions/saved_context_tasks.h"
#include "src/terminal/diagnosis/diagnosis_request.h"
#include "src/terminal/diagnosis/live_guards.h"
#include "src/terminal/diagnosis/retained_request.h"
#include "src/terminal/diagnosis/single_flight.h"
#include "src/terminal/records/session_binding.h"
#include "src/terminal_provider/records/registry.h"
#include "src/terminal_provider/selection.h"

namespace tessaline::terminal::request_review_arm {

namespace {

using context_arms::ContextArmServices;
using saved_context_tasks::kContextWorkerFailed;

constexpr std::chrono::seconds kReviewLifetime{120};

Result<session::Binding> check_online(const ContextArmServices& services,
                                      const session::SessionReference& reference) {
  auto checked = TRY(binding::check_session_device_binding(
      services.client, services.application_identifier, services.load_identity, reference, false));
  return std::move(checked.binding);
}

// Called twice per review with the same saved destination, so a difference between the two results
// comes from the registry side and not from the input.
Result<context::SelectedProfile> resolve(const ContextArmServices& services,
                                         const session::SessionReference& reference,
                                         const context::SelectedProfile& saved) {
  return terminal_provider::select_registry_provider(services.client, reference.origin,
                                                     reference.scope, saved);
}

}  // namespace

Result<Json> review_inference(const ContextArmServices& services,
                              const session::SessionReference& reference,
                              const ipc::ReviewRequest& request) {
  desktop_api::DesktopApiClient& client = services.client;
  // Held by this call alone: the tasks below run on this thread.
  const context_consent::GuardToken guard =
      TRY(context_consent::begin_local_request_review(services.owners.live_guard_flags));
  const session::Binding first = TRY(check_online(services, reference));
  // The earlier review goes before anything is read, whatever this one
  // comes to.
  context_request_ownership::clear_retained_request(*services.owners.local_request_owner);
  const review_tasks::ScopeStoreAccess access = TRY(context_arms::scope_store_access(services));

  context::ContextPreview saved = TRY(run_task(kContextWorkerFailed, [&] {
    return saved_context_tasks::load_review_context(access, first, request.context_id);
  }));
  // A context without an inference and one whose inference is no longer an unsent prepared one get
  // the same sentence. The earlier review is already cleared by now, so failing here leaves none
  // retained by this call.
  if (!saved.inference || !context::is_unsent_prepared_inference(*saved.inference))
    return fail(std::string(kSaveDestinationFirst));
  // Copied out because saved is moved into the preparation below, while the second resolve still
  // needs the destination.
  const context::SelectedProfile saved_destination = saved.inference->destination;
  const context::SelectedProfile chosen = TRY(resolve(services, reference, saved_destination));
  const context::GraphItemMap graph_items =
      TRY(graph_context::fetch_graph_context(saved.request.sources, first, client));
  // The task takes saved by move, so nothing after this may read it. The graph items were fetched
  // beforehand and are only passed in by reference.
  saved_context_tasks::PreparedReview prepared = TRY(run_task(kContextWorkerFailed, [&] {
    return saved_context_tasks::prepare_review_request(access, first, client.account_counter(),
                                                       std::move(saved), chosen, request.question,
                                                       graph_items);
  }));

  const session::Binding second = TRY(check_online(services, reference));
  if (session::verified_authority_differs(first, second))
    return fail(std::string(kReviewAccountChanged));
  // Resolved from the saved destination again and not from chosen, so both lookups start from the
  // same input and can be compared.
  const context::SelectedProfile again = TRY(resolve(services, reference, saved_destination));
  // The generation is compared as well as the profile: if it was 4 at the first check and is 5
  // now, the review is refused even though the destination is unchanged.
  if (terminal_provider::selected_profile_differs(chosen, again) ||
      client.account_generation() != first.account_generation)
    return fail(std::string(kReviewDestinationChanged));

  // Begun only after every comparison has passed, so a refused review opens no diagnosis request
  // and the preparation time is not taken from the 120 seconds.
  diagnosis_request::BegunDiagnosisRequest begun = TRY(diagnosis_request::begin_diagnosis_request(
      services.owners.diagnosis_flight, first, client.account_counter(), prepared.review.review_id,
      kReviewLifetime));
  // The request and its cancel guard move to the owner together; begun and prepared are spent
  // after this call.
  return context_request_ownership::retain_local_request_review(
      services.owners.local_request_owner, std::move(prepared.context), std::move(prepared.review),
      std::move(begun.request), std::move(begun.cancel_guard));
}

Result<Json> cancel_inference_review(desktop_api::DesktopApiClient& client,
                                     context_request_ownership::LocalRequestOwner& owner,
                                     const session::SessionReference& reference,
                                     const context_request_ownership::ReviewTicket& ticket) {
  return context_consent::release_live_review(client, owner, reference, ticket);
}

}  // namespace tessaline::terminal::request_review_arm

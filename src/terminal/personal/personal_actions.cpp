/*
 * Carries out one assistant action for one terminal. The entry point resolves the session binding,
 * packs everything into an ActionCall and hands it to route, which picks the arm by the variant's
 * type. Select, status and cancel finish without suspending; the other arms first take a selection
 * snapshot and stop if that fails. Work that may block goes into a closure that owns its inputs
 * and runs on a worker while the coroutine waits. Discover and preview load a connection lease
 * first, and send claims a preview before its run and finishes it afterwards.
 */
#include "src/terminal/personal/personal_actions.h"

#include <utility>
#include <variant>

#include "src/terminal/personal/personal_analysis.h"
#include "src/terminal/personal/personal_discovery.h"
#include "src/terminal/personal/personal_session.h"
#include "src/terminal/personal/records.h"
#include "src/terminal_provider/credentials.h"

namespace tessaline::terminal::personal_actions {

namespace {

using personal_owner::PersonalSelection;

// One action of a resolved terminal: what every arm reads.
struct ActionCall {
  shell::AppHandle app;
  // Not owned: it points at the client passed to the entry point, which has to outlive the whole
  // action.
  desktop_api::DesktopApiClient* client;
  std::shared_ptr<personal_owner::PersonalOwner> owner_handle;  // never null
  session::Binding binding;
  std::string attachment_id;
  PersonalActionServices services;

  personal_owner::PersonalOwner& owner() const { return *owner_handle; }
  // Returns a bare pointer. When it comes from services.runner, whoever uses it on a worker must
  // also hold that shared_ptr.
  personal_ai::ClientRunner* runner() const {
    return services.runner ? services.runner.get() : &personal_ai::embedded_client_runner();
  }
  // Save, restore, remove, discover and preview pass true; send and freshness pass false, because
  // they refer to a preview made under the existing selection.
  Result<PersonalSelection> snapshot(bool restart) const {
    return personal_owner::snapshot_personal_selection(owner(), binding, attachment_id, restart);
  }
  // Takes the selection by value: an arm that is done with it moves it in, while load_lease passes
  // a copy because its callers still need theirs.
  personal_tasks::PersonalTaskCaller caller(PersonalSelection selection) const {
    return {.app = app, .selection = std::move(selection), .services = services.tasks};
  }
};

// The common answer shape: {"selected": true, "actor": <owner id>} for a select.
Json actor_answer(std::string_view member, const session::Binding& binding) {
  Json answer = Json::object();
  answer[std::string(member)] = true;
  answer["actor"] = binding.owner_id;
  return answer;
}

Result<Json> status_answer(const ActionCall& call, personal_ai::Provider provider) {
  // A scope that cannot be built fails the action, whereas a status that cannot be read is still
  // an answer, with "connection" set to null.
  auto scope = personal_ai::personal_result(
      personal_ai::personal_connection_scope(call.app.context().identifier, call.binding));
  if (!scope) return fail(scope.error());
  auto status =
      personal_ai::read_personal_connection_status(call.owner().connections, *scope, provider);
  Json answer = Json::object();
  answer["actor"] = call.binding.owner_id;
  answer["connection"] =
      status ? personal_ai::serialize_connection_status_to_value(*status) : Json(nullptr);
  return answer;
}

// The key choice of a save; a given key is checked even when it is to be
// forgotten, and a refused one is wiped with its buffer.
Result<personal_ai::SecretInput> key_choice(personal_ipc::Save& save) {
  if (!save.secret) {
    // With no key given, forget decides between dropping the stored key and keeping it, so a save
    // that only changes the configuration leaves the key alone.
    return save.forget ? personal_ai::SecretInput::forget() : personal_ai::SecretInput::keep();
  }
  auto checked = TRY(terminal_provider::validate_connection_secret(std::move(*save.secret)));
  // Moving from the optional's value leaves the optional engaged, so it is emptied explicitly.
  save.secret.reset();
  if (save.forget) return personal_ai::SecretInput::forget();  // `checked` is wiped on return
  return personal_ai::SecretInput::replace(std::move(checked));
}

asio::awaitable<Result<Json>> save_action(ActionCall call, personal_ipc::Save save) {
  // The snapshot comes before the key check, so a save refused for its key has already restarted
  // the selection.
  auto selection = call.snapshot(true);
  if (!selection) co_return fail(selection.error());
  auto secret = key_choice(save);
  if (!secret) co_return fail(secret.error());
  // The closure owns the caller, the configuration and the key, so the worker reads nothing from
  // this coroutine's frame. It is mutable and moves its captures out, so it can run only once.
  auto body = [caller = call.caller(std::move(*selection)),
               configuration = std::move(save.configuration),
               secret = std::move(*secret)]() mutable {
    return personal_tasks::save_personal_connection_task(
        std::move(caller), std::move(configuration), std::move(secret));
  };
  co_return co_await personal_tasks::await_connection_task(call.app.runtime(), std::move(body));
}

asio::awaitable<Result<Json>> restore_action(ActionCall call, personal_ipc::Restore restore) {
  // Same course as a save, but with no key to choose: only the configuration travels to the
  // worker.
  auto selection = call.snapshot(true);
  if (!selection) co_return fail(selection.error());
  auto body = [caller = call.caller(std::move(*selection)),
               configuration = std::move(restore.configuration)]() mutable {
    return personal_tasks::restore_personal_connection_task(std::move(caller),
                                                            std::move(configuration));
  };
  co_return co_await personal_tasks::await_connection_task(call.app.runtime(), std::move(body));
}

asio::awaitable<Result<Json>> remove_action(ActionCall call, personal_ipc::Remove remove) {
  auto selection = call.snapshot(true);
  if (!selection) co_return fail(selection.error());
  // Only the provider is needed from the request, so it is copied out and the rest stays behind.
  auto body = [caller = call.caller(std::move(*selection)), provider = remove.provider]() mutable {
    return personal_tasks::remove_personal_connection_task(std::move(caller), provider);
  };
  co_return co_await personal_tasks::await_connection_task(call.app.runtime(), std::move(body));
}

using Lease = std::shared_ptr<const personal_ai::PersonalConnectionLease>;

// The provider's saved connection, loaded on the blocking pool.
asio::awaitable<Result<Lease>> load_lease(const ActionCall& call,
                                          const PersonalSelection& selection,
                                          personal_ai::Provider provider) {
  // Both parameters of this coroutine are references, so it must be awaited while the caller's
  // `call` and selection are alive, as both callers do at once.
  auto body = [caller = call.caller(selection), provider]() mutable {
    return personal_tasks::load_personal_connection_task(std::move(caller), provider);
  };
  co_return co_await personal_tasks::await_connection_task(call.app.runtime(), std::move(body));
}

asio::awaitable<Result<Json>> discover_action(ActionCall call, personal_ipc::Discover discover) {
  auto selection = call.snapshot(true);
  if (!selection) co_return fail(selection.error());
  // The selection stays with this coroutine during the load, because the run context below takes
  // it over afterwards.
  auto lease = co_await load_lease(call, *selection, discover.provider);
  if (!lease) co_return fail(lease.error());
  // The body holds the test's runner too: a command task dropped while the
  // body runs must not take the runner away from it.
  auto body = [context = personal_ai::ClientRunContext{.app = call.app,
                                                       .selection = std::move(*selection),
                                                       .lease = std::move(*lease),
                                                       .runner = call.runner()},
               keep = call.services.runner]() {
    // Not a mutable closure: the context is only read here, and `keep` is never named because
    // holding it is its whole purpose.
    return personal_discovery::discover_personal_models(context);
  };
  co_return co_await personal_tasks::await_connection_task(call.app.runtime(), std::move(body));
}

asio::awaitable<Result<Json>> preview_action(ActionCall call, personal_ipc::Preview preview) {
  auto selection = call.snapshot(true);
  if (!selection) co_return fail(selection.error());
  auto lease = co_await load_lease(call, *selection, preview.provider);
  if (!lease) co_return fail(lease.error());
  // Runs back on the coroutine once the lease is loaded. The terminal may have changed during that
  // wait, and the callee checks the session again after its capture.
  co_return personal_analysis::prepare_personal_analysis_preview(
      call.app, *selection, std::move(*lease), preview.question, call.services.preview_expiry);
}

asio::awaitable<Result<Json>> send_action(ActionCall call, personal_ipc::Send send) {
  auto selection = call.snapshot(false);
  if (!selection) co_return fail(selection.error());
  // Claimed before any worker starts, so a request that cannot be claimed never reaches the
  // client.
  auto run = personal_analysis::claim_personal_analysis_send(call.app, *selection, send.request_id,
                                                             call.runner());
  if (!run) co_return fail(run.error());
  // As in discovery, the body holds the runner it was given.
  auto body = [run = std::move(*run), keep = call.services.runner]() mutable {
    return personal_ai::run_personal_cli_analysis(std::move(run));
  };
  // Spawned directly, not through await_connection_task, because the run's own result has to reach
  // the finishing step unopened.
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(body));
  // This tests only whether the worker itself delivered. A run that failed is a value inside
  // *joined, and finish_personal_analysis_send turns it into the answer's error.
  if (!joined) co_return fail(std::string(personal_tasks::kConnectionWorkerFailed));
  // Uses the selection taken before the run, so a change of terminal in the meantime can be
  // detected.
  co_return personal_analysis::finish_personal_analysis_send(call.app, *selection, send.request_id,
                                                             std::move(*joined));
}

asio::awaitable<Result<Json>> route(ActionCall call, personal_ipc::PersonalAction action) {
  namespace ipc = personal_ipc;
  // The first three arms take no snapshot, so they neither restart the selection nor fail for lack
  // of one.
  if (std::holds_alternative<ipc::Select>(action)) {
    personal_owner::select_personal_terminal(call.owner(), call.binding, call.attachment_id);
    co_return actor_answer("selected", call.binding);
  }
  if (auto* status = std::get_if<ipc::Status>(&action)) {
    co_return status_answer(call, status->provider);
  }
  if (std::holds_alternative<ipc::Cancel>(action)) {
    personal_owner::cancel_personal_analysis(call.owner(), call.binding, call.attachment_id);
    Json answer = Json::object();
    answer["cancelled"] = true;
    co_return answer;
  }
  // get_if points into `action`, which lives in this frame until the awaited arm ends. Each arm
  // from here on returns, so moving `call` out leaves no later use of it.
  if (auto* save = std::get_if<ipc::Save>(&action)) {
    co_return co_await save_action(std::move(call), std::move(*save));
  }
  if (auto* restore = std::get_if<ipc::Restore>(&action)) {
    co_return co_await restore_action(std::move(call), std::move(*restore));
  }
  if (auto* remove = std::get_if<ipc::Remove>(&action)) {
    co_return co_await remove_action(std::move(call), std::move(*remove));
  }
  if (auto* discover = std::get_if<ipc::Discover>(&action)) {
    co_return co_await discover_action(std::move(call), std::move(*discover));
  }
  if (auto* preview = std::get_if<ipc::Preview>(&action)) {
    co_return co_await preview_action(std::move(call), std::move(*preview));
  }
  if (auto* send = std::get_if<ipc::Send>(&action)) {
    co_return co_await send_action(std::move(call), std::move(*send));
  }
  // The last alternative is taken by std::get without a test. A type added to the variant without
  // an arm above would throw std::bad_variant_access here.
  const auto& freshness = std::get<ipc::Freshness>(action);
  auto selection = call.snapshot(false);
  if (!selection) co_return fail(selection.error());
  co_return personal_analysis::personal_preview_freshness(call.app, *selection,
                                                          freshness.request_id);
}

}  // namespace

asio::awaitable<Result<Json>> handle_personal_ai_action(
    shell::AppHandle app, desktop_api::DesktopApiClient& client,
    std::shared_ptr<personal_owner::PersonalOwner> owner, session::SessionReference reference,
    std::string attachment_id, personal_ipc::PersonalAction action,
    PersonalActionServices services) {
  // Must come before the moves below, since it still reads app and attachment_id. Nothing is
  // routed for a terminal that does not resolve.
  auto binding =
      personal_session::resolve_personal_session_binding(app, client, reference, attachment_id);
  if (!binding) co_return fail(binding.error());
  ActionCall call{.app = std::move(app),
                  .client = &client,
                  .owner_handle = std::move(owner),
                  .binding = std::move(*binding),
                  .attachment_id = std::move(attachment_id),
                  .services = std::move(services)};
  co_return co_await route(std::move(call), std::move(action));
}

}  // namespace tessaline::terminal::personal_actions

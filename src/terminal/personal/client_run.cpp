/*
 * Funnels each client call through a single gate that decides whether the runner may be reached.
 * The four entry functions differ only in the client they name and in the freshness test they
 * bind, either to a preview or to the session. They borrow the flag, clock and runner from the
 * caller's context, which must stay alive until the call returns. The gate runs on the caller's
 * thread and stops at the first check that fails.
 */
#include "src/terminal/personal/client_run.h"

#include <limits>
#include <utility>

#include "src/desktop_api.h"
#include "src/terminal/personal/personal_session.h"

namespace tessaline::personal_ai {

PersonalFailure client_unverified(LocalClient client) {
  return client == LocalClient::codex ? PersonalFailure::codex_unverified()
                                      : PersonalFailure::grok_unverified();
}

namespace {

class EmbeddedClientRunner final : public ClientRunner {
 public:
  PersonalResult<ClientOutput> run(LocalClient client, const ChildCommand&, std::string_view,
                                   std::chrono::steady_clock::time_point) override {
    return std::unexpected(client_unverified(client));
  }
};

// Compares against the room left, since the plain sum could wrap. With a at the maximum less 10
// and b at 20, a wrapped sum would be 9 and pass the size limit; here the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The owner's clock is not the owner's to keep: it outlives the owner.
const Clock& owner_clock(const ClientRunContext& context) {
  return *terminal::personal_owner::selection_owner(context.selection)->clock;
}

ClientStepChecks checks_of(const ClientRunContext& context, std::function<bool()> fresh) {
  return ClientStepChecks{.cancelled = &context.selection.cancel->cancelled,
                          .fresh = std::move(fresh),
                          .clock = &owner_clock(context),
                          .runner = context.runner};
}

// Captures by reference, which holds because the step finishes before the function that built this
// returns. The state is looked at when the step calls it, not when it is built. A missing lease
// counts as stale.
std::function<bool()> preview_fresh(const ClientRunContext& context,
                                    const PreviewFreshness& preview) {
  return [&context, &preview] {
    return context.lease && terminal::personal_session::personal_preview_still_current(
                                *context.lease, context.app, context.selection, preview.expires_at,
                                preview.request_id, preview.recapture);
  };
}

// Has no expiry or request id to compare, as no preview exists yet in this form. The lease's flag
// is read before the session is looked up.
std::function<bool()> session_fresh(const ClientRunContext& context) {
  return [&context] {
    return context.lease && context.lease->is_current() &&
           terminal::personal_session::owned_session_from_state(context.app, context.selection);
  };
}

}  // namespace

// One instance created on first use and shared by all callers; it has no state, so concurrent
// calls do not affect each other.
ClientRunner& embedded_client_runner() {
  static EmbeddedClientRunner runner;
  return runner;
}

PersonalResult<ClientOutput> run_client_step(LocalClient client, ClientInvocation invocation,
                                             const ClientStepChecks& checks) {
  // Exactly the limit passes: 2,097,000 counted bytes plus 152 of input is accepted, plus 153 is
  // refused.
  if (saturating_add(invocation.counted_bytes, invocation.input.size()) > kClientInputLimit) {
    return std::unexpected(PersonalFailure::size_limit());
  }
  // A missing flag is treated as cancelled, so a step that cannot be cancelled does not run.
  if (checks.cancelled == nullptr || checks.cancelled->load()) {
    return std::unexpected(PersonalFailure::request_cancelled());
  }
  if (!checks.fresh || !checks.fresh()) {
    // The flag is read a second time because a cancel may arrive while the freshness test is
    // running.
    return std::unexpected(PersonalFailure::selection_changed_unless(checks.cancelled->load()));
  }
  if (checks.clock->steady_now() >= invocation.deadline) {
    return std::unexpected(PersonalFailure::timed_out());
  }
  // A null runner falls back to the embedded one, which starts nothing. The input is passed as a
  // view into the invocation owned by this call, so a runner must not keep it after returning.
  ClientRunner& runner = checks.runner ? *checks.runner : embedded_client_runner();
  return runner.run(client, invocation.command, invocation.input.view(), invocation.deadline);
}

PersonalResult<ClientOutput> run_local_client(ClientInvocation invocation,
                                              const ClientRunContext& context,
                                              const PreviewFreshness& preview) {
  return run_client_step(LocalClient::codex, std::move(invocation),
                         checks_of(context, preview_fresh(context, preview)));
}

PersonalResult<ClientOutput> run_grok_client(ClientInvocation invocation,
                                             const ClientRunContext& context,
                                             const PreviewFreshness& preview) {
  return run_client_step(LocalClient::grok, std::move(invocation),
                         checks_of(context, preview_fresh(context, preview)));
}

PersonalResult<ClientOutput> run_local_client_for_session(ClientInvocation invocation,
                                                          const ClientRunContext& context) {
  return run_client_step(LocalClient::codex, std::move(invocation),
                         checks_of(context, session_fresh(context)));
}

PersonalResult<ClientOutput> run_grok_client_for_session(ClientInvocation invocation,
                                                         const ClientRunContext& context) {
  return run_client_step(LocalClient::grok, std::move(invocation),
                         checks_of(context, session_fresh(context)));
}

}  // namespace tessaline::personal_ai

/*
 * Turns a selection of reviewed proposals into a batch request signed by this app's device key. It
 * checks the input locally, resolves the signed-in identity and its device, inspects the local
 * executable, gathers each proposal's review and session target, then the accepted source, and
 * only at the end builds and signs. One expiry check, tied to the account generation and start
 * time taken at the outset, is repeated between the steps, so a lapsed preparation stops before
 * the next one. The command body runs all of this on the blocking pool.
 */
#include "src/governed/batch_broker/prepare.h"

#include <utility>
#include <vector>

#include "common/uuid.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api/metadata.h"
#include "src/governed/batch/frozen_plan.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/records/workspace_scope.h"
#include "src/review/records.h"
#include "src/terminal_identity/commands.h"
#include "src/terminal_identity/identity_records.h"
#include "src/terminal_proposal.h"

namespace tessaline::terminal_batch_broker {
namespace {

using terminal_identity::reply_member;

// Each limit bounds one reply. The review and target limits apply per proposal, so three proposals
// may bring up to 3 * (32,768 + 32,768) = 196,608 bytes.
constexpr std::size_t kDeviceListLimit = 65'536;
constexpr std::size_t kReviewLimit = 32'768;
constexpr std::size_t kTargetLimit = 32'768;
constexpr std::size_t kAcceptedSourceLimit = 2'097'152;

}  // namespace

Result<Json> prepare_batch_request(const BatchPrepareServices& services,
                                   const BatchPrepareRequest& request) {
  const terminal_identity::IdentityServices& identity = services.identity;
  desktop_api::DesktopApiClient& client = identity.client;
  const policy::Scope& scope = request.scope;
  // Selection, scope and device id are checked before the first request, so malformed input fails
  // without any traffic.
  TRY(terminal_batch::validate_batch_selection(request.selection));
  const std::string base =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  if (!uuid::is_canonical_uuid(request.device_id)) return fail("Invalid enrolled device.");
  // Both values must be taken before the first request: read later, they would miss an account
  // change or time that passed while the identity was being fetched. The steady clock is
  // unaffected by changes to the system time.
  const std::uint64_t generation = client.account_generation();
  const auto started = identity.clock.steady_now();
  // Holds no result of its own; every call asks again with the same generation and start time.
  auto window = [&] {
    return terminal_proposal::batch_preparation_expired_error(client, generation, started,
                                                              identity.clock);
  };
  // Before each review request the same check says what it guards.
  auto source_window = [&]() -> Result<void> {
    if (!window()) return fail(std::string(kBatchSourcePreparationExpired));
    return {};
  };

  const terminal_identity::AppIdentity signed_in =
      TRY(terminal_identity::fetch_app_identity(identity, request.origin, scope, false));
  TRY(window());
  const Json devices = TRY(desktop_api::terminal_metadata_request_limited(
      client, request.origin, base + "/devices", kDeviceListLimit));
  TRY(window());
  if (terminal_identity::count_active_device_key_entries(
          reply_member(devices, "devices"), signed_in.device_key.public_key_text(),
          signed_in.owner_id, request.device_id, scope) == 0)
    return fail("The original enrolled key does not match this application.");
  // Taken once, so every proposal is checked against the same digest that goes into the batch
  // inputs.
  const std::string executable_digest =
      TRY(platform::inspect_printf_guarded(*services.printf, "Diagnostic inspection unavailable."));
  TRY(window());

  // Initialised by position, so the order must follow the struct's members. The empty slots and
  // the closing 0 are filled below: entries and session targets in the loop, the accepted source
  // and issue time after it.
  terminal_batch::FrozenBatchInputs inputs{scope,
                                           signed_in.owner_id,
                                           request.device_id,
                                           request.selection,
                                           {},
                                           {},
                                           {},
                                           executable_digest,
                                           0};
  for (const terminal_batch::Reference& reference : request.selection.proposals) {
    TRY(source_window());
    const Json answer = TRY(desktop_api::terminal_metadata_request_limited(
        client, request.origin,
        base + "/proposals/" + reference.proposal_id + "/revisions/" +
            std::to_string(reference.revision),
        kReviewLimit));
    auto response = review::read_review_response(answer);
    if (!response) return fail("Invalid immutable command review.");
    TRY(window());
    // Each review is held to its reference here, so a refused one ends the
    // preparation before anything of the next reference is requested.
    TRY(terminal_runbook_authorization::check_printf_literal_proposal(
        response->entry, scope, signed_in.owner_id, request.device_id, reference.proposal_id,
        reference.revision, reference.review_digest, executable_digest));
    // The session id is read from the entry here, before the entry is moved into `inputs`;
    // swapping these steps would read a moved-from value.
    const Json target = TRY(desktop_api::terminal_metadata_request_limited(
        client, request.origin,
        base + "/sessions/" + response->entry.record.proposal.session_id + "/target",
        kTargetLimit));
    TRY(window());
    // Entry and target are appended as a pair, so index i in both lists belongs to proposal i of
    // the selection.
    inputs.entries.push_back(std::move(response->entry));
    inputs.session_targets.push_back(target);
  }
  inputs.accepted_source = TRY(desktop_api::terminal_metadata_request_limited(
      client, request.origin, base + "/targets", kAcceptedSourceLimit));
  TRY(window());
  // Read after all the fetching, because verify_frozen_batch allows 120 s between issue and
  // creation. Work begun at 1000 and reaching this line at 1090 is stamped 1090, so a record
  // created at 1130 is 40 s away, not 130.
  auto now = current_unix_time(identity.clock);
  if (!now) return fail("Invalid system clock.");
  inputs.issued_at = *now;
  Json batch_request = TRY(terminal_batch::build_frozen_batch_request(inputs, identity.random));
  TRY(window());
  // The text is derived from the finished request before that request is moved into the reply, so
  // the signature covers exactly what is returned. The expiry check just above is the last one
  // before the key is used.
  const std::string text = TRY(terminal_batch::batch_request_signing_text(batch_request));
  std::string signature = TRY(signed_in.device_key.sign_text(text));
  Json reply = Json::object();
  reply["request"] = std::move(batch_request);
  reply["signature"] = std::move(signature);
  return reply;
}

asio::awaitable<Result<Json>> terminal_batch_prepare_body(command_call::CommandContext& call,
                                                          BatchPrepareRequest request) {
  // The closure owns the services and the request, so the pool thread does not depend on this
  // coroutine's parameters.
  auto flow = [services =
                   BatchPrepareServices{terminal_identity::program_identity_services(call.app)},
               request = std::move(request)]() { return prepare_batch_request(services, request); };
  // On the blocking pool: the preparation asks the hosted API.
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(flow));
  // An empty `joined` means the task itself gave no result; a failure inside the preparation
  // arrives as the inner result and keeps its own sentence.
  if (!joined) co_return fail("Diagnostic inspection unavailable.");
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal_batch_broker

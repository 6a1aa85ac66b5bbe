/*
 * Turns a chosen diagnostic proposal into a signed review request. Preparation goes from local
 * checks to the account identity, device list, session target, published policies and executable
 * digest, which resolve_proposal_references then joins into one record. The account generation is
 * read before the first request and compared again just before signing, so a record gathered
 * across an account change is not signed. The coroutine at the end moves this blocking work to the
 * pool, and the batch check pairs the same generation comparison with a time window.
 */
#include "src/terminal_proposal.h"

#include "common/json_equality.h"
#include "common/uuid.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api/metadata.h"
#include "src/records/canonical_json.h"
#include "src/records/workspace_scope.h"
#include "src/terminal_identity/commands.h"
#include "src/terminal_identity/identity_records.h"
#include "src/terminal_proposal/request_checks.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_proposal {
namespace {

using terminal_identity::reply_member;

// 2^53 - 1, the top of the range in which a double holds each integer exactly; a larger generation
// could be altered by a JSON reader that uses doubles.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;

// The type test has to come first, because get_ref throws on a value that is not a string. A
// number or null just fails to match.
bool is_text(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool parses_as_uuid(const Json& value) {
  return value.is_string() && uuid::is_uuid(value.get_ref<const std::string&>());
}

Json selection_value(const Selection& s) {
  Json value = Json::object();
  value["proposal_id"] = s.proposal_id;
  value["revision"] = s.revision;
  // A first revision carries an explicit null here, so the selection has the same six members
  // whether or not there is an earlier digest.
  value["previous_digest"] = s.previous_digest ? Json(*s.previous_digest) : Json(nullptr);
  value["literal"] = s.literal;
  value["timeout_seconds"] = s.timeout_seconds;
  value["output_limit_bytes"] = s.output_limit_bytes;
  return value;
}

// Ties the target to the caller's scope, device and session, and requires its current revision to
// be the binding itself. accepted must be the JSON value true; the string "true" or the number 1
// does not pass. json_equal shows only that two ids are the same value, so the caller still has to
// test that binding_id is a UUID.
bool current_accepted_target(const policy::Scope& scope, std::string_view device_id,
                             std::string_view session_id, const Json& target, const Json& binding,
                             std::string_view executable_digest) {
  const Json& current = reply_member(target, "target");
  return is_text(reply_member(target, "status"), "current") &&
         reply_member(current, "accepted") == Json(true) &&
         is_text(reply_member(binding, "tenant_id"), scope.tenant_id) &&
         is_text(reply_member(binding, "workspace_id"), scope.workspace_id) &&
         is_text(reply_member(binding, "device_id"), device_id) &&
         is_text(reply_member(binding, "session_id"), session_id) &&
         json_equal(reply_member(current, "revision_id"), reply_member(binding, "binding_id")) &&
         policy::is_hex_digest_64(executable_digest);
}

}  // namespace

Result<Json> resolve_proposal_references(const policy::Scope& scope, std::string_view device_id,
                                         std::string_view session_id, const Selection& selection,
                                         const Json& session_target, const Json& policies,
                                         std::string_view executable_digest,
                                         std::uint64_t issued_at, RandomSource& random) {
  // prepare_command_proposal has already made this check, but the function is also declared in the
  // header and must hold its rule for a direct caller.
  TRY(terminal_provider::check_finite_diagnostic_proposal(selection));
  const Json& binding = reply_member(session_target, "binding");
  const Json& published = reply_member(policies, "published");
  if (!current_accepted_target(scope, device_id, session_id, session_target, binding,
                               executable_digest))
    return fail("A current accepted session target is required.");
  const Json& binding_id = reply_member(binding, "binding_id");
  const Json& accepted_revision_id = reply_member(binding, "accepted_revision_id");
  const Json& policy_revision_id = reply_member(published, "revision_id");
  if (!parses_as_uuid(binding_id) || !parses_as_uuid(accepted_revision_id) ||
      !parses_as_uuid(policy_revision_id))
    return fail("Proposal references unavailable.");
  const Json& generation = reply_member(published, "generation");
  const Json& digest = reply_member(published, "digest");
  // The type test guards the reads after it: -1, 2.0 or a string is refused before get runs. A
  // Json built from a signed int is refused as well, so a document made in code needs an unsigned
  // value.
  if (!generation.is_number_unsigned() || generation.get<std::uint64_t>() < 1 ||
      generation.get<std::uint64_t>() > kMaxSafeInteger || !digest.is_string() ||
      !policy::is_hex_digest_64(digest.get_ref<const std::string&>()))
    return fail("A published policy reference is required.");

  Json record = Json::object();
  record["schema_version"] = 1;
  record["kind"] = "printf_proposal_request";
  record["tenant_id"] = scope.tenant_id;
  record["workspace_id"] = scope.workspace_id;
  record["device_id"] = device_id;
  record["session_id"] = session_id;
  record["request_id"] = TRY(uuid::random_v4(random));
  record["selection"] = selection_value(selection);
  record["accepted_revision_id"] = accepted_revision_id;
  record["target_binding_id"] = binding_id;
  record["policy_revision_id"] = policy_revision_id;
  record["policy_generation"] = generation;
  record["policy_digest"] = digest;
  record["executable_digest"] = executable_digest;
  record["issued_at"] = issued_at;
  return record;
}

Result<Json> prepare_command_proposal(const ProposalServices& services,
                                      const ProposalRequest& request) {
  const terminal_identity::IdentityServices& identity = services.identity;
  const policy::Scope& scope = request.scope;
  TRY(terminal_provider::check_finite_diagnostic_proposal(request.selection));
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  if (!uuid::is_uuid(request.device_id)) return fail("Invalid device identity.");
  if (!uuid::is_uuid(request.session_id)) return fail("Invalid session identity.");
  // Read ahead of the identity, so that an account change during a later request shows up in the
  // comparison before signing.
  const std::uint64_t generation = identity.client.account_generation();
  const terminal_identity::AppIdentity signed_in =
      TRY(terminal_identity::fetch_app_identity(identity, request.origin, scope, false));
  const std::string base =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));

  const Json devices = TRY(desktop_api::terminal_metadata_request(
      identity.client, request.origin, base + "/devices", std::nullopt, std::nullopt));
  // One active entry matching this key, owner, device and scope is enough. With none, the
  // signature below would come from a key the workspace does not list for the device.
  if (terminal_identity::count_active_device_key_entries(
          reply_member(devices, "devices"), signed_in.device_key.public_key_text(),
          signed_in.owner_id, request.device_id, scope) == 0)
    return fail("The enrolled device key does not match this application.");
  const Json target = TRY(desktop_api::terminal_metadata_request(
      identity.client, request.origin, base + "/sessions/" + request.session_id + "/target",
      std::nullopt, std::nullopt));
  if (!is_text(reply_member(reply_member(target, "binding"), "owner_id"), signed_in.owner_id))
    return fail("Proposal session identity mismatch.");
  const Json policies = TRY(desktop_api::terminal_metadata_request(
      identity.client, request.origin, base + "/policies", std::nullopt, std::nullopt));

  const std::string executable_digest =
      TRY(platform::inspect_printf_guarded(services.printf, "Diagnostic inspection unavailable."));
  // Taken after the hosted reads, so issued_at marks when the record is assembled, not when the
  // call began.
  const std::uint64_t issued_at = TRY(current_unix_time(identity.clock));
  Json record = TRY(resolve_proposal_references(scope, request.device_id, request.session_id,
                                                request.selection, target, policies,
                                                executable_digest, issued_at, identity.random));
  if (identity.client.account_generation() != generation)
    return fail("Application session changed.");
  std::string text = TRY(terminal_identity::canonical_json_bounded(record, kReviewRequestBound));
  // The signed text is the tag, a newline and the canonical record. The bound was applied before
  // this insertion, which adds 31 + 1 = 32 bytes. The returned request does not contain the tag,
  // so whoever verifies the signature must put the same prefix in front.
  text.insert(0, std::string(kReviewRequestTag) + "\n");
  std::string signature = TRY(signed_in.device_key.sign_text(text));
  Json reply = Json::object();
  reply["request"] = std::move(record);
  reply["signature"] = std::move(signature);
  return reply;
}

Result<void> batch_preparation_expired_error(const desktop_api::DesktopApiClient& client,
                                             std::uint64_t generation,
                                             std::chrono::steady_clock::time_point started,
                                             const Clock& clock) {
  // Elapsed time is rounded down to whole seconds: 29.9 s gives 29 and is still fresh, 30.0 s
  // gives 30 and is not. A changed generation expires the batch at once, however little time has
  // passed.
  const auto elapsed = clock.steady_now() - started;
  const bool fresh = client.account_generation() == generation &&
                     (elapsed < elapsed.zero() ||
                      std::chrono::floor<std::chrono::seconds>(elapsed) < kBatchPreparationWindow);
  if (!fresh) return fail(std::string(kBatchPreparationExpired));
  return {};
}

asio::awaitable<Result<Json>> terminal_proposal_prepare_body(command_call::CommandContext& call,
                                                             ProposalRequest request) {
  // The closure takes the request by move and holds its own ProposalServices, because it runs on a
  // pool thread while this coroutine is suspended.
  auto flow = [services = ProposalServices{terminal_identity::program_identity_services(call.app)},
               request = std::move(request)]() {
    return prepare_command_proposal(services, request);
  };
  // On the blocking pool: the preparation asks the hosted API.
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(flow));
  // Two results are nested here. A failed outer one means the pool task delivered no answer and
  // gets a fixed sentence; a refusal by the preparation sits in the inner one and is returned with
  // its own sentence.
  if (!joined) co_return fail("Diagnostic inspection unavailable.");
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal_proposal

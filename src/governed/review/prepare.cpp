/*
 * Turns a selected runbook command into a signed request through one long chain in which the first
 * failed step ends the call. The command bodies move the request onto the blocking pool, where
 * prepare_runbook_command first judges identifiers, then reads the hosted answers one after
 * another, then runs the reviews on them and hands everything to the request builder. The path
 * helpers and the base prefix are shared by those reads. The clock and the account generation are
 * read at chosen points of the chain, so reordering steps changes what is checked. Only a request
 * that got through all of it reaches the device key.
 */
#include "src/governed/review/prepare.h"

#include <utility>

#include "common/uuid.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api/metadata.h"
#include "src/governed/review/compensation_review.h"
#include "src/governed/review/evaluation.h"
#include "src/governed/runbook/command_request.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/records.h"
#include "src/governed/runbook/revision.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/reader_helpers.h"
#include "src/records/record_reader.h"
#include "src/records/workspace_scope.h"
#include "src/terminal_identity/commands.h"
#include "src/terminal_identity/identity_records.h"
#include "terminal-policy/src/envelope.h"

namespace tessaline::terminal_runbook {
namespace {

using terminal_identity::reply_member;

// Each limit goes as the last argument with the request for its own resource, so one oversized
// answer cannot use the allowance of another.
constexpr std::size_t kDevicesLimit = 65'536;
constexpr std::size_t kRevisionLimit = 524'288;
constexpr std::size_t kPreparationLimit = 32'768;
constexpr std::size_t kCompensationLimit = 262'144;
// Larger than the 1,048,576 bound under which conditions.cpp hashes the snapshot record: the
// 51,424 left over make room for the digest and the wrapper around the snapshot.
constexpr std::size_t kConditionsLimit = 1'100'000;
constexpr std::size_t kDependenciesLimit = 1'100'000;
constexpr std::size_t kTargetLimit = 65'536;
constexpr std::size_t kPoliciesLimit = 65'536;
// Fills the proposal member of the Selection that fetch_runbook_dependencies builds just to run
// the source binding check. It goes into no request path and no signed text.
constexpr std::string_view kCheckProposalId = "10000000-0000-4000-8000-000000000001";

std::unexpected<Error> refuse() {
  return fail(std::string(kRunbookSourceRefusal));
}

// "{base}/runbooks/{runbook_id}/revisions/{runbook_revision}"
std::string revision_path(std::string_view base, const policy::Source& source) {
  // The identifiers are joined as they stand, so check_runbook_source_binding has to pass before a
  // path is built. With runbook "rb" at revision 3 the result is base +
  // "/runbooks/rb/revisions/3".
  std::string path(base);
  path += "/runbooks/";
  path += source.runbook_id;
  path += "/revisions/";
  path += std::to_string(source.runbook_revision);
  return path;
}

// The revision path with "/steps/{step_id}/commands/{command_index}".
std::string command_path(std::string_view base, const policy::Source& source) {
  // Continues the revision path; step "s1" and command 0 add "/steps/s1/commands/0". The
  // preparation, compensation and dependencies reads append their own last segments to it.
  return revision_path(base, source) + "/steps/" + source.step_id + "/commands/" +
         std::to_string(source.command_index);
}

// Gives back a reference, so the fallback must be a static null and not a temporary. A member that
// is not a string reads as null, which equals no string and spares callers the exception get_ref
// throws on a wrong type.
const Json& text_member(const Json& object, const char* name) {
  const Json& value = reply_member(object, name);
  static const Json kNull;
  return value.is_string() ? value : kNull;
}

// The step's preparation response (read 4a) or compensation response
// (read 4b) in its shape, the latter naming the selected grant and receipt.
Result<Json> read_step_command(desktop_api::DesktopApiClient& client, const PrepareRequest& r,
                               std::string_view base) {
  const policy::Source& source = r.selection.source;
  if (!r.compensation) {
    Json answer = TRY(desktop_api::terminal_metadata_request_limited(
        client, r.origin, command_path(base, source) + "/preparation", kPreparationLimit));
    // The caller keeps the answer as a const value and indexes it, which the JSON library allows
    // only for keys that exist; this check establishes that.
    TRY(all_keys_present(answer, {"preparation"}));
    return answer;
  }
  // Both identifiers were checked for their form at the start of prepare_runbook_command, before
  // they become path segments here.
  Json answer = TRY(desktop_api::terminal_metadata_request_limited(
      client, r.origin,
      command_path(base, source) + "/compensation/" + r.compensation->grant_id + "/" +
          r.compensation->receipt_digest,
      kCompensationLimit));
  TRY(all_keys_present(answer, {"preparation", "compensation"}));
  const Json& named =
      reply_member(reply_member(answer["compensation"], "snapshot"), "compensation");
  const Json& grant_id = text_member(named, "grant_id");
  const Json& receipt_digest = text_member(named, "receipt_digest");
  // The answer must name the very grant and receipt that were asked for. A missing or non-string
  // member is null here, compares unequal and is refused as well.
  TRY(runbook_conditions_error(grant_id == r.compensation->grant_id &&
                               receipt_digest == r.compensation->receipt_digest));
  return answer;
}

}  // namespace

Result<std::optional<Json>> fetch_runbook_dependencies(
    desktop_api::DesktopApiClient& client, std::string_view origin, const policy::Scope& scope,
    std::string_view user_id, const Json& revision_entry, const Json& source) {
  // The span does not own the steps, and the step pointer found in it below does not either, so
  // both are used only while the revision entry is alive.
  const std::span<const Json> steps = TRY(parse_runbook_revision(revision_entry, scope, user_id));
  const Result<policy::Source> read = records::read_json_value<policy::Source>(source);
  if (!read) return refuse();
  // The source arrives as JSON from the caller, so its binding is checked again here, before its
  // identifiers go into a path.
  TRY(check_runbook_source_binding(Selection{*read, std::string(kCheckProposalId), 1, 1}));
  const Json* step = records::find_step_by_id(steps, read->step_id);
  if (!step) return refuse();
  // empty() holds for null as well as for [], so both mean that no request is made. The caller
  // sees an empty optional, which differs from a failed read.
  if (reply_member(*step, "dependencies").empty()) return std::optional<Json>();
  const std::string base =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  Json answer = TRY(desktop_api::terminal_metadata_request_limited(
      client, origin, command_path(base, *read) + "/dependencies", kDependenciesLimit));
  return std::optional<Json>(std::move(answer));
}

Result<Json> prepare_runbook_command(const PrepareServices& services, const PrepareRequest& r) {
  const terminal_identity::IdentityServices& identity = services.identity;
  desktop_api::DesktopApiClient& client = identity.client;
  const policy::Scope& scope = r.scope;
  // The compensation's own identifiers are judged before anything else.
  if (r.compensation)
    TRY(runbook_conditions_error(uuid::is_canonical_uuid(r.compensation->grant_id) &&
                                 policy::is_hex_digest_64(r.compensation->receipt_digest)));
  // Comes before the first read because the runbook, step and command of the selection become path
  // segments.
  TRY(check_runbook_source_binding(r.selection));
  const std::string base =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  // The session id becomes a path segment of the target read below.
  TRY(runbook_conditions_error(uuid::is_canonical_uuid(r.device_id) &&
                               uuid::is_canonical_uuid(r.session_id)));
  // Taken before the identity is fetched, so that an account change during any later read or
  // review shows as a different number in the comparison before signing.
  const std::uint64_t generation = client.account_generation();
  // The identity supplies both the owner id that the reviews use as the actor and the key that
  // signs at the end, so the two belong to one account.
  const terminal_identity::AppIdentity signed_in =
      TRY(terminal_identity::fetch_app_identity(identity, r.origin, scope, false));
  const std::string& user_id = signed_in.owner_id;

  const Json devices = TRY(desktop_api::terminal_metadata_request_limited(
      client, r.origin, base + "/devices", kDevicesLimit));
  // The public half of the signing key is what must be enrolled and active for r.device_id. Doing
  // this early ends the call for another key before the revision is asked for.
  TRY(terminal_identity::check_active_device_key(devices, scope, user_id, r.device_id,
                                                 signed_in.device_key.public_key_text(),
                                                 kRunbookSourceRefusal));
  const Json revision = TRY(desktop_api::terminal_metadata_request_limited(
      client, r.origin, revision_path(base, r.selection.source), kRevisionLimit));
  TRY(all_keys_present(revision, {"entry"}));
  const Json& entry = revision["entry"];
  const Json step_command = TRY(read_step_command(client, r, base));
  // The conditions, the session target and the policies are bounded in size here and otherwise
  // handed on unread to the request builder.
  const Json conditions = TRY(desktop_api::terminal_metadata_request_limited(
      client, r.origin, revision_path(base, r.selection.source) + "/conditions", kConditionsLimit));
  // One JSON form of the selected source serves the dependencies read and both reviews, so they
  // all compare against the same value.
  const Json source = records::write_json(r.selection.source);
  const std::optional<Json> dependencies =
      TRY(fetch_runbook_dependencies(client, r.origin, scope, user_id, entry, source));
  const Json target = TRY(desktop_api::terminal_metadata_request_limited(
      client, r.origin, base + "/sessions/" + r.session_id + "/target", kTargetLimit));
  const Json policies = TRY(desktop_api::terminal_metadata_request_limited(
      client, r.origin, base + "/policies", kPoliciesLimit));

  // The pointer is dereferenced, so PrepareServices must hold one that is not null. The inspection
  // follows the reads, which means a refusal from a read is reported first.
  const std::string executable_digest =
      TRY(platform::inspect_printf_guarded(*services.printf, "Diagnostic inspection unavailable."));
  // Read once, after the last answer, and shared by the reviews and the builder. A time taken
  // before the reads could be older than a snapshot made during them, and
  // evaluate_runbook_conditions refuses an observed_at later than its now: now 100 with
  // observed_at 101 fails.
  const std::uint64_t now = TRY(current_unix_time(identity.clock));

  // Stays empty for a step without dependencies; the builder then receives a null pointer instead
  // of a review.
  std::optional<terminal_runbook_dependencies::DependencyReview> dependency_review;
  if (dependencies)
    dependency_review =
        TRY(terminal_runbook_dependencies::evaluate_runbook_dependencies({.response = *dependencies,
                                                                          .revision_entry = entry,
                                                                          .scope = scope,
                                                                          .actor_id = user_id,
                                                                          .source = source,
                                                                          .devices = devices,
                                                                          .now = now}));
  const Json& preparation = step_command["preparation"];
  std::optional<terminal_runbook_compensations::CompensationReview> compensation_review;
  if (r.compensation) {
    const Json& compensation = step_command["compensation"];
    const Json& state_digest = text_member(preparation, "source_state_digest");
    const Json& conditions_digest =
        text_member(reply_member(compensation, "snapshot"), "source_conditions_digest");
    // text_member yields a string or null, so this test is all that the get_ref calls below need
    // in order not to throw.
    if (state_digest.is_null() || conditions_digest.is_null()) return refuse();
    compensation_review = TRY(terminal_runbook_compensations::review_runbook_compensation(
        {.compensation = compensation,
         .scope = scope,
         .actor_id = user_id,
         .source = source,
         .source_state_digest = state_digest.get_ref<const std::string&>(),
         .source_conditions_digest = conditions_digest.get_ref<const std::string&>(),
         .devices = devices,
         .now = now}));
  }
  // The entry, preparation and review arguments refer to locals of this function, which stay alive
  // until the call returns.
  Json request = TRY(terminal_runbook_compensations::build_runbook_command_request(
      {.scope = scope,
       .actor_id = user_id,
       .device_id = r.device_id,
       .session_id = r.session_id,
       .selection = r.selection,
       .revision_entry = entry,
       .preparation = preparation,
       .conditions = conditions,
       .session_target = target,
       .policies = policies,
       .executable_digest = executable_digest,
       .now = now,
       .dependency_review = dependency_review ? &*dependency_review : nullptr,
       .random = identity.random},
      compensation_review ? &*compensation_review : nullptr));
  // A request built while the signed-in account changed is never signed.
  if (client.account_generation() != generation) return refuse();
  // The text is made while the request is still whole, since the request is moved into the reply
  // afterwards. The signature covers this text and not the reply around it.
  const std::string text = TRY(runbook_command_request_record(request));
  std::string signature = TRY(signed_in.device_key.sign_text(text));
  Json reply = Json::object();
  reply["request"] = std::move(request);
  reply["signature"] = std::move(signature);
  return reply;
}

asio::awaitable<Result<Json>> terminal_runbook_prepare_body(command_call::CommandContext& call,
                                                            PrepareRequest request) {
  // The closure owns the request and its services, so the work on the pool does not depend on the
  // parameter of this coroutine.
  auto flow = [services = PrepareServices{terminal_identity::program_identity_services(call.app)},
               request = std::move(request)]() {
    return prepare_runbook_command(services, request);
  };
  // On the blocking pool: the preparation asks the hosted API.
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(flow));
  // There are two layers of failure: a pool task that did not complete gets this sentence, while a
  // refusal from the preparation lies inside *joined and passes through unchanged.
  if (!joined) co_return fail("Diagnostic inspection unavailable.");
  co_return std::move(*joined);
}

asio::awaitable<Result<Json>> terminal_runbook_compensation_prepare_body(
    command_call::CommandContext& call, PrepareRequest request) {
  return terminal_runbook_prepare_body(call, std::move(request));
}

}  // namespace tessaline::terminal_runbook

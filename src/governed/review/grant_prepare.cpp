/*
 * Gathers what a grant request rests on, from hosted reads, the local executable and the clock,
 * has it authorized, and signs the result. The command is read early because its request names the
 * session and its schema decides whether the ordinary or the compensation route is read. All reads
 * finish before the clock is taken, and that one time serves the dependency review, the
 * compensation review and the authorization. The signing entry point wraps this between two looks
 * at the account generation, and the coroutine runs the whole on the blocking pool.
 */
#include "src/governed/review/grant_prepare.h"

#include <optional>
#include <utility>

#include "common/uuid.h"
#include "platform/shell/runtime.h"
#include "src/desktop_api/metadata.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "src/governed/proofs/grant_selection.h"
#include "src/governed/review/authorization.h"
#include "src/governed/review/compensation_review.h"
#include "src/governed/review/evaluation.h"
#include "src/governed/review/prepare.h"
#include "src/governed/runbook/projections.h"
#include "src/governed/runbook/value_rules.h"
#include "src/records/record_reader.h"
#include "src/terminal_identity/commands.h"
#include "src/terminal_identity/identity_records.h"

namespace tessaline::terminal_runbook_authorization {
namespace {

using terminal_runbook::member_or_null;

// Used for answers that cannot be worked with, such as an unknown schema or a missing session, and
// worded as a request to refresh.
std::unexpected<Error> refuse() {
  return fail(std::string(terminal_runbook::kRefreshRunbookAuthority));
}

// Every read of one preparation, in the order made.
class GrantPreparationReads {
 public:
  // Builds the route prefixes once. For runbook R at revision 3, step S and command 0 the step
  // prefix is base/runbooks/R/revisions/3/steps/S/commands/0. The ids are inserted as they are, so
  // the selection has to be checked before this object is made.
  GrantPreparationReads(const GrantPrepareServices& services, const GrantPreparation& input,
                        std::string base)
      : services_(services), input_(input), base_(std::move(base)) {
    const policy::Source& source = input.selection.source;
    revision_ = base_ + "/runbooks/" + source.runbook_id + "/revisions/" +
                std::to_string(source.runbook_revision);
    step_ = revision_ + "/steps/" + source.step_id + "/commands/" +
            std::to_string(source.command_index);
  }

  // The limit is chosen by the caller for each route, since the answers differ in kind.
  Result<Json> get(const std::string& route, std::size_t limit) const {
    return desktop_api::terminal_metadata_request_limited(services_.client, input_.origin, route,
                                                          limit);
  }
  // The only member `name` of the answer of `route`.
  Result<Json> only_member(const std::string& route, std::size_t limit, const char* name) const {
    // Exact keys are required before the member is taken, so an answer with anything beside it is
    // refused and not silently trimmed. The member is moved out, as the rest of the answer is
    // dropped.
    Json answer = TRY(get(route, limit));
    TRY(require_exact_keys(answer, {name}));
    return std::move(answer[name]);
  }

  const std::string& base() const { return base_; }
  const std::string& revision() const { return revision_; }
  const std::string& step() const { return step_; }

 private:
  // Both are borrowed, so the object must not outlive the call that made it. The three strings are
  // its own.
  const GrantPrepareServices& services_;
  const GrantPreparation& input_;
  std::string base_;
  std::string revision_;
  std::string step_;
};

// The executed grant and receipt a compensation names, read from its own
// prepared request.
Result<terminal_runbook::CompensationSelection> compensation_of(const Json& request) {
  // Picks two members out of the compensation, which are all the route needs. A missing one is
  // passed to the reader as null. The values are not yet fit for a path; the caller runs
  // check_compensation_selection on them first.
  const Json& compensation = member_or_null(request, "compensation");
  Json value = Json::object();
  value["grant_id"] = member_or_null(compensation, "grant_id");
  value["receipt_digest"] = member_or_null(compensation, "receipt_digest");
  auto selection = records::read_json_value<terminal_runbook::CompensationSelection>(value);
  if (!selection) return refuse();
  return std::move(*selection);
}

}  // namespace

// Both values become path segments of the compensation route, so their exact form is required
// before the route is put together.
Result<void> check_compensation_selection(
    const terminal_runbook::CompensationSelection& selection) {
  if (!uuid::is_canonical_uuid(selection.grant_id) ||
      !terminal_runbook::is_sha256_hex(Json(selection.receipt_digest)))
    return fail(std::string(terminal_runbook::kRunbookSourceRefusal));
  return {};
}

// Does everything up to the unsigned request. Nothing is signed here, so a refusal at any point
// leaves no signature behind.
Result<PreparedRunbookGrant> prepare_runbook_grant(const GrantPrepareServices& services,
                                                   const GrantPreparation& input) {
  const policy::Scope& scope = input.scope;
  const terminal_runbook::GrantSelection& selection = input.selection;
  TRY(check_runbook_selection(selection));
  // The scope check also yields the base path on which the routes below are built.
  std::string base = TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  TRY(runbook_authority_refresh_error(uuid::is_canonical_uuid(input.device_id) &&
                                      uuid::is_canonical_uuid(input.request_id)));
  const GrantPreparationReads reads(services, input, std::move(base));

  // The device and its key are checked first, so an inactive device ends the preparation before
  // the other reads are made.
  const Json devices = TRY(reads.get(reads.base() + "/devices", kDevicesLimit));
  TRY(terminal_identity::check_active_device_key(devices, scope, input.user_id, input.device_id,
                                                 input.device_public_key,
                                                 terminal_runbook::kRunbookSourceRefusal));

  const Json command = TRY(reads.only_member(
      reads.revision() + "/commands/" + selection.proposal_id, kCommandLimit, "entry"));
  // Refers into `command`, which has to stay unchanged until the end: the session, schema,
  // compensation and issue time are all read through it. Missing levels give null and are caught
  // by the tests that follow.
  const Json& request = member_or_null(member_or_null(command, "record"), "request");
  // The session comes from the command's request and not from the caller. It becomes part of the
  // target route below, hence the test for a canonical id.
  const Json& session = member_or_null(member_or_null(request, "diagnostic"), "session_id");
  if (!session.is_string() || !uuid::is_canonical_uuid(session.get_ref<const std::string&>()))
    return refuse();
  const std::string session_id = session.get<std::string>();

  const Json revision_entry = TRY(reads.only_member(reads.revision(), kRevisionLimit, "entry"));
  const Json& schema = member_or_null(request, "schema_version");
  // Schema 2 is a compensation and schema 1 an ordinary step; a missing or other value, such as 3,
  // is refused instead of being treated as ordinary.
  const bool compensating = terminal_runbook::is_integer_in(schema, 2, 2);
  if (!compensating && !terminal_runbook::is_integer_in(schema, 1, 1)) return refuse();

  // Holds the answer of whichever route is taken. Both forms have a `preparation`, so the code
  // after the branch can read it without knowing the case.
  Json step_answer;
  if (compensating) {
    // The ids are taken from the command's own request, which makes the route ask for the
    // execution this command names.
    const terminal_runbook::CompensationSelection executed = TRY(compensation_of(request));
    TRY(check_compensation_selection(executed));
    step_answer = TRY(reads.get(
        reads.step() + "/compensation/" + executed.grant_id + "/" + executed.receipt_digest,
        kCompensationLimit));
    // The two answers differ in their exact keys, so an ordinary answer cannot pass as a
    // compensated one or the other way round.
    TRY(require_exact_keys(step_answer, {"preparation", "compensation"}));
  } else {
    step_answer = TRY(reads.get(reads.step() + "/preparation", kPreparationLimit));
    TRY(require_exact_keys(step_answer, {"preparation"}));
  }
  // A reference into step_answer, which must not be assigned or moved from after this.
  const Json& preparation = step_answer["preparation"];

  const Json conditions = TRY(reads.get(reads.revision() + "/conditions", kConditionsLimit));
  const Json source = records::write_json(selection.source);
  // May come back empty; in that case no dependency review is made below and the authorization
  // receives a null pointer for it.
  const std::optional<Json> dependencies = TRY(terminal_runbook::fetch_runbook_dependencies(
      services.client, input.origin, scope, input.user_id, revision_entry, source));
  const Json target =
      TRY(reads.get(reads.base() + "/sessions/" + session_id + "/target", kTargetLimit));
  const Json policies = TRY(reads.get(reads.base() + "/policies", kPoliciesLimit));
  const Json approvals = TRY(reads.get(
      reads.revision() + "/commands/" + selection.proposal_id + "/approvals", kApprovalsLimit));

  // A local inspection, unlike the reads around it. The refusal text is passed in, so a failure
  // here reads like the others of this preparation.
  const std::string executable_digest = TRY(platform::inspect_printf_guarded(
      services.printf, terminal_runbook::kRefreshRunbookAuthority));
  // Taken after the last read, so time spent waiting counts toward the age of what was read. Taken
  // before the reads, the time could lie earlier than an observed_at in the answers, which the
  // compensation review refuses as being in the future.
  auto clock = current_unix_time(services.clock);
  if (!clock) return refuse();
  const std::uint64_t now = *clock;

  // Declared outside the condition because the authorization below receives a pointer to the value
  // inside it.
  std::optional<terminal_runbook_dependencies::DependencyReview> dependency_review;
  if (dependencies)
    dependency_review = TRY(terminal_runbook_dependencies::evaluate_runbook_dependencies(
        {.response = *dependencies,
         .revision_entry = revision_entry,
         .scope = scope,
         .actor_id = input.user_id,
         .source = source,
         .devices = devices,
         .now = now}));
  std::optional<terminal_runbook_compensations::CompensationReview> compensation_review;
  if (compensating) {
    const Json& compensation = step_answer["compensation"];
    const Json& state_digest = member_or_null(preparation, "source_state_digest");
    // Read from the compensation's snapshot because the schema 2 preparation's own
    // conditions_digest is the compensation digest, a different value. The step's own conditions
    // digest is the one the review has to be given.
    const Json& conditions_digest =
        member_or_null(member_or_null(compensation, "snapshot"), "source_conditions_digest");
    // get_ref needs a string, so this test has to come before the two calls below.
    if (!state_digest.is_string() || !conditions_digest.is_string()) return refuse();
    compensation_review = TRY(terminal_runbook_compensations::review_runbook_compensation(
        {.compensation = compensation,
         .scope = scope,
         .actor_id = input.user_id,
         .source = source,
         .source_state_digest = state_digest.get_ref<const std::string&>(),
         .source_conditions_digest = conditions_digest.get_ref<const std::string&>(),
         .devices = devices,
         .now = now}));
  }

  // Hands over the unchanged answers together with the two reviews; a null review tells the
  // authorization that this case does not apply. The time passed as issued_at is the same now the
  // reviews were judged at.
  terminal_runbook::GrantRequest grant = TRY(authorize_runbook_command(RunbookAuthorizationInput{
      .scope = scope,
      .requester_id = input.user_id,
      .device_id = input.device_id,
      .selection = selection,
      .entry = command,
      .device_public_key = input.device_public_key,
      .revision_entry = revision_entry,
      .preparation = preparation,
      .conditions = conditions,
      .session_target = target,
      .policies = policies,
      .approval_view = approvals,
      .executable_digest = executable_digest,
      .request_id = input.request_id,
      .issued_at = now,
      .dependency_review = dependency_review ? &*dependency_review : nullptr,
      .compensation_review = compensation_review ? &*compensation_review : nullptr,
      .random = services.random}));
  // The command's own issue time, read from its diagnostic. It is a different time from `now`, at
  // which the grant request is issued, and both are returned.
  const std::uint64_t issued_at =
      TRY(require_safe_integer(member_or_null(member_or_null(request, "diagnostic"), "issued_at")));
  return PreparedRunbookGrant{std::move(grant), issued_at, now};
}

// The ids are checked before the identity is fetched, so a malformed call costs no request.
Result<Json> runbook_grant_prepare(const terminal_identity::IdentityServices& identity,
                                   const platform::PrintfDiagnostic& printf,
                                   std::string_view origin, const policy::Scope& scope,
                                   std::string_view device_id,
                                   const terminal_runbook::GrantSelection& selection) {
  TRY(check_runbook_selection(selection));
  TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  TRY(runbook_authority_refresh_error(uuid::is_canonical_uuid(device_id)));
  // Read before the identity, so that an account change during the identity fetch is noticed as
  // well as one during the reads.
  const std::uint64_t generation = identity.client.account_generation();
  const terminal_identity::AppIdentity signed_in =
      TRY(terminal_identity::fetch_app_identity(identity, origin, scope, false));
  const std::string key_text = signed_in.device_key.public_key_text();
  // A fresh id is drawn for each call, so preparing the same selection twice gives two distinct
  // requests.
  const std::string request_id = TRY(uuid::random_v4(identity.random));
  const PreparedRunbookGrant prepared = TRY(prepare_runbook_grant(
      GrantPrepareServices{identity.client, printf, identity.clock, identity.random},
      GrantPreparation{origin, scope, signed_in.owner_id, device_id, selection, key_text,
                       request_id}));
  // If the account changed while the answers were gathered, they may belong to someone else than
  // the key about to sign, so the work is thrown away. The check has to stay directly before the
  // signature.
  TRY(runbook_authority_refresh_error(identity.client.account_generation() == generation));
  return sign_native_runbook_request(prepared.request, signed_in.device_key);
}

// The arguments are taken by value because the coroutine can suspend; references to a caller's
// values could dangle by the time the work runs.
asio::awaitable<Result<Json>> terminal_runbook_grant_prepare_body(
    command_call::CommandContext& call, std::string origin, policy::Scope scope,
    std::string device_id, terminal_runbook::GrantSelection selection) {
  // The job owns its inputs by moving them into the capture, so it does not depend on this
  // coroutine's parameters while running on another thread.
  auto prepare = [identity = terminal_identity::program_identity_services(call.app),
                  origin = std::move(origin), scope = std::move(scope),
                  device_id = std::move(device_id), selection = std::move(selection)] {
    return runbook_grant_prepare(identity, platform::system_printf_diagnostic(), origin, scope,
                                 device_id, selection);
  };
  // On the blocking pool: the preparation asks the hosted API.
  auto joined = co_await shell::spawn_blocking(call.app.runtime(), std::move(prepare));
  // Two layers of failure: this one means the job itself gave no result and gets the refresh
  // sentence. An error from the preparation lies inside the joined value and is returned with its
  // own text.
  if (!joined) co_return fail(std::string(terminal_runbook::kRefreshRunbookAuthority));
  co_return std::move(*joined);
}

}  // namespace tessaline::terminal_runbook_authorization

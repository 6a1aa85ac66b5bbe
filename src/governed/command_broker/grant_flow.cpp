/*
 * Obtains a signed grant for one reviewed command, consumes it at the hosted API and returns
 * either a dispatch for the adapter or an uncertain result. Control runs through three stages:
 * checks and preparation, grant request, consumption; each hands its findings on in a struct. The
 * journal records the pending consumption before the consume request is sent, and from that
 * request on a failed verification yields the uncertain result instead of a refusal. Cancellation,
 * account and batch state are checked again between the slow steps, and policy, review and session
 * target are fetched anew before the consumption is accepted.
 */
#include "src/governed/command_broker/grant_flow.h"

#include <optional>
#include <utility>

#include "common/uuid.h"
#include "src/desktop_api/metadata.h"
#include "src/governed/batch/grant_records.h"
#include "src/governed/grants/grant_cache.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/records/canonical_bytes.h"
#include "src/records/record_reader.h"
#include "src/records/workspace_scope.h"
#include "src/terminal_identity/app_identity.h"
#include "src/terminal_identity/identity_records.h"
#include "terminal-policy/src/command_grant.h"
#include "terminal-policy/src/consumption.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/records/receipt.h"

namespace tessaline::terminal_command_broker {
namespace {

namespace journal = terminal_command_journal;
namespace profile = terminal_runbook_authorization;
using terminal_identity::reply_member;
using terminal_runbook_broker::GrantStateStore;

// Reply limits handed to the metadata requests; the device list is allowed 64 times as much as a
// review or a target.
constexpr std::size_t kDeviceListLimit = 2'097'152;
constexpr std::size_t kReviewLimit = 32'768;
constexpr std::size_t kTargetLimit = 32'768;

// Used only for digest keys, so that an origin with trailing slashes and the same origin without
// them share one scope. Requests still use the origin as given.
std::string_view trimmed_origin(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

// Everything the later stages read, gathered by the checks.
struct Prepared {
  policy::TrustedKeys signing_roots;
  std::string key_text;  // the device public key, base64url
  std::string key_hex;   // the same 32 bytes as 64 lower-case hex digits
  terminal_distribution::SyncedPolicy policy;
  review::Entry review;
  std::string executable_digest;
  std::string grant_scope;
  std::filesystem::path storage_root;
};

// A verified consumption, before it is journaled.
struct Consumed {
  // Filled from the verified consumption except for its journal, which consume() moves in last,
  // and the cancel and account members, which authorize_command_execution sets.
  CommandDispatch dispatch;  // without its journal yet
  std::string receipt_digest;
  policy::VerifiedConsumption verified;
};

// What the grant stage hands the consumption stage.
struct Granted {
  // Kept open from the grant to the consumption, because both verifications commit their trust
  // state through it.
  GrantStateStore store;
  policy::VerifiedGrant grant;
  journal::CommandJournal journal;
};

// One pass of the flow for one input. The methods are const and pass their findings along in
// Prepared, Granted and Consumed, so the stage order is fixed by what each one takes.
class GrantFlow {
 public:
  GrantFlow(const GrantFlowServices& services, const GrantFlowInput& input)
      : services_(services),
        input_(input),
        client_(services.policy.identity.client),
        clock_(services.policy.identity.clock) {}

  Result<GrantOutcome> run() {
    Prepared prepared = TRY(check_and_prepare());
    Granted granted = TRY(request_grant(prepared));
    return consume(prepared, std::move(granted));
  }

 private:
  // Called again after blocking steps and before sending the grant request, since a cancel, an
  // account switch or a batch deadline can arrive while a step waits.
  Result<void> live() const {
    return validate_dispatch_clock(input_.guard, client_, input_.account_generation, input_.batch,
                                   clock_);
  }

  // Yields the workspace's route prefix, to which the callers append paths such as "/devices"; an
  // invalid scope fails here before a route is built.
  Result<std::string> base() const {
    return records::validate_terminal_scope(input_.scope.tenant_id, input_.scope.workspace_id);
  }

  // The signed body {"request", "signature"} of a native command request.
  Result<Json> signed_body(const Json& request) const {
    // The signature covers the tag, a newline and the canonical bytes, not the body as it is later
    // serialised. The request must therefore not change after signing.
    auto bytes = records::canonical_bytes_value(request);
    if (!bytes) return fail("Invalid command proof.");
    std::string text(kNativeCommandRequestTag);
    text += '\n';
    text += *bytes;
    Json body = Json::object();
    body["request"] = request;
    body["signature"] = TRY(input_.device_key.sign_text(text));
    return body;
  }

  // The members a grant request and a consume request share, in their
  // order: a new random request id, issued now.
  Result<Json> request_head(std::string_view kind) const {
    Json request = Json::object();
    request["schema_version"] = 1;
    request["kind"] = kind;
    request["tenant_id"] = input_.scope.tenant_id;
    request["workspace_id"] = input_.scope.workspace_id;
    // Each call draws a new id, so the grant request and the consume request of one command carry
    // different ids and different digests.
    request["request_id"] = TRY(uuid::random_v4(services_.policy.identity.random));
    request["device_id"] = input_.selection.device_id;
    request["issued_at"] = TRY(current_unix_time(clock_));
    return request;
  }

  // Steps of the checks and the preparation of the grant storage.
  Result<Prepared> check_and_prepare() const {
    const policy::Scope& scope = input_.scope;
    const Selection& selection = input_.selection;
    // These checks repeat those in authorize_command_execution, so the flow holds its own
    // preconditions when entered directly through acquire_command_grant.
    TRY(validate_exact_command_selection(selection));
    TRY(base());
    Prepared prepared;
    prepared.signing_roots = TRY(require_command_signing_roots(services_.signing_roots));
    TRY(terminal_distribution::load_policy_roots(services_.policy.roots_setting));
    TRY(live());
    prepared.key_text = input_.device_key.public_key_text();
    hex_encode_lower(input_.device_key.public_key(), prepared.key_hex);

    const Json devices = TRY(desktop_api::terminal_metadata_request_limited(
        client_, input_.origin, TRY(base()) + "/devices", kDeviceListLimit));
    const Json& list = reply_member(devices, "devices");
    if (!list.is_array()) return fail("Device authority unavailable.");
    // Exactly one entry must match: 0 means the key is not enrolled and active for this device and
    // scope, and 2 or more would be ambiguous. Both are refused.
    if (terminal_identity::count_active_device_key_entries(list, prepared.key_text, input_.user_id,
                                                           selection.device_id, scope) != 1)
      return fail("The active enrolled device key does not match this application.");

    prepared.policy = TRY(fresh_policy(prepared.key_text));
    // fresh_policy only vouches for usable_policy; the bundle is a separate optional and needs its
    // own test.
    if (!prepared.policy.outcome.bundle)
      return fail("Fresh signed policy is required for command execution.");
    prepared.review = TRY(fetch_command_review(client_, input_.origin, scope, selection));
    // The digest is kept in Prepared because the final review is later checked against this same
    // value.
    prepared.executable_digest = TRY(inspect_executable());
    TRY(check_profile(prepared.review, prepared.executable_digest));
    TRY(live());

    // Separates stored grant state by origin, user, scope, device and device key; a newly enrolled
    // key therefore starts under another digest. The array order is part of the digest, so
    // reordering it would detach the state already stored.
    const Json grant_scope =
        Json::array({std::string(trimmed_origin(input_.origin)), std::string(input_.user_id),
                     records::scope_to_value(scope), selection.device_id, prepared.key_text});
    auto grant_scope_digest = records::canonical_digest_value(grant_scope);
    if (!grant_scope_digest) return fail("Invalid grant scope.");
    prepared.grant_scope = std::move(*grant_scope_digest);
    auto data = services_.policy.data_directory(services_.policy.identity.application_identifier);
    if (!data) return fail("Command storage unavailable.");
    // Storage comes last in this stage, so a refusal by the checks above leaves the grant storage
    // unopened.
    prepared.storage_root = *data / kGrantStorageRoot;
    TRY(services_.platform.open_grant_storage(prepared.storage_root));
    return prepared;
  }

  Result<terminal_distribution::SyncedPolicy> fresh_policy(std::string_view key_text) const {
    terminal_distribution::SyncedPolicy synced = TRY(terminal_distribution::sync_workspace_policy(
        services_.policy, input_.origin, input_.user_id, input_.selection.device_id, key_text,
        input_.scope));
    // Having synced is not enough: the outcome must also say that the policy is usable. The same
    // helper runs before the grant and again after the consume request.
    if (!synced.outcome.usable_policy)
      return fail("Fresh signed policy is required for command execution.");
    return synced;
  }

  Result<std::string> inspect_executable() const {
    return platform::inspect_printf_guarded(*services_.platform.printf,
                                            "Executable inspection unavailable.");
  }

  Result<void> check_profile(const review::Entry& entry, std::string_view executable_digest) const {
    const Selection& s = input_.selection;
    return profile::check_printf_literal_proposal(entry, input_.scope, input_.user_id, s.device_id,
                                                  s.proposal_id, s.revision, s.review_digest,
                                                  executable_digest);
  }

  // The command roots stay those of the preparation, while the policy part comes from the caller:
  // the first sync for the grant, the newer one for the consumption.
  policy::GrantTrustContext trust_context(const Prepared& prepared,
                                          const terminal_distribution::SyncedPolicy& policy) const {
    return {prepared.signing_roots, policy.roots, policy.trust_keys, prepared.key_hex};
  }

  Result<GrantStateStore> open_grant_state(const Prepared& prepared) const {
    const GrantPlatform& platform = services_.platform;
    const auto location = terminal_runbook_broker::grant_state_location(
        services_.policy.identity.application_identifier, prepared.storage_root,
        prepared.grant_scope, input_.scope);
    // Opening may throw, and the rest of the flow reports through Result, so every exception
    // becomes the one unavailable sentence.
    try {
      return platform.grant_states->open(platform.grant_state_services, location);
    } catch (...) {
      return fail(std::string(terminal_runbook_broker::kGrantStateUnavailable));
    }
  }

  // The grant request, its verified grant and the opened journal.
  Result<Granted> request_grant(const Prepared& prepared) const {
    const policy::Scope& scope = input_.scope;
    const Selection& selection = input_.selection;
    // Opened before the request is built, so a grant is not asked for when its state could not be
    // recorded.
    GrantStateStore store = TRY(open_grant_state(prepared));

    Json request = TRY(request_head("command_grant_request"));
    request["proposal_id"] = selection.proposal_id;
    request["revision"] = selection.revision;
    request["review_digest"] = selection.review_digest;
    std::optional<policy::BatchBinding> batch;
    if (input_.batch) {
      terminal_batch::BatchReference reference =
          TRY(terminal_batch_controller::check_batch_target_available(*input_.batch));
      // The reference is written into the request before its members are moved into the binding;
      // the other order would send emptied texts.
      request["batch"] = terminal_batch::to_json(reference);
      batch =
          policy::BatchBinding{std::move(reference.batch_id), std::move(reference.review_digest),
                               std::move(reference.plan_digest), std::move(reference.target_id)};
    }
    // Computed once the batch member is in place, so the digest covers it. The same value is given
    // to the batch controller and later expected from the grant.
    auto request_digest = records::canonical_digest_value(request);
    if (!request_digest) return fail("Invalid command request.");
    if (input_.batch) {
      if (!request["request_id"].is_string()) return fail("Invalid request identity.");
      // The batch controller learns the request id and digest before the request is sent, so it
      // already knows the request when the grant is claimed below.
      TRY(terminal_batch_controller::begin_batch_grant(
          *input_.batch, request["request_id"].get<std::string>(), *request_digest,
          TRY(current_unix_time(clock_))));
    }
    const Json body = TRY(signed_body(request));
    TRY(live());

    const Json answer = TRY(desktop_api::parse_native_command_proof_request(
        client_, input_.origin, TRY(base()) + "/command-grants", body));
    auto packet = terminal_batch::read_grant_packet(answer);
    if (!packet) return fail("Signed command grant invalid.");
    if (!request["request_id"].is_string()) return fail("Invalid request identity.");
    // Built from the local selection, review and request, not from the answer, so a grant for
    // another request, revision or command does not match.
    const policy::GrantExpectation expected{scope,
                                            std::string(input_.user_id),
                                            selection.device_id,
                                            request["request_id"].get<std::string>(),
                                            *request_digest,
                                            selection.proposal_id,
                                            prepared.review.digest,
                                            prepared.review.record.command_digest,
                                            selection.revision,
                                            std::move(batch)};
    // Read after the answer arrived, so the grant is judged at the present time and not at the
    // time of the request.
    const std::uint64_t now = TRY(current_unix_time(clock_));
    auto verified = policy::verify_command_grant(trust_context(prepared, prepared.policy),
                                                 store.current(), expected, now, *packet);
    if (!verified) return fail("Native command denied: " + verified.error().message + ".");
    // Verification covers the grant against the request; this compares it with the review entry as
    // well.
    TRY(profile::grant_authority_mismatch_error(prepared.review, verified->grant));
    // The advanced trust state is committed before the batch claim and the journal, so neither can
    // exist for a grant whose state failed to save.
    TRY(terminal_runbook_broker::commit_grant_state(store, verified->trust_state));
    if (input_.batch)
      TRY(terminal_batch_controller::claim_batch_grant(*input_.batch, *verified,
                                                       TRY(current_unix_time(clock_))));

    const std::filesystem::path journals = prepared.storage_root / journal::kJournalsDirectory;
    TRY(services_.platform.open_grant_storage(journals));
    // Unlike the grant scope, this key has no device or device key in it, so the devices of one
    // user in one workspace share a journal directory.
    const std::string journal_scope_digest =
        TRY(command_journal_scope_key(input_.origin, input_.user_id, scope));
    TRY(services_.platform.open_grant_storage(journals / journal_scope_digest));

    const policy::command::Grant& grant = verified->grant;
    // The members are filled by position and most are texts, so a swapped pair would still compile
    // and bind the journal to wrong values. Key id and signature come from the packet's envelope,
    // the rest from the verified grant.
    journal::Binding binding{grant.tenant_id,
                             grant.workspace_id,
                             grant.requester_id,
                             grant.device_id,
                             grant.grant_id,
                             grant.nonce,
                             verified->grant_digest,
                             grant.review_digest,
                             grant.command_digest,
                             packet->envelope.key_id,
                             packet->envelope.signature,
                             grant.issued_at,
                             grant.expires_at};
    TRY(current_unix_time(clock_));
    journal::CommandJournal opened =
        TRY(services_.platform.journals->open(std::move(binding), std::nullopt));
    TRY(live());
    // The binding was filled from the grant before this move; the local grant reference must not
    // be read after it.
    return Granted{std::move(store), std::move(*verified), std::move(opened)};
  }

  // The consumption and the final checks; every failure here may follow a
  // consumption the service already recorded, so each one selects the
  // uncertain outcome instead of a refusal, and no failure text of this
  // stage is ever shown.
  Result<Consumed> consume_and_verify(const Prepared& prepared, Granted& granted, const Json& body,
                                      const std::string& request_id,
                                      const std::string& request_digest,
                                      const std::string& route) const {
    const policy::Scope& scope = input_.scope;
    const Json answer =
        TRY(desktop_api::parse_native_command_proof_request(client_, input_.origin, route, body));
    // A cancel or account change during the consume request ends in the uncertain result, because
    // the service may already have recorded the consumption.
    TRY(live());
    auto packet = terminal_batch::read_consumption_packet(answer);
    if (!packet) return fail("consumption packet");

    // Synced again because the policy may have changed since the preparation; from here on this
    // newer copy is used for trust and for the held policy.
    const terminal_distribution::SyncedPolicy policy = TRY(fresh_policy(prepared.key_text));
    const review::Entry& reviewed = prepared.review;
    const std::string& session_id = reviewed.record.proposal.session_id;
    const Json target = TRY(desktop_api::terminal_metadata_request_limited(
        client_, input_.origin, TRY(base()) + "/sessions/" + session_id + "/target", kTargetLimit));
    // Checks the session's identity and generation before the target's contents are parsed and
    // measured against the review.
    TRY(check_final_binding(target, reviewed, granted.grant.grant.target_generation));
    const auto current =
        records::read_json_value<policy::boundary::Target>(reply_member(target, "target"));
    if (!current) return fail("target");
    const profile::ExecutionProfile command =
        TRY(profile::check_command_target_and_limits(reviewed, *current));
    // Fetched again so that a review which changed while the grant was obtained is caught by the
    // same profile check as before.
    const review::Entry final_review =
        TRY(fetch_command_review(client_, input_.origin, scope, input_.selection));
    TRY(check_profile(final_review, prepared.executable_digest));
    if (!policy.outcome.bundle) return fail("bundle");

    const std::uint64_t now = TRY(current_unix_time(clock_));
    // The same request object is given to the verification and then moved into the dispatch, so
    // the adapter receives exactly the operation that was verified.
    policy::boundary::Request request = profile::dispatch_request(command);
    const policy::SyncedPolicy held{policy.roots, policy.outcome.state, *policy.outcome.bundle};
    auto consumed =
        policy::verify_command_consumption(trust_context(prepared, policy), granted.grant,
                                           request_id, request_digest, now, held, request, *packet);
    if (!consumed) return fail(consumed.error().message);
    // Last look before the consumed trust state is committed; after a cancel the stored state
    // stays as the grant left it.
    TRY(live());
    TRY(terminal_runbook_broker::commit_grant_state(granted.store, consumed->trust_state));

    auto receipt_digest = policy::digest_json_value(policy::serialize_receipt(consumed->receipt));
    if (!receipt_digest) return fail("receipt");
    // The verification result is copied, not moved, because the dispatch members below are still
    // read from it.
    Consumed verified{
        .dispatch = {}, .receipt_digest = std::move(*receipt_digest), .verified = *consumed};
    verified.dispatch.request = std::move(request);
    verified.dispatch.grant_id = granted.grant.grant.grant_id;
    verified.dispatch.consumption_id = consumed->consumed.consumption_id;
    verified.dispatch.dispatch_deadline = consumed->consumed.dispatch_deadline;
    return verified;
  }

  // The session is still bound to this account, device and workspace with
  // the reviewed target binding and revision, at the grant's generation.
  Result<void> check_final_binding(const Json& target, const review::Entry& reviewed,
                                   std::uint64_t target_generation) const {
    const review::Proposal& proposal = reviewed.record.proposal;
    const review::ReviewTarget& reviewed_target = reviewed.record.target;
    const Json& binding = reply_member(target, "binding");
    const Json& generation = reply_member(binding, "generation");
    // The type is tested before get_ref, which throws on a value that is not a text; such a value
    // simply counts as a mismatch.
    const auto text = [&](const char* name, std::string_view expected) {
      const Json& value = reply_member(binding, name);
      return value.is_string() && value.get_ref<const std::string&>() == expected;
    };
    // Every member must match. The generation must also be an unsigned number: with a grant at 7,
    // the number 7 passes, while 8, -7 and the text "7" fail.
    const bool current =
        reply_member(target, "status") == Json("current") && binding.is_object() &&
        text("owner_id", input_.user_id) && text("device_id", proposal.device_id) &&
        text("session_id", proposal.session_id) && text("tenant_id", input_.scope.tenant_id) &&
        text("workspace_id", input_.scope.workspace_id) &&
        text("binding_id", reviewed_target.binding_id) &&
        text("accepted_revision_id", reviewed_target.accepted_revision_id) &&
        generation.is_number_unsigned() && generation.get<std::uint64_t>() == target_generation;
    if (!current) return fail("target binding");
    return {};
  }

  Result<GrantOutcome> consume(const Prepared& prepared, Granted granted) const {
    // Refers into granted, which stays in this frame; only its journal is moved out, at the very
    // end.
    const std::string& grant_id = granted.grant.grant.grant_id;
    Json request = TRY(request_head("command_consume_request"));
    request["grant_id"] = grant_id;
    request["grant_digest"] = granted.grant.grant_digest;
    if (!request["request_id"].is_string()) return fail("Invalid request identity.");
    const std::string request_id = request["request_id"].get<std::string>();
    auto request_digest = records::canonical_digest_value(request);
    if (!request_digest) return fail("Invalid consumption proof.");
    // Written before the request is signed and sent, so a process that dies in between leaves a
    // journal showing that a consumption may have happened. If this append fails, nothing is sent
    // and the command is refused.
    TRY(journal::append_consume_pending(granted.journal, request_id, *request_digest,
                                        TRY(current_unix_time(clock_))));
    const Json body = TRY(signed_body(request));
    const std::string route = TRY(base()) + "/command-grants/" + grant_id + "/consume";

    Result<Consumed> consumed =
        consume_and_verify(prepared, granted, body, request_id, *request_digest, route);
    // The failure text is dropped here; the caller sees only the uncertain code.
    if (!consumed) return uncertain(granted);

    CommandDispatch& dispatch = consumed->dispatch;
    const std::uint64_t at = TRY(current_unix_time(clock_));
    // The consumption is journaled before the dispatch leaves this function, so the adapter
    // receives a journal that already ends with its consumed event.
    TRY(journal::append_consumption(
        granted.journal,
        journal::Consumption{request_id, *request_digest, dispatch.consumption_id,
                             consumed->receipt_digest, dispatch.dispatch_deadline},
        at));
    if (input_.batch)
      TRY(terminal_batch_controller::record_batch_target_consumption(
          *input_.batch, consumed->verified, TRY(current_unix_time(clock_))));
    // Moved only after the append above, which still needs the journal in granted.
    dispatch.journal = std::move(granted.journal);
    return GrantOutcome(std::move(dispatch));
  }

  // The journal ends with "unknown" (whether that append succeeds does not
  // change the answer) and the reply is the uncertain result.
  Result<GrantOutcome> uncertain(Granted& granted) const {
    const std::uint64_t at = TRY(current_unix_time(clock_));
    (void)journal::append_finished(granted.journal, Outcome::unknown, std::nullopt, std::nullopt,
                                   at);
    // No consumption id is given, even if the answer carried one, since it was not verified; the
    // missing report makes the builder choose the uncertain form.
    return GrantOutcome(build_command_execution_result(
        input_.scope, input_.selection, granted.grant.grant.grant_id, std::nullopt, std::nullopt,
        kConsumptionOrFinalAuthorityUncertain));
  }

  // Borrowed, not owned: services and input must outlive the flow, which acquire_command_grant
  // ensures by running it as a temporary inside its own call.
  const GrantFlowServices& services_;
  const GrantFlowInput& input_;
  desktop_api::DesktopApiClient& client_;
  const Clock& clock_;
};

}  // namespace

// The digest names the journal subdirectory, so origin, user and scope must be given exactly as
// before to find the same journals again; only trailing slashes of the origin do not matter.
Result<std::string> command_journal_scope_key(std::string_view origin, std::string_view user_id,
                                              const policy::Scope& scope) {
  const Json key = Json::array(
      {std::string(trimmed_origin(origin)), std::string(user_id), records::scope_to_value(scope)});
  auto digest = records::canonical_digest_value(key);
  if (!digest) return fail("Invalid journal scope.");
  return std::move(*digest);
}

// Passes on only success or failure of the opening.
Result<void> open_system_grant_storage(const std::filesystem::path& directory) {
  TRY(terminal_runbook_broker::open_command_grant_storage(directory));
  return {};
}

// Proposal P at revision 3 is read from the scope's prefix plus "/proposals/P/revisions/3". The
// entry is only parsed here; comparing it with the selection is left to the caller, which the flow
// does in check_profile.
Result<review::Entry> fetch_command_review(desktop_api::DesktopApiClient& client,
                                           std::string_view origin, const policy::Scope& scope,
                                           const Selection& selection) {
  const std::string base =
      TRY(records::validate_terminal_scope(scope.tenant_id, scope.workspace_id));
  const Json answer = TRY(desktop_api::terminal_metadata_request_limited(
      client, origin,
      base + "/proposals/" + selection.proposal_id + "/revisions/" +
          std::to_string(selection.revision),
      kReviewLimit));
  auto response = review::read_review_response(answer);
  if (!response) return fail("Command review invalid.");
  return std::move(response->entry);
}

Result<GrantOutcome> acquire_command_grant(const GrantFlowServices& services,
                                           const GrantFlowInput& input) {
  return GrantFlow(services, input).run();
}

}  // namespace tessaline::terminal_command_broker

// The hosted API's runbook command documents that grant preparation and
// execution read besides the grant views: the reviewed command entry of a
// proposal, its approval view and the consume route of a runbook command
// grant. The peer serves what the test set, keeps a log of these requests
// and answers a set status instead when asked to fail; for a grant it
// issued itself it signs the single-use consumption of the device-signed
// consume request, as the real service does.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "common/uuid.h"
#include "src/governed/proofs/grant_request_signing.h"
#include "src/records/canonical_bytes.h"
#include "terminal-policy/src/boundary.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/records/records.h"
#include "tests/peers/hosted_api/device_signature.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/policy_service.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

// Both constants are added to the issue time in the caller's unit. A grant issued at 1000 expires
// at 1200, and its consumption must be dispatched by 1010.
constexpr std::uint64_t kRunbookGrantLifetime = 200;
constexpr std::uint64_t kRunbookDispatchWindow = 10;

json envelope_json(const policy::Envelope& envelope) {
  return {{"key_id", envelope.key_id},
          {"payload", envelope.payload},
          {"signature", envelope.signature}};
}

// The policy authority of the served policy revision for the grant's
// requester and device, for `operation`'s adapter on its target.
policy::Authority runbook_authority(const PolicyService& service, const policy::runbook::Grant& g,
                                    const policy::boundary::Request& operation,
                                    std::uint64_t revision, std::uint64_t at) {
  const policy::Scope scope{g.tenant_id, g.workspace_id};
  policy::Authority a;
  a.schema = "varex-boundary-1";
  a.evaluator = "cedar-4.12.0";
  a.normalization_version = 1;
  a.scope = scope;
  a.actor_id = g.requester_id;
  a.device_id = g.device_id;
  // Set far beyond the grant's lifetime, so that the authority's own expiry, which equals the
  // grant's, comes first.
  a.membership_expires_at = at + 10'000;
  a.device_status = "active";
  a.issued_at = at;
  a.expires_at = g.expires_at;
  a.policy_revision = revision;
  // The source comes from the bundle for the same scope, revision and time, so the authority
  // carries the policy text that belongs to the revision it names.
  a.policy_source = service.bundle(scope, revision, at).policy_source;
  // An operation of another kind leaves target and adapter at their defaults.
  if (const auto* command = std::get_if<policy::boundary::CommandOperation>(&operation.operation)) {
    a.target = command->target;
    a.adapter = command->adapter;
  }
  return a;
}

}  // namespace

json Peer::issue_runbook_grant(policy::runbook::Grant grant, policy::boundary::Request operation,
                               std::uint64_t at) {
  const PolicyService service;
  const policy::Scope scope{grant.tenant_id, grant.workspace_id};
  // The fields from here to `expires_at` are overwritten whatever the caller put in them. The ids,
  // the command, authority and review digests and the source are kept, so the caller must have
  // filled those in.
  grant.schema_version = 1;
  grant.kind = "terminal_runbook_command_grant";
  grant.issuer_id = "grant:grant-1";
  grant.revision = 1;
  grant.trust_version = 1;
  grant.trust_digest = policy::digest_trust_manifest(service.grant_trust(scope, at)).value();
  grant.nonce = uuid::random_v4(system_random()).value();
  grant.issued_at = at;
  grant.expires_at = at + kRunbookGrantLifetime;
  // The digest is taken only after the last field is set. A field changed below this line would
  // leave the signed grant and its digest in disagreement, and a consume request is later compared
  // with this digest.
  const std::string digest = policy::digest_runbook_grant(grant).value();
  json packet = {{"envelope", envelope_json(service.grant_key.sign_record(
                                  "grant-1", policy::domain_tag::kRunbookGrant, grant))},
                 {"trust", envelope_json(service.sign_grant_trust(service.grant_trust(scope, at)))},
                 {"digest", digest}};
  std::lock_guard<std::mutex> hold(state_mutex_);
  // Copied out first because the right side of the assignment below is evaluated before the map's
  // key, when `grant` has already been moved from.
  const std::string grant_id = grant.grant_id;
  // Issuing again under the same grant id replaces the earlier record and makes the id consumable
  // once more.
  issued_runbook_grants_[grant_id] = {std::move(grant), digest, std::move(operation), at, false};
  return packet;
}

// The consumption of an issued runbook grant for the signed consume request
// in `body`: its device's enrolled key signed it for this grant, once.
std::pair<int, json> Peer::runbook_consumption(const std::string& grant_id,
                                               const std::string& account_id, const json& body) {
  IssuedRunbookGrant issued;
  std::string public_key;
  std::uint64_t revision;
  std::uint64_t trust_version;
  {
    // `state_mutex_` is not recursive and is taken here and again near the end, so the caller must
    // not hold it. The first block copies what the signing needs, so that no reference into the
    // map is used after the lock is released.
    std::lock_guard<std::mutex> hold(state_mutex_);
    const auto found = issued_runbook_grants_.find(grant_id);
    if (found == issued_runbook_grants_.end()) return {404, {{"error", "not_found"}}};
    if (found->second.consumed) return {409, {{"error", "grant_consumed"}}};
    issued = found->second;
    // The key is taken only from an active device that is the one named in the grant and belongs
    // to the signed-in account. With no such device the key stays empty, which ends in the 403
    // below.
    for (const json& device : devices_)
      if (device["device_id"] == issued.grant.device_id && device["owner_id"] == account_id &&
          device["status"] == "active")
        public_key = device["public_key"];
    // These are the values served at the time of consumption, not those in force when the grant
    // was issued, so a test can change the policy between the two.
    revision = policy_.revision;
    trust_version = policy_.trust_version;
  }
  // A body that is no object yields a null request. The condition below then stops at `is_object`
  // before it calls `value` on the request or the body, which would throw on anything but an
  // object.
  const json request = body.is_object() ? body.value("request", json()) : json();
  if (public_key.empty() || !request.is_object() || request.value("grant_id", "") != grant_id ||
      request.value("grant_digest", "") != issued.digest ||
      !device_signature_valid(public_key, body.value("signature", json()), request,
                              terminal_runbook_authorization::kNativeRunbookRequestTag))
    return {403, {{"error", "invalid_signature"}}};

  const PolicyService service;
  const policy::runbook::Grant& g = issued.grant;
  const policy::Scope scope{g.tenant_id, g.workspace_id};
  // The times in the answer are derived from the issue time and not from the clock, so they come
  // out the same however late the test consumes the grant.
  const std::uint64_t at = issued.at;
  const policy::Envelope authority =
      service.sign_authority(runbook_authority(service, g, issued.operation, revision, at));
  const policy::TrustManifest policy_trust = service.policy_trust(scope, trust_version, at);
  // The trust names the same scope, requester, device, time and revision that the authority was
  // built from; change them together. The keys are those of the served trust version.
  const policy::BoundaryTrust trust{scope, g.requester_id, g.device_id,
                                    at,    revision,       policy_trust.keys};

  policy::runbook::Consumed c;
  c.schema_version = 1;
  c.kind = "terminal_runbook_command_consumed";
  c.tenant_id = g.tenant_id;
  c.workspace_id = g.workspace_id;
  c.grant_id = g.grant_id;
  c.grant_digest = issued.digest;
  c.consumption_id = uuid::random_v4(system_random()).value();
  c.request_id = request.value("request_id", "");
  // The digest covers the request object as it was received, without the signature beside it, and
  // thereby ties the consumption to the very request the device signed.
  c.request_digest = records::canonical_digest_value(Json(request)).value_or("");
  c.requester_id = g.requester_id;
  c.device_id = g.device_id;
  c.command_digest = g.command_digest;
  c.authority_digest = g.authority_digest;
  c.issued_at = at;
  // The deadline never passes the grant's own expiry. With the present constants the window is the
  // smaller: for a grant issued at 1000 this is min(1010, 1200) = 1010.
  c.dispatch_deadline = std::min(at + kRunbookDispatchWindow, g.expires_at);
  c.policy_authority = authority;
  c.policy_trust = service.sign_policy_trust(policy_trust);
  // The receipt is evaluated for the operation handed over at issue; nothing in the consume
  // request can alter it.
  c.policy_receipt = policy::evaluate_boundary(trust, authority, issued.operation);
  c.proposal_id = g.proposal_id;
  c.review_digest = g.review_digest;
  c.source = g.source;
  c.source_state_digest = g.source_state_digest;
  c.conditions_digest = g.conditions_digest;
  {
    std::lock_guard<std::mutex> hold(state_mutex_);
    // Only a request that passed the signature check gets here. One refused with 403 leaves the
    // grant unconsumed, so a test can follow it with a correct request.
    issued_runbook_grants_[grant_id].consumed = true;
  }
  return {200,
          {{"envelope", envelope_json(service.grant_key.sign_record(
                            "grant-1", policy::domain_tag::kRunbookConsumed, c))},
           {"trust", envelope_json(service.sign_grant_trust(service.grant_trust(scope, at)))},
           {"digest", policy::digest_runbook_consumption(c).value()},
           {"replayed", false}}};
}

void Peer::set_runbook_command(const std::string& proposal_id, json entry) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  // The route sends the stored value as it is, so the wrapping under "entry" happens here. The
  // approval view below is stored bare, and its caller supplies the whole document.
  runbook_commands_[proposal_id] = {{"entry", std::move(entry)}};
}

void Peer::set_runbook_approvals(const std::string& proposal_id, json view) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  runbook_approvals_[proposal_id] = std::move(view);
}

void Peer::set_runbook_consume_answer(const std::string& grant_id, json answer) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  // An answer set here takes precedence over a grant the peer issued: it is sent without a
  // signature check and does not mark the grant consumed.
  runbook_consume_answers_[grant_id] = std::move(answer);
}

void Peer::fail_runbook_route(const std::string& kind, int status) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  // Status 0 lifts an earlier failure. The kind has to be one of the names given to `serve` below,
  // "runbook_command", "runbook_approvals" or "runbook_consume"; another one is stored but matches
  // no route.
  if (status == 0)
    runbook_route_failures_.erase(kind);
  else
    runbook_route_failures_[kind] = status;
}

std::vector<RecordedRequest> Peer::runbook_command_grant_log() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  // Returns a copy made under the lock, so the test can look through it while handlers go on
  // appending.
  return runbook_grant_log_;
}

void Peer::install_runbook_command_grant_routes() {
  // Each pattern has a single capturing group, the proposal id here and the grant id in the next,
  // because the shared handler looks up group 1 in whichever table it was given.
  const std::string commands =
      R"(/api/terminal/tenants/[^/]+/workspaces/[^/]+/runbooks/[^/]+/revisions/[^/]+/commands/([^/]+))";
  const std::string consume =
      R"(/api/terminal/tenants/[^/]+/workspaces/[^/]+/runbook-command-grants/([^/]+)/consume)";
  // Serves the document `table` holds for the path's group, or the failure
  // set for `kind`; every request is logged first.
  const auto serve = [this](const char* kind, std::map<std::string, json> Peer::*table) {
    // The handler keeps a pointer to the member and not the map's contents, so documents set after
    // installation are served too.
    return [this, kind, table](const httplib::Request& request, httplib::Response& response) {
      std::optional<json> answer;
      std::optional<int> failure;
      {
        std::lock_guard<std::mutex> hold(state_mutex_);
        RecordedRequest recorded{request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);
        // Logged before the sign-in check, so requests that end in 401 or in a requested failure
        // are in the log as well.
        runbook_grant_log_.push_back(std::move(recorded));
        if (const auto found = runbook_route_failures_.find(kind);
            found != runbook_route_failures_.end())
          failure = found->second;
        const auto& documents = this->*table;
        if (const auto found = documents.find(request.matches[1].str()); found != documents.end())
          answer = found->second;
      }
      const auto account = signed_in_account(request);
      if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
      // A missing sign-in wins over the requested failure, and the failure wins over a document
      // that was set.
      if (failure) return reply(response, *failure, {{"error", "requested_failure"}});
      // Only the consume route falls back to signing, and only if the test set no answer for this
      // grant id. The lock has been released by now, as `runbook_consumption` takes it itself.
      if (!answer && table == &Peer::runbook_consume_answers_) {
        auto [status, consumption] = runbook_consumption(request.matches[1].str(), account->id,
                                                         json::parse(request.body, nullptr, false));
        // Refusals are sent directly; `edit_answer` below sees only answers that go out with 200.
        if (status != 200) return reply(response, status, consumption);
        answer = std::move(consumption);
      }
      if (!answer) return reply(response, 404, {{"error", "not_found"}});
      edit_answer(kind, *answer);
      reply(response, 200, *answer);
    };
  };
  route("GET", commands, serve("runbook_command", &Peer::runbook_commands_));
  // The proposal id's group admits no slash, so the entry pattern does not also match paths ending
  // in "/approvals".
  route("GET", commands + "/approvals", serve("runbook_approvals", &Peer::runbook_approvals_));
  route("POST", consume, serve("runbook_consume", &Peer::runbook_consume_answers_));
}

}  // namespace tessaline::test_support::hosted_api

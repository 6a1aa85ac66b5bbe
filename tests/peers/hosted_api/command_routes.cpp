// The hosted API's governed-command routes, as the real service answers
// them: the published policy, a session's current target, the review of a
// proposal revision, and the command grant and its single-use consumption
// for a request signed by the account's enrolled device. Grants are signed
// with the test policy service's grant key under a grant trust document of
// its command signing root; a consumption carries the policy authority of
// the served policy revision and the service's own receipt, worked out from
// the reviewed command on the session's current target as the device does.
// A grant request that names a batch target is granted for that target (its
// batch context), and so is its consumption.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <ctime>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/uuid.h"
#include "src/governed/runbook/printf_profile.h"
#include "src/records/canonical_json.h"
#include "src/records/record_reader.h"
#include "src/review/records.h"
#include "terminal-policy/src/boundary.h"
#include "terminal-policy/src/envelope.h"
#include "terminal-policy/src/policy_receipt.h"
#include "terminal-policy/src/records/records.h"
#include "tests/peers/hosted_api/device_signature.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/policy_service.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

// Given to the signature check together with the proof, so it has to equal the tag the device
// signs under.
constexpr std::string_view kNativeCommandRequestTag = "varex-native-command-request-v1";
// In seconds, added to the issue time of the grant and of its policy authority alike.
constexpr std::uint64_t kGrantLifetime = 200;
// In seconds from the consumption, and cut short by the grant's own expiry.
constexpr std::uint64_t kDispatchWindow = 10;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

std::string new_uuid() {
  return uuid::random_v4(system_random()).value();
}

// The form in which both the signed record and its trust document go into an answer.
json envelope_json(const policy::Envelope& envelope) {
  return {{"key_id", envelope.key_id},
          {"payload", envelope.payload},
          {"signature", envelope.signature}};
}

// Revision 3 of proposal "p1" is stored as "p1/3". The review route builds the same key from the
// URL's text, so "/revisions/03" looks for "p1/03" and misses.
std::string review_key(const std::string& proposal_id, std::uint64_t revision) {
  return proposal_id + "/" + std::to_string(revision);
}

// Gives nothing for a non-object, a missing member, a string, a fraction or a negative number.
// Parsed JSON stores a non-negative integer as unsigned, but a value built in C++ from a plain int
// is stored as signed and is refused here too.
std::optional<std::uint64_t> unsigned_member(const json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_number_unsigned())
    return std::nullopt;
  return object[name].get<std::uint64_t>();
}

}  // namespace

// The answer is served whole by the target route. The grant and consumption routes read its
// "target" and "binding" members, so tests that use those routes must include them.
void Peer::set_session_target(const std::string& session_id, json answer) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  session_targets_[session_id] = std::move(answer);
}

// The grant route reads record.proposal.session_id straight from this entry to find the session's
// target, so the entry needs that path.
void Peer::set_command_review(const std::string& proposal_id, std::uint64_t revision, json entry) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  command_reviews_[review_key(proposal_id, revision)] = std::move(entry);
}

// Stays in force for later consumptions until it is set again.
void Peer::set_consume_answer(ConsumeAnswer answer) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  consume_answer_ = answer;
}

// The filter is a substring match, so the log holds both grant requests and
// "/command-grants/<id>/consume" requests, in the order requests_ has them.
std::vector<RecordedRequest> Peer::command_grant_log() const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  std::vector<RecordedRequest> log;
  for (const RecordedRequest& request : requests_)
    if (request.method == "POST" && request.path.find("/command-grants") != std::string::npos)
      log.push_back(request);
  return log;
}

void Peer::install_command_routes() {
  const std::string workspace = R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))";

  route("GET", workspace + "/policies",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          std::uint64_t revision;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // The revision is copied out under the lock; the publication id and the generation
            // both come from this one value, so they agree even if the policy changes meanwhile.
            revision = policy_.revision;
          }
          json answer = {{"published",
                          {{"revision_id", PolicyService::publication_id(revision)},
                           {"generation", revision},
                           {"digest", PolicyService::candidate_digest()}}}};
          edit_answer("policies", answer);
          reply(response, 200, answer);
        });

  route("GET", workspace + "/sessions/([^/]+)/target",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          json answer;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // Group 3 is the session id, after the tenant and workspace groups of the shared
            // prefix.
            const auto found = session_targets_.find(request.matches[3]);
            if (found == session_targets_.end())
              return reply(response, 404, {{"error", "not_found"}});
            answer = found->second;
          }
          edit_answer("target", answer);
          reply(response, 200, answer);
        });

  route("GET", workspace + R"(/proposals/([^/]+)/revisions/(\d+))",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          json answer;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            // The digits are used as text, not parsed, so they must be written exactly as
            // review_key() writes a number.
            const auto found =
                command_reviews_.find(request.matches[3].str() + "/" + request.matches[4].str());
            if (found == command_reviews_.end())
              return reply(response, 404, {{"error", "not_found"}});
            answer = {{"entry", found->second}};
          }
          edit_answer("review", answer);
          reply(response, 200, answer);
        });

  // The device's signed proof, checked as the service does: the account's
  // own active device in this workspace signed exactly this request.
  auto signed_request = [this](const httplib::Request& request, const Account& account,
                               std::string_view kind) -> std::optional<json> {
    // With exceptions turned off, bad JSON parses to a discarded value, which is no object, so a
    // malformed body is refused in the same way as a wrong signature.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || body.size() != 2 || !body.contains("request")) return std::nullopt;
    const json& proof = body["request"];
    // The kind keeps a proof signed for a grant from serving as a consumption, and the reverse.
    // The tenant and workspace must equal those of the URL, so a proof cannot be used on another
    // workspace's path.
    if (!proof.is_object() || proof.value("kind", "") != kind ||
        proof.value("tenant_id", "") != request.matches[1].str() ||
        proof.value("workspace_id", "") != request.matches[2].str() || !proof.contains("device_id"))
      return std::nullopt;
    std::string public_key;
    {
      std::lock_guard<std::mutex> hold(state_mutex_);
      // The device must match on id, owner, tenant, workspace and active status together. The key
      // is copied out so that the signature is checked after the lock is released.
      for (const json& device : devices_) {
        if (device["device_id"] == proof["device_id"] && device["owner_id"] == account.id &&
            device["tenant_id"] == proof["tenant_id"] &&
            device["workspace_id"] == proof["workspace_id"] && device["status"] == "active")
          public_key = device["public_key"];
      }
    }
    // An empty key means that no device matched; both failures look the same to the caller, which
    // answers 403.
    if (public_key.empty() ||
        !device_signature_valid(public_key, body["signature"], proof, kNativeCommandRequestTag))
      return std::nullopt;
    return proof;
  };

  // Refusals come in order: 401 without an account, 403 for a bad proof, 400 for wrong member
  // types, 404 for an unknown review and 409 for a changed one. What follows builds the grant and
  // its policy authority, signs both, and stores them for the consume route.
  route(
      "POST", workspace + "/command-grants",
      [this, signed_request](const httplib::Request& request, httplib::Response& response) {
        const auto account = signed_in_account(request);
        if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
        const auto proof = signed_request(request, *account, "command_grant_request");
        if (!proof) return reply(response, 403, {{"error", "invalid_signature"}});
        const auto revision = unsigned_member(*proof, "revision");
        if (!revision || !(*proof)["proposal_id"].is_string() ||
            !(*proof)["review_digest"].is_string() || !(*proof)["request_id"].is_string())
          return reply(response, 400, {{"error", "invalid_request"}});
        json entry_json;
        json target;
        std::uint64_t policy_revision;
        {
          std::lock_guard<std::mutex> hold(state_mutex_);
          // The review, the session's target and the policy revision are read under one lock, so
          // they belong to the same moment even if a test changes the state during the request.
          const auto found = command_reviews_.find(review_key((*proof)["proposal_id"], *revision));
          if (found == command_reviews_.end())
            return reply(response, 404, {{"error", "not_found"}});
          entry_json = found->second;
          const std::string session = entry_json["record"]["proposal"]["session_id"];
          if (const auto t = session_targets_.find(session); t != session_targets_.end())
            target = t->second;
          policy_revision = policy_.revision;
        }
        auto entry = review::read_review_entry(Json(entry_json));
        // The device signed for a particular review digest. If the stored review no longer reads
        // or has another digest, the request is refused and no grant is made for content the user
        // did not see.
        if (!entry || entry->digest != (*proof)["review_digest"])
          return reply(response, 409, {{"error", "review_changed"}});
        const review::Record& record = entry->record;
        const policy::Scope scope{request.matches[1], request.matches[2]};
        // One clock reading serves the grant and the authority, so both run over the same span:
        // issued at 1000, they expire at 1200.
        const std::uint64_t now = now_seconds();
        const PolicyService service;

        policy::command::Grant g;
        g.schema_version = 1;
        g.kind = "terminal_command_grant";
        g.tenant_id = scope.tenant_id;
        g.workspace_id = scope.workspace_id;
        g.grant_id = new_uuid();
        g.request_id = (*proof)["request_id"];
        // Taken over the signed request object alone, not over the whole body with its signature.
        g.request_digest = policy::digest_json_value(Json(*proof)).value_or(std::string(64, '0'));
        g.issuer_id = "grant:grant-1";
        g.requester_id = account->id;
        g.device_id = (*proof)["device_id"];
        // From here the command's identity comes from the stored review, not from the request,
        // which contributes its request id, its device id and an optional batch.
        g.session_id = record.proposal.session_id;
        g.proposal_id = record.proposal.proposal_id;
        g.revision = record.proposal.revision;
        g.review_digest = entry->digest;
        g.command_digest = record.command_digest;
        g.target_binding_id = record.target.binding_id;
        g.accepted_revision_id = record.target.accepted_revision_id;
        // A binding that is missing, or that has no unsigned generation, counts as generation 1.
        g.target_generation =
            unsigned_member(target.value("binding", json()), "generation").value_or(1);
        // These three come from the policy recorded in the review, while the authority below uses
        // the revision served now. The two can differ when the policy has moved on since the
        // review.
        g.policy_revision_id = record.policy.revision_id;
        g.policy_digest = record.policy.digest;
        g.policy_generation = record.policy.generation;
        g.config_digest = record.proposal.config_digest;
        g.rules_digest = std::string(64, 'e');
        g.registry_digest = std::string(64, 'f');
        g.requester_epoch = 1;
        g.device_epoch = 1;
        g.trust_version = 1;
        // Digest of the manifest that goes out signed under "trust" below. Both are built from the
        // same scope and epoch and must stay so, or the grant would name a trust document other
        // than the one sent with it.
        g.trust_digest =
            policy::digest_trust_manifest(service.grant_trust(scope, policy_epoch_)).value();
        // One approver is required and one approval is listed, so the count is met.
        g.required_approvers = 1;
        g.approvals = {{new_uuid(), std::string(64, '3')}};
        g.nonce = new_uuid();
        g.issued_at = now;
        g.expires_at = now + kGrantLifetime;

        // The policy authority the consumption will carry: the served
        // revision's bundle, for this account, device and target.
        policy::Authority a;
        a.schema = "varex-boundary-1";
        a.evaluator = "cedar-4.12.0";
        a.normalization_version = 1;
        a.scope = scope;
        a.actor_id = account->id;
        a.device_id = g.device_id;
        // Far beyond the authority's own end, 10,000 seconds against 200, so the membership is
        // never the limit that runs out first.
        a.membership_expires_at = now + 10'000;
        a.device_status = "active";
        a.issued_at = now;
        a.expires_at = now + kGrantLifetime;
        a.policy_revision = policy_revision;
        // The policy text comes from the bundle of the same revision that is named one line above;
        // changing one without the other would make the authority inconsistent.
        a.policy_source = service.bundle(scope, policy_revision, policy_epoch_).policy_source;
        if (target.is_object() && target.contains("target")) {
          // The target is copied in when the session's answer has one that reads as a valid
          // record; otherwise the authority keeps the default target.
          auto current = records::read_json_value<policy::boundary::Target>(Json(target["target"]));
          if (current) a.target = *current;
        }
        const review::Profile& profile = record.profile;
        // Filled by position, so the values must follow the order of the Adapter's members.
        a.adapter =
            policy::Adapter{profile.adapter_id,    profile.executable,  profile.executable_digest,
                            profile.cwd,           profile.environment, profile.config.path,
                            profile.config.digest, profile.config.mode, std::nullopt};
        // Signed before the grant, because the grant carries the SHA-256 of this envelope's
        // payload. A later change to the authority would no longer match that digest.
        const policy::Envelope authority = service.sign_authority(a);
        g.authority_digest = crypto::sha256_hex(authority.payload);
        // A target of a frozen batch is granted for that target alone.
        if (proof->contains("batch")) {
          const json& batch = (*proof)["batch"];
          // Repeats the grant's authority digest, approvals and expiry, so it has to be built
          // after those fields are set.
          g.batch = policy::BatchContext{batch.value("batch_id", ""),
                                         batch.value("review_digest", ""),
                                         batch.value("plan_digest", ""),
                                         batch.value("target_id", ""),
                                         g.authority_digest,
                                         g.required_approvers,
                                         g.approvals,
                                         g.expires_at};
        }

        // The grant must be complete by now: the signature and the digest are both worked out from
        // it here, and a field changed afterwards would match neither.
        json answer = {
            {"envelope", envelope_json(service.grant_key.sign_record(
                             "grant-1", policy::domain_tag::kCommandGrant, g))},
            {"trust",
             envelope_json(service.sign_grant_trust(service.grant_trust(scope, policy_epoch_)))},
            {"digest", policy::digest_command_grant(g).value()}};
        // A test edit alters the answer alone. The grant stored below keeps its original content
        // and digest, and a consumption is checked against those.
        edit_answer("grant", answer);
        {
          // Stored before the reply goes out, so that a client which consumes the grant at once
          // finds it. The authority envelope is kept because the consumption must carry the very
          // same one, and the final false marks the grant as unused.
          std::lock_guard<std::mutex> hold(state_mutex_);
          issued_grants_[g.grant_id] = {g, policy::digest_command_grant(g).value(), authority,
                                        false};
        }
        reply(response, 200, answer);
      });

  // Looks up the grant named in the URL, uses it up, decides on the reviewed command again, and
  // signs a consumption record that carries that decision.
  route("POST", workspace + "/command-grants/([^/]+)/consume",
        [this, signed_request](const httplib::Request& request, httplib::Response& response) {
          const auto account = signed_in_account(request);
          if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
          const auto proof = signed_request(request, *account, "command_consume_request");
          if (!proof) return reply(response, 403, {{"error", "invalid_signature"}});
          IssuedGrant issued;
          json entry_json;
          json target;
          ConsumeAnswer mode;
          PolicyDistribution served;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            const auto found = issued_grants_.find(request.matches[3]);
            if (found == issued_grants_.end())
              return reply(response, 404, {{"error", "not_found"}});
            // Conflict mode refuses before the grant is marked, so the same grant can still be
            // consumed once the mode changes. Replayed mode alters nothing but the "replayed" flag
            // in the answer; a second consumption of a grant gets 409 in that mode too.
            mode = consume_answer_;
            // Single use: a grant consumed once answers a conflict.
            if (mode == ConsumeAnswer::conflict || found->second.consumed)
              return reply(response, 409, {{"error", "grant_consumed"}});
            // Tested and set under one lock, so of two simultaneous requests for the same grant
            // just one gets through.
            found->second.consumed = true;
            issued = found->second;
            // The review and the target are read afresh, not taken from the time of the grant. If
            // a test replaced either in between, the receipt below judges the new one.
            entry_json =
                command_reviews_[review_key(issued.grant.proposal_id, issued.grant.revision)];
            if (const auto t = session_targets_.find(issued.grant.session_id);
                t != session_targets_.end())
              target = t->second;
            served = policy_;
          }
          // Besides the id in the URL, the signed proof must name the grant's id and digest, which
          // ties the device's signature to this exact grant.
          if ((*proof)["grant_digest"] != issued.digest ||
              (*proof)["grant_id"] != issued.grant.grant_id)
            return reply(response, 409, {{"error", "grant_mismatch"}});
          const policy::Scope scope{request.matches[1], request.matches[2]};
          const std::uint64_t now = now_seconds();
          const PolicyService service;

          // The service's own decision on the reviewed command.
          policy::Receipt receipt = policy::deny_receipt("invalid_request");
          const policy::Envelope policy_trust = service.sign_policy_trust(
              service.policy_trust(scope, served.trust_version, policy_epoch_));
          const auto entry = review::read_review_entry(Json(entry_json));
          // A session without a target becomes a failed result, so the condition below treats a
          // missing target and an unreadable one alike.
          const auto current =
              target.is_object() && target.contains("target")
                  ? records::read_json_value<policy::boundary::Target>(Json(target["target"]))
                  : Result<policy::boundary::Target>(fail("no target"));
          // The receipt starts as a denial and is replaced only when the review and target both
          // read and the command passes the target and limit check. Otherwise the answer is still
          // 200, with a signed consumption that carries the "invalid_request" denial.
          if (entry && current) {
            if (auto profile = terminal_runbook_authorization::check_command_target_and_limits(
                    *entry, *current)) {
              // These are the service's present facts, with the policy revision served now, while
              // the authority was signed when the grant was issued. After a policy change in
              // between, the evaluation is given both revisions.
              const policy::BoundaryTrust trust{
                  scope,
                  account->id,
                  issued.grant.device_id,
                  now,
                  served.revision,
                  service.policy_trust(scope, served.trust_version, policy_epoch_).keys};
              receipt = policy::evaluate_boundary(
                  trust, issued.authority,
                  terminal_runbook_authorization::dispatch_request(*profile));
            }
          }

          // Tenant and workspace come from the URL, the request id and digest from this
          // consumption's proof, and the requester, device, command and batch from the stored
          // grant, so the request cannot substitute its own.
          policy::command::Consumed c;
          c.schema_version = 1;
          c.kind = "terminal_command_consumed";
          c.tenant_id = scope.tenant_id;
          c.workspace_id = scope.workspace_id;
          c.grant_id = issued.grant.grant_id;
          c.grant_digest = issued.digest;
          c.consumption_id = new_uuid();
          c.request_id = (*proof).value("request_id", "");
          // Covers the consumption's own signed request, so it differs from the request_digest in
          // the grant.
          c.request_digest = policy::digest_json_value(Json(*proof)).value_or("");
          c.requester_id = issued.grant.requester_id;
          c.device_id = issued.grant.device_id;
          c.command_digest = issued.grant.command_digest;
          c.authority_digest = issued.grant.authority_digest;
          c.issued_at = now;
          // Consumed at 1000 under a grant that expires at 1200, the deadline is 1010. Consumed at
          // 1195 it is 1200 and not 1205, so a dispatch is never allowed past the grant's end.
          c.dispatch_deadline = std::min(now + kDispatchWindow, issued.grant.expires_at);
          // The envelope signed with the grant, whose payload hashes to the authority_digest set
          // above. Signing a new one here would break that match.
          c.policy_authority = issued.authority;
          c.policy_trust = policy_trust;
          c.policy_receipt = receipt;
          c.batch = issued.grant.batch;
          // The record must be complete before this point, since its signature and digest are
          // taken from it here. The signing key is the one used for grants, under another domain
          // tag, which keeps the two kinds of record apart.
          json answer = {
              {"envelope", envelope_json(service.grant_key.sign_record(
                               "grant-1", policy::domain_tag::kCommandConsumed, c))},
              {"trust",
               envelope_json(service.sign_grant_trust(service.grant_trust(scope, policy_epoch_)))},
              {"digest", policy::digest_command_consumption(c).value()},
              {"replayed", mode == ConsumeAnswer::replayed}};
          // Edits come after signing, so a test that changes the envelope or digest here produces
          // a consumption that no longer verifies.
          edit_answer("consumption", answer);
          reply(response, 200, answer);
        });
}

}  // namespace tessaline::test_support::hosted_api

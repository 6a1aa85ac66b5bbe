// The hosted API's provider consent routes after a consent was recorded, and
// the local target of a session and its claim: reading a consent, the policy preflight
// of a consented request (signed with the test policy service's keys for
// the served policy distribution and the session's local target, or a
// plain denial when the policy refuses the request), its
// consumption, the local result policy and the retained-state answer of a
// consumed consent, as the real service would answer them.
//
// A consent is the record a test seeds or the one the first policy request
// for it records ("recorded" at the intent's issue time).
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "src/terminal/diagnosis/provider_policy_records.h"
#include "terminal-policy/src/envelope.h"
#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/policy_service.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

// Upper limit, in seconds, on how long a preflight answer stays valid; preflight_for may choose an
// earlier end when the intent itself expires sooner.
constexpr std::uint64_t kPreflightSeconds = 30;

// The routes work with nlohmann::json while the product's readers, the digests and PolicyService
// take Json, so a value crosses between the two through its text form. The result is an
// independent copy.
Json product_json(const json& value) {
  return Json::parse(value.dump());
}

json peer_json(const Json& value) {
  return json::parse(value.dump());
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

// Digest of the whole stored record, including its state and closed_at, so the value differs from
// one taken before the consent was consumed. When no digest can be made, the answer carries an
// empty string instead of failing.
std::string consumed_digest(const json& record) {
  return policy::digest_json_value(product_json(record)).value_or("");
}

// The service signs nothing for a request its policy denies: the answer
// keeps the consent, the request and the boundary's receipt, and carries
// no authority, trust, configuration or lifetime.
void keep_denial_plain(json& preflight) {
  // Only a receipt that says exactly "Deny" is stripped; other decisions leave the answer as
  // built. The four members are set to null rather than erased, so a reader still finds the keys.
  if (preflight["receipt"].value("application_decision", "") != "Deny") return;
  for (const char* member : {"authority", "trust", "configuration", "expires_at"})
    preflight[member] = nullptr;
}

}  // namespace

// Replaces a record already stored under this id, unlike the recording route, which answers 409
// for a duplicate. This lets a test put a consent into a chosen state directly.
void Peer::set_provider_consent(const std::string& consent_id, json record) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  provider_consents_[consent_id] = std::move(record);
}

// Returns a copy, so the caller can use it after the lock is gone and changes to it never reach
// the stored record. It takes state_mutex_ itself, and since std::mutex is not recursive it must
// not be called with that lock held.
std::optional<json> Peer::provider_consent(const std::string& consent_id) const {
  std::lock_guard<std::mutex> hold(state_mutex_);
  const auto found = provider_consents_.find(consent_id);
  if (found == provider_consents_.end()) return std::nullopt;
  return found->second;
}

// Stored under "session/device", the same key that preflight_for, the claim route and the GET
// route build, so the format has to stay alike in all of them. An earlier target for the pair is
// overwritten.
void Peer::set_local_target(const std::string& session_id, const std::string& device_id,
                            json answer) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  local_targets_[session_id + "/" + device_id] = std::move(answer);
}

// The path patterns fix the capture numbers the handlers rely on: 1 is the tenant, 2 the
// workspace, 3 the consent id or, on the local-target routes, the session id, and 4 the device id.
// The helper lambdas are locals of this method, so handlers capture them by value; capturing them
// by reference would dangle once it returns.
void Peer::install_consent_routes() {
  const std::string workspace = R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))";
  const std::string consent = workspace + R"(/providers/consents/([^/]+))";

  route("GET", consent, [this](const httplib::Request& request, httplib::Response& response) {
    if (!signed_in_account(request)) return reply(response, 401, {{"error", "unauthenticated"}});
    auto record = provider_consent(request.matches[3]);
    if (!record) return reply(response, 404, {{"error", "not_found"}});
    json answer = {{"consent", *record}};
    edit_answer("consent", answer);
    reply(response, 200, answer);
  });

  // The preflight of the consent's request; the consent is recorded when
  // it was not yet.
  const auto preflight_for = [this](const httplib::Request& request, const std::string& account,
                                    const json& intent, const json& record, json& answer) -> int {
    // Returns an HTTP status, and answer is filled in only when that is 200. Missing ids become
    // empty strings, which then simply match no stored target unless one was set under such a key.
    const std::string session_id = intent.value("session_id", "");
    const std::string device_id = intent.value("device_id", "");
    PolicyDistribution served;
    std::uint64_t epoch = 0;
    std::optional<json> target;
    std::optional<json> remote;
    {
      // Copies the policy and both targets under one lock, so they belong to the same moment, and
      // releases it before the preflight is built.
      std::lock_guard<std::mutex> hold(state_mutex_);
      served = policy_;
      // A nonzero served.at fixes both the documents' time and the current time below. With
      // served.at 5000 both are 5000; with 0 the documents use policy_epoch_ while now comes from
      // the clock.
      epoch = served.at ? served.at : policy_epoch_;
      // A local target nobody claimed yet ("unbound", as every development
      // session starts) leaves the session with its hosted target.
      const auto found = local_targets_.find(session_id + "/" + device_id);
      // A null entry is skipped like an "unbound" one. An entry without a status counts as claimed
      // and has to be readable below.
      if (found != local_targets_.end() && !found->second.is_null() &&
          found->second.value("status", "") != "unbound")
        target = found->second;
      const auto session = session_targets_.find(session_id);
      if (session != session_targets_.end()) remote = session->second;
    }
    policy::AuthorityTarget authority_target;
    if (target) {
      auto snapshot =
          context_provider_policy::read_local_target_snapshot_value(product_json(*target));
      // A claimed target that cannot be read ends in 409; there is no fallback to the hosted
      // target, which would make the preflight name a different target from the one bound to the
      // session.
      if (!snapshot) return 409;
      authority_target = snapshot->target;
    } else if (remote && remote->is_object() && remote->contains("target")) {
      // A session without a local target: its hosted target, as recorded.
      auto recorded =
          records::read_json_value<policy::boundary::Target>(product_json((*remote)["target"]));
      if (!recorded) return 409;
      authority_target = *recorded;
    } else {
      return 409;
    }
    const std::uint64_t now = served.at ? served.at : unix_now();
    ProviderPreflightTerms terms;
    // Tenant and workspace come from the request path and the actor from the signed-in account,
    // not from the intent in the body.
    terms.scope = {request.matches[1], request.matches[2]};
    terms.actor_id = account;
    terms.device_id = device_id;
    terms.intent = product_json(intent);
    terms.consent = product_json(record);
    terms.target = authority_target;
    terms.trust_version = served.trust_version;
    terms.revision = served.revision;
    terms.documents_at = epoch;
    terms.now = now;
    // The earlier of the two ends wins. With now at 1000, an intent expiring at 1010 gives 1010
    // and one expiring at 1100 gives 1030; an intent without expires_at gives 1000, so the answer
    // has no lifetime left.
    terms.expires_at = std::min(now + kPreflightSeconds, intent.value("expires_at", now));
    answer = peer_json(PolicyService().provider_preflight(terms));
    keep_denial_plain(answer);
    return 200;
  };

  // The consent named by the path, for a body that is its signed proof.
  const auto consent_of = [this](const httplib::Request& request,
                                 json& intent) -> std::optional<json> {
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object, so it takes the same nullopt path as a body without an intent.
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("intent") || !body["intent"].is_object()) {
      return std::nullopt;
    }
    intent = body["intent"];
    // The id in the body must equal the one in the path, since the path's id becomes the key under
    // which an unknown consent is stored.
    if (intent.value("consent_id", "") != request.matches[3].str()) return std::nullopt;
    std::lock_guard<std::mutex> hold(state_mutex_);
    auto found = provider_consents_.find(request.matches[3]);
    // All four POST routes on a consent come through here, so each of them records an unknown
    // consent as a side effect. A consume sent first therefore finds a "recorded" consent and
    // succeeds, while a local-result-policy sent first leaves it recorded and answers 409.
    if (found == provider_consents_.end()) {
      const std::uint64_t issued = intent.value("issued_at", std::uint64_t{0});
      found = provider_consents_
                  .emplace(request.matches[3], peer_json(PolicyService::consent_record(
                                                   product_json(intent), "recorded", issued)))
                  .first;
    }
    // The caller gets a copy taken under the lock; a handler that wants to change the record must
    // lock again and look it up in the map.
    return found->second;
  };

  route("POST", consent + "/policy",
        [this, preflight_for, consent_of](const httplib::Request& request,
                                          httplib::Response& response) {
          const auto account = signed_in_account(request);
          if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
          json intent;
          const auto record = consent_of(request, intent);
          if (!record) return reply(response, 400, {{"error", "invalid_request"}});
          // Policy requests leave the state alone, so they can be repeated until the consent is
          // consumed or revoked.
          if (record->value("state", "") != "recorded")
            return reply(response, 409, {{"error", "consent_closed"}});
          json answer;
          const int status = preflight_for(request, account->id, intent, *record, answer);
          if (status != 200) return reply(response, status, {{"error", "target_unavailable"}});
          edit_answer("consent_policy", answer);
          reply(response, 200, answer);
        });

  route("POST", consent + "/consume",
        [this, consent_of](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          json intent;
          // The returned copy is not needed; the call checks the body and makes sure the entry
          // exists, so the operator[] below finds a record rather than creating a null one.
          if (!consent_of(request, intent))
            return reply(response, 400, {{"error", "invalid_request"}});
          json answer;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            json& record = provider_consents_[request.matches[3]];
            // The state is tested and changed under the same lock, so of two simultaneous consumes
            // one succeeds and the other gets 409.
            if (record.value("state", "") != "recorded")
              return reply(response, 409, {{"error", "consent_closed"}});
            record["state"] = "consumed";
            // Keeps closed_at from falling before recorded_at when a record carries a time ahead
            // of the clock: recorded at 2000 with the clock at 1900, it closes at 2000.
            record["closed_at"] =
                std::max(unix_now(), record.value("recorded_at", std::uint64_t{0}));
            // record refers into the shared map, so it is copied into the answer while the lock is
            // still held.
            answer = {{"consent", record}};
          }
          edit_answer("consume", answer);
          reply(response, 200, answer);
        });

  route("POST", consent + "/local-result-policy",
        [this, preflight_for, consent_of](const httplib::Request& request,
                                          httplib::Response& response) {
          const auto account = signed_in_account(request);
          if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
          json intent;
          const auto record = consent_of(request, intent);
          if (!record) return reply(response, 400, {{"error", "invalid_request"}});
          // The reverse of the policy route's condition: this one works only after consume. The
          // preflight is built anew from the consumed record, with its own time and expiry, and
          // needs a usable target again.
          if (record->value("state", "") != "consumed")
            return reply(response, 409, {{"error", "consent_not_consumed"}});
          json preflight;
          const int status = preflight_for(request, account->id, intent, *record, preflight);
          if (status != 200) return reply(response, status, {{"error", "target_unavailable"}});
          json answer = {{"kind", "local_result_delivery"},
                         {"preflight", preflight},
                         {"consumed_digest", consumed_digest(*record)}};
          edit_answer("local_result_policy", answer);
          reply(response, 200, answer);
        });

  route("POST", consent + "/local-retained-state",
        [this, consent_of](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          json intent;
          const auto record = consent_of(request, intent);
          if (!record) return reply(response, 400, {{"error", "invalid_request"}});
          if (record->value("state", "") != "consumed")
            return reply(response, 409, {{"error", "consent_not_consumed"}});
          // No preflight is made here, so a session without a target still gets an answer. The
          // configuration is the same constant for each consent; only consumed_digest depends on
          // the record.
          json answer = {{"kind", "retained_local_original"},
                         {"dispatch_authorized", false},
                         {"configuration", {{"version", 1}, {"digest", std::string(64, 'c')}}},
                         {"consumed_digest", consumed_digest(*record)}};
          edit_answer("local_retained_state", answer);
          reply(response, 200, answer);
        });

  // The local-target claim {"schema_version": 2, "device_id",
  // "previous_binding_id": null} binds the session's "unbound" local target
  // to the signed-in account on that device: the target becomes "current"
  // with a new binding (generation 1). Any other target, or none, is a 409.
  route("POST", workspace + R"(/sessions/([^/]+)/local-target)",
        [this](const httplib::Request& request, httplib::Response& response) {
          const auto account = signed_in_account(request);
          if (!account) return reply(response, 401, {{"error", "unauthenticated"}});
          const json claim = json::parse(request.body, nullptr, false);
          // The size check turns away extra members. Reading schema_version as json lets a missing
          // or wrongly typed value compare unequal to 2 and end in 400 instead of throwing.
          if (!claim.is_object() || claim.size() != 3 ||
              claim.value("schema_version", json()) != 2 || !claim.contains("device_id") ||
              !claim["device_id"].is_string() || !claim.contains("previous_binding_id") ||
              !claim["previous_binding_id"].is_null())
            return reply(response, 400, {{"error", "invalid_request"}});
          const std::string tenant = request.matches[1].str();
          const std::string workspace_id = request.matches[2].str();
          const std::string session = request.matches[3].str();
          const std::string device = claim["device_id"].get<std::string>();
          json answer;
          {
            // Lookup, counter and replacement share one lock, so two simultaneous claims cannot
            // both find the target "unbound".
            std::lock_guard<std::mutex> hold(state_mutex_);
            const auto found = local_targets_.find(session + "/" + device);
            if (found == local_targets_.end() || found->second.value("status", "") != "unbound")
              return reply(response, 409, {{"error", "local_target_not_unbound"}});
            // Room for 36 characters and the terminating null: a 24-character prefix and the
            // counter padded to 12 digits, so a count of 7 ends in 000000000007. The counter is
            // shared by all sessions, which keeps their binding ids apart.
            char binding_id[37];
            std::snprintf(binding_id, sizeof binding_id, "0c1d2e3f-4a5b-4c6d-8e7f-%012zu",
                          ++local_target_claims_);
            const json scope = {{"tenant_id", tenant}, {"workspace_id", workspace_id}};
            // The binding and the target repeat the same binding id, generation, session and
            // device, and must be changed together.
            answer = {{"binding",
                       {{"schema_version", 2},
                        {"kind", "local_shell"},
                        {"tenant_id", tenant},
                        {"workspace_id", workspace_id},
                        {"binding_id", binding_id},
                        {"session_id", session},
                        {"device_id", device},
                        {"owner_id", account->id},
                        {"generation", 1},
                        {"created_at", 1'700'000'000}}},
                      {"target",
                       {{"schema_version", 2},
                        {"kind", "local_shell"},
                        {"scope", scope},
                        {"binding_id", binding_id},
                        {"generation", 1},
                        {"actor_id", account->id},
                        {"device_id", device},
                        {"session_id", session},
                        {"classification", "development"}}},
                      {"status", "current"}};
            // Stored before edit_answer runs, so an edit alters the reply but not the state. From
            // here on a second claim gets 409, and preflight_for uses this target instead of the
            // hosted one.
            found->second = answer;
          }
          edit_answer("local_target", answer);
          reply(response, 200, answer);
        });

  route("GET", workspace + R"(/sessions/([^/]+)/local-target/([^/]+))",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          json answer;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            const auto found =
                local_targets_.find(request.matches[3].str() + "/" + request.matches[4].str());
            // Only a missing entry is a 404; a target still "unbound" is answered with 200 as it
            // is stored.
            if (found == local_targets_.end())
              return reply(response, 404, {{"error", "not_found"}});
            answer = found->second;
          }
          edit_answer("local_target", answer);
          reply(response, 200, answer);
        });
}

}  // namespace tessaline::test_support::hosted_api

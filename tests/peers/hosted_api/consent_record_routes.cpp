// The provider consents of the hosted API: a device's signed consent to one
// reviewed request is recorded ("{base}/providers/consents") and revoked
// (".../{consent_id}/revoke"), each answered {"consent": {...}} with the
// eight members the client checks: the intent as recorded, the digests of
// its canonical JSON and of its operation's, the state, when it was recorded
// (the intent's issue time) and closed, and both authority flags false,
// since recording a consent authorizes no egress. The signature is kept as
// it came; this stand-in has no device keys of its own to check it against.
//
// Also the offline mode of the target revisions: a revision so marked is
// answered with a head and half a body, so the client cannot read it.
#include <string>

#include "common/crypto.h"
#include "src/records/canonical_json.h"
#include "tests/peers/hosted_api/hosted_api.h"

namespace tessaline::test_support::hosted_api {

namespace {

using nlohmann::json;

constexpr std::uint64_t kCanonicalBound = 65'536;

// The lower-case hex SHA-256 of the value's canonical JSON, or "" when the
// value has none.
std::string canonical_digest(const json& value) {
  auto canonical = terminal_identity::canonical_json_bounded(tessaline::Json::parse(value.dump()),
                                                             kCanonicalBound);
  return canonical ? crypto::sha256_hex(*canonical) : std::string();
}

bool text_member(const json& object, const char* name, const std::string& expected) {
  return object.is_object() && object.contains(name) && object[name].is_string() &&
         object[name].get<std::string>() == expected;
}

// A proof {intent, signature} of a provider consent for this workspace.
bool proof_fits(const json& proof, const std::string& tenant, const std::string& workspace) {
  if (!proof.is_object() || proof.size() != 2 || !proof.contains("intent") ||
      !proof.contains("signature") || !proof["signature"].is_string())
    return false;
  const json& intent = proof["intent"];
  return text_member(intent, "kind", "provider_consent") &&
         text_member(intent, "tenant_id", tenant) &&
         text_member(intent, "workspace_id", workspace) && intent.contains("consent_id") &&
         intent["consent_id"].is_string() && intent.contains("issued_at") &&
         intent["issued_at"].is_number_unsigned() && intent.contains("operation") &&
         intent["operation"].is_object();
}

}  // namespace

void Peer::set_consents_offline(bool offline) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  consents_offline_ = offline;
}

void Peer::set_target_revision_offline(const std::string& revision_id) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  offline_revisions_.insert(revision_id);
}

void Peer::install_consent_record_routes() {
  const std::string workspace = R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))";

  route("POST", workspace + "/providers/consents",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          const json proof = json::parse(request.body, nullptr, false);
          if (!proof_fits(proof, request.matches[1], request.matches[2]))
            return reply(response, 422, {{"error", "invalid_consent"}});
          const json& intent = proof["intent"];
          json record = {{"intent", intent},
                         {"intent_digest", canonical_digest(intent)},
                         {"operation_digest", canonical_digest(intent["operation"])},
                         {"state", "recorded"},
                         {"recorded_at", intent["issued_at"]},
                         {"closed_at", nullptr},
                         {"egress_authorized", false},
                         {"upstream_verified", false}};
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            if (consents_offline_) return reply_cut_off(response, "{\"consent\":");
            const std::string id = intent["consent_id"].get<std::string>();
            if (provider_consents_.contains(id))
              return reply(response, 409, {{"error", "conflict"}});
            provider_consents_[id] = record;
          }
          json answer = {{"consent", record}};
          edit_answer("consent", answer);
          reply(response, 200, answer);
        });

  route("POST", workspace + "/providers/consents/([^/]+)/revoke",
        [this](const httplib::Request& request, httplib::Response& response) {
          if (!signed_in_account(request))
            return reply(response, 401, {{"error", "unauthenticated"}});
          const json proof = json::parse(request.body, nullptr, false);
          if (!proof_fits(proof, request.matches[1], request.matches[2]))
            return reply(response, 422, {{"error", "invalid_consent"}});
          json record;
          {
            std::lock_guard<std::mutex> hold(state_mutex_);
            if (consents_offline_) return reply_cut_off(response, "{\"consent\":");
            const auto found = provider_consents_.find(request.matches[3]);
            if (found == provider_consents_.end())
              return reply(response, 404, {{"error", "not_found"}});
            // Only the device's own proof of exactly that consent revokes it.
            if (found->second["intent"] != proof["intent"])
              return reply(response, 409, {{"error", "conflict"}});
            if (found->second["state"] == "recorded") {
              found->second["state"] = "revoked";
              found->second["closed_at"] = found->second["recorded_at"];
            }
            record = found->second;
          }
          json answer = {{"consent", record}};
          edit_answer("consent", answer);
          reply(response, 200, answer);
        });
}

}  // namespace tessaline::test_support::hosted_api

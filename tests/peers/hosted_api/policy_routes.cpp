// The hosted API's policy-distribution route: a synchronisation answer for
// the signed-in account's device, its documents signed with the test
// policy service's keys and the service's own receipt worked out from the
// served settings, as the real service would.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <ctime>

#include "tests/peers/hosted_api/hosted_api.h"
#include "tests/support/policy_service.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

json envelope_json(const policy::Envelope& envelope) {
  return {{"key_id", envelope.key_id},
          {"payload", envelope.payload},
          {"signature", envelope.signature}};
}

}  // namespace

void Peer::set_policy_distribution(PolicyDistribution distribution) {
  // The new distribution replaces the old one whole, but the highest revoked revision is kept
  // elsewhere and survives. A revision once served as revoked therefore stays revoked even when a
  // later distribution calls it "current".
  std::lock_guard<std::mutex> hold(state_mutex_);
  policy_ = std::move(distribution);
}

void Peer::install_policy_routes() {
  // Taken once at installation, so the trust manifest and bundle keep the same issue time over
  // repeated syncs, while the sync record itself follows the clock.
  policy_epoch_ = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string workspace = R"(/api/terminal/tenants/([^/]+)/workspaces/([^/]+))";
  route("POST", workspace + "/policy-distribution/sync",
        [this](const httplib::Request& request, httplib::Response& response) {
          const auto account = signed_in_account(request);
          if (!account) {
            response.status = 401;
            return response.set_content(R"({"error":"unauthenticated"})", "application/json");
          }
          // With exceptions off, malformed text parses to a discarded value, which is no object
          // and so gets the 400.
          const json body = json::parse(request.body, nullptr, false);
          if (!body.is_object() || !body["device_id"].is_string() || !body["nonce"].is_string()) {
            response.status = 400;
            return response.set_content(R"({"error":"invalid_request"})", "application/json");
          }
          PolicyDistribution served;
          std::uint64_t revoked_through;
          {
            // The distribution and the revocation mark are copied together under the lock, so one
            // answer never mixes two settings, and the signing below runs without holding it. The
            // mark only rises: after revision 5 was served as revoked, revision 4 is still refused
            // and revision 6 is not.
            std::lock_guard<std::mutex> hold(state_mutex_);
            served = policy_;
            if (served.policy_status == "revoked")
              revoked_through_ = std::max(revoked_through_, served.revision);
            revoked_through = revoked_through_;
          }
          const PolicyService service;
          // A nonzero `at` pins both times, which makes the documents' times repeatable; zero
          // means the installation time here and the clock for `now`.
          const std::uint64_t epoch = served.at ? served.at : policy_epoch_;
          const std::uint64_t now =
              served.at ? served.at : static_cast<std::uint64_t>(std::time(nullptr));
          const policy::Scope scope{request.matches[1], request.matches[2]};
          const auto trust = service.policy_trust(scope, served.trust_version, epoch);
          std::optional<policy::Bundle> bundle;
          if (served.with_bundle) bundle = service.bundle(scope, served.revision, epoch);
          auto sync = service.sync(scope, account->id, body["device_id"], body["nonce"],
                                   served.trust_version, served.revision, bundle, now);
          // Both statuses must be in place before `sign_sync`, since the signature is made over
          // this record.
          sync.device_status = served.device_status;
          sync.policy_status = served.policy_status;

          std::string code = "policy_current";
          std::uint64_t expires_at = std::min(sync.expires_at, trust.expires_at);
          // The first failing check names the code, so an inactive device with a revoked revision
          // gets "device_unavailable". Revision 0 is below every mark, hence the lower bound: with
          // status "revoked" it falls through to "policy_missing".
          if (served.device_status != "active") {
            code = "device_unavailable";
          } else if (served.revision >= 1 && served.revision <= revoked_through) {
            code = "policy_revoked";
          } else if (served.policy_status != "current") {
            code = "policy_missing";
          } else if (!bundle) {
            code = "missing_bundle";
          } else {
            // The bundle limits the expiry only when the policy is usable; in the other cases the
            // earlier of the sync and trust expiries stands.
            expires_at = std::min(expires_at, bundle->expires_at);
          }
          json answer = {{"trust", envelope_json(service.sign_policy_trust(trust))},
                         {"bundle", bundle ? envelope_json(service.sign_bundle(*bundle)) : json()},
                         {"sync", envelope_json(service.sign_sync(sync))},
                         {"server",
                          {{"code", code},
                           {"usable_policy", code == "policy_current"},
                           {"expires_at", expires_at}}}};
          // The edit comes after signing, so a change made here to a payload is not signed again.
          edit_answer("policy", answer);
          response.set_content(answer.dump(), "application/json");
        });
}

}  // namespace tessaline::test_support::hosted_api

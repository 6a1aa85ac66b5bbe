// g++ 12 reports a false -Wrestrict inside std::string concatenation at -O3
// (GCC bug 105329) and false -Wmaybe-uninitialized inside std::function.
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "tests/peers/hosted_api/native_sign_in.h"

#include "src/desktop_api/pkce.h"

namespace tessaline::test_support::hosted_api {
namespace {

using nlohmann::json;

// The first pair is led by "?" and later ones by "&", so an empty list gives an empty string.
// Values are percent-encoded but names go in as given: {"scope", "openid email"} and {"state",
// "a&b"} become "?scope=openid%20email&state=a%26b".
std::string query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    text += text.empty() ? "?" : "&";
    text += name + "=" + httplib::detail::encode_query_param(value);
  }
  return text;
}

// True when the body is an object holding a string under each name; an empty string passes. A body
// that failed to parse is a discarded value, not an object, so it is refused here too. Presence is
// tested before the lookup because indexing a const object by a missing key is undefined.
bool strings(const json& body, std::initializer_list<const char*> names) {
  if (!body.is_object()) return false;
  for (const char* name : names) {
    if (!body.contains(name) || !body[name].is_string()) return false;
  }
  return true;
}

}  // namespace

void NativeSignIn::set_org_status(json status) {
  std::lock_guard<std::mutex> hold(mutex_);
  options_.org_status = std::move(status);
}

// The client_id in this status also goes into the authorization URL that the Google start route
// builds, so a change here affects both.
void NativeSignIn::set_google_status(json status) {
  std::lock_guard<std::mutex> hold(mutex_);
  options_.google_status = std::move(status);
}

// Returns a copy made under the lock, so a caller can read it while handlers go on appending.
std::vector<json> NativeSignIn::completions() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return completions_;
}

// The handlers share ownership of sign_in, but the complete handlers hold peer by reference, so
// peer must outlive its routes.
void install_native_sign_in(Peer& peer, const std::shared_ptr<NativeSignIn>& sign_in) {
  // Each pass registers the same four routes under its own base path; google is captured by value
  // because it ends with the pass.
  for (const bool google : {false, true}) {
    const std::string base = google ? "/api/auth/google/native/" : "/api/auth/oidc/native/";
    peer.route("GET", base + "status",
               [sign_in, google](const httplib::Request&, httplib::Response& response) {
                 std::lock_guard<std::mutex> hold(sign_in->mutex_);
                 reply(response, 200,
                       google ? sign_in->options_.google_status : sign_in->options_.org_status);
               });
    peer.route("POST", base + "start",
               [sign_in, google](const httplib::Request& request, httplib::Response& response) {
                 json body = json::parse(request.body, nullptr, false);
                 if (!strings(body, {"intent", "state", "nonce", "challenge", "binding_hash"}))
                   return reply(response, 400, {{"error", "invalid_request"}});
                 std::lock_guard<std::mutex> hold(sign_in->mutex_);
                 const auto& o = sign_in->options_;
                 // The whole start body is kept under its state, for the complete route to check
                 // against. A second start with the same state replaces the first.
                 sign_in->pending_[body["state"]] = {body};
                 std::string url;
                 if (google) {
                   // The redirect address comes from the request here, and is empty if the client
                   // sent none; the other branch uses a fixed one.
                   url = "https://accounts.google.com/o/oauth2/v2/auth" +
                         query({{"client_id", o.google_status.value("client_id", "")},
                                {"redirect_uri", body.value("redirect_uri", "")},
                                {"response_type", "code"},
                                {"scope", "openid email profile"},
                                {"state", body["state"]},
                                {"nonce", body["nonce"]},
                                {"code_challenge_method", "S256"},
                                {"prompt", "select_account"},
                                {"code_challenge", body["challenge"]}});
                 } else {
                   url =
                       o.org_authorize_url + query({{"response_type", "code"},
                                                    {"response_mode", "query"},
                                                    {"client_id", o.org_client_id},
                                                    {"redirect_uri", "varexworks://auth/callback"},
                                                    {"scope", "openid"},
                                                    {"state", body["state"]},
                                                    {"nonce", body["nonce"]},
                                                    {"code_challenge_method", "S256"},
                                                    {"max_age", "0"},
                                                    {"prompt", "login"},
                                                    {"code_challenge", body["challenge"]}});
                 }
                 reply(response, 200, {{"authorization_url", url}});
               });
    peer.route(
        "POST", base + "complete",
        [&peer, sign_in, google](const httplib::Request& request, httplib::Response& response) {
          json body = json::parse(request.body, nullptr, false);
          if (!strings(body, {"state", "verifier", "transaction_secret", "code"}))
            return reply(response, 400, {{"error", "invalid_request"}});
          json start;
          std::function<std::optional<IssuedCode>(const std::string&)> redeem;
          std::string account;
          {
            // The lock covers only this block. What is needed is copied out, so redeem and
            // issue_session run without it and redeem may itself use sign_in without deadlock.
            std::lock_guard<std::mutex> hold(sign_in->mutex_);
            // Recorded before the state is looked up, so completions() also shows well-formed
            // attempts that are then refused.
            sign_in->completions_.push_back(body);
            auto it = sign_in->pending_.find(body["state"]);
            if (it == sign_in->pending_.end()) return reply(response, 403, {{"error", "unknown"}});
            start = it->second.start;
            // A state is good for one attempt, even one that fails below: a repeat gets 403
            // "unknown".
            sign_in->pending_.erase(it);
            redeem = google ? sign_in->options_.redeem_google : sign_in->options_.redeem_org;
            account = sign_in->options_.account_id;
          }
          const std::string verifier = body["verifier"];
          const std::string secret = body["transaction_secret"];
          // With no redeem function set the result is empty, which the next check refuses.
          auto issued = redeem ? redeem(body["code"]) : std::nullopt;
          // The verifier must hash to the challenge given at start and the transaction secret to
          // the binding hash. The code must also have been issued for this same state and
          // challenge, so a code from another sign-in fails. The test for an empty result has to
          // precede the reads through issued.
          if (desktop_api::pkce_s256_challenge(verifier) != start["challenge"] ||
              desktop_api::pkce_s256_challenge(secret) != start["binding_hash"] || !issued ||
              issued->state != body["state"] || issued->code_challenge != start["challenge"])
            return reply(response, 403, {{"error", "verification_failed"}});
          // Any intent other than "link" counts as a sign-in and gets a new session cookie;
          // linking sets no cookie.
          const bool link = start["intent"] == "link";
          if (!link) {
            response.set_header("Set-Cookie", "quarrymint_session=" + peer.issue_session(account) +
                                                  "; Path=/; HttpOnly; Secure; SameSite=Lax");
          }
          reply(response, 200, {{"completed", true}, {"linked", link}});
        });
    peer.route("POST", base + "unlink",
               [sign_in, google](const httplib::Request& request, httplib::Response& response) {
                 json body = json::parse(request.body, nullptr, false);
                 // Only the Google route asks for a password, compared under the lock because it
                 // lives in the shared options. A malformed body gets the same 403 as a wrong
                 // password.
                 if (google) {
                   std::lock_guard<std::mutex> hold(sign_in->mutex_);
                   if (!strings(body, {"password"}) ||
                       body["password"] != sign_in->options_.google_password)
                     return reply(response, 403, {{"error", "invalid_password"}});
                 }
                 reply(response, 200, {{"linked", false}});
               });
  }
}

}  // namespace tessaline::test_support::hosted_api

/*
 * Runs the four Google sign-in actions against the hosted API. Status and unlink are single
 * requests whose replies are checked before anything is reported, and cancel only invalidates the
 * attempt. Start is one long blocking sequence: it records an attempt, asks for the client ID,
 * binds the callback listener, registers hashed secrets with the API, opens the verified URL,
 * waits for the code and exchanges it for a session. The attempt is checked after the blocking
 * steps and once more under the lock just before the commit, so a cancelled flow stops without
 * changing the account.
 */
#include "src/desktop_google/sign_in.h"

#include "common/url.h"
#include "src/desktop_api.h"
#include "src/desktop_api/native_sign_in.h"
#include "src/desktop_api/origin_policy.h"
#include "src/desktop_api/pkce.h"
#include "src/desktop_api/secret_json.h"
#include "src/desktop_google/callback.h"
#include "src/desktop_oidc/configuration.h"

namespace tessaline::desktop_google {
namespace {

using desktop_api::DesktopApiClient;

constexpr char kPlatform[] = "Google desktop sign-in is currently available on Mac.";
constexpr char kNotConfigured[] = "Google sign-in is not configured.";
constexpr char kOriginInvalid[] = "Google sign-in API origin invalid.";

std::unexpected<Error> preserved() {
  return fail(kPreservedAccount);
}

// Builds both the answers for the caller and the values that server replies are compared with.
Json pair_answer(const char* first, bool a, const char* second, bool b) {
  Json value = Json::object();
  value[first] = a;
  value[second] = b;
  return value;
}

// Replaces any parser error with the preserved-account sentence, so details of a malformed reply
// do not reach the user.
Result<Json> parse_reply(const desktop_api::NativeSignInReply& reply) {
  auto value = desktop_api::parse_org_sign_in_response(reply.body.view());
  if (!value) return preserved();
  return value;
}

// Clears the flag in the destructor because the start flow has many early returns.
struct InProgress {
  explicit InProgress(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~InProgress() { flag_.store(false); }
  std::atomic<bool>& flag_;
};

Result<Json> status(DesktopApiClient& client) {
  const std::string origin = TRY(google_api_origin(client));
  auto reply = TRY(desktop_api::post_native_google_sign_in(client, origin, "status", std::nullopt));
  const Json value = TRY(parse_reply(reply));
  if (value.is_object() && value.contains("enabled") && value["enabled"] == true) {
    auto linked = value.find("linked");
    // A server that reports the feature as enabled must also give a boolean "linked"; otherwise
    // the reply is refused rather than read as not linked.
    if (linked == value.end() || !linked->is_boolean()) return preserved();
    // "enabled" here is this client's own switch, not the server's. With the server on and the
    // switch off, a linked account yields {"enabled": false, "linked": true}.
    return pair_answer("enabled", client.sign_in_platform().desktop_google_sign_in, "linked",
                       linked->get<bool>());
  }
  return pair_answer("enabled", false, "linked", false);
}

Result<Json> unlink(DesktopApiClient& client, const ActionUnlink& action) {
  // Accepts 1 to 1,024 bytes; other lengths are refused before any request is sent.
  if (action.password.empty() || action.password.size() > 1'024) return preserved();
  const std::string origin = TRY(google_api_origin(client));
  desktop_api::SecretJsonObject writer;
  const SecretString body = writer.string("password", action.password.view()).finish();
  auto reply = TRY(desktop_api::post_native_google_sign_in(client, origin, "unlink", body.view()));
  const Json value = TRY(parse_reply(reply));
  if (desktop_api::json_values_differ(value, Json{{"linked", false}})) return preserved();
  // Reached only after the server confirmed the unlinking, so a failed unlink leaves a running
  // attempt alone.
  client.invalidate_google_attempt();
  return Json{{"linked", false}};
}

Result<Json> start(DesktopApiClient& client, const ActionStart& action) {
  const auto& platform = client.sign_in_platform();
  // 1. The attempt, with the in-progress flag held until the flow ends.
  InProgress in_progress(*client.google_in_progress());
  // Recorded before the first request, so an account change at any later point in the flow is
  // noticed. The single deadline covers the whole flow, including the time the user spends in the
  // browser.
  const GoogleSignInAttempt attempt{
      client.account_generation(), client.google_attempt_generation(), client.account_counter(),
      client.google_attempt_counter(),
      std::chrono::steady_clock::now() + platform.google_attempt_lifetime};
  auto check = [&] { return check_google_sign_in_attempt(attempt); };

  // 2-4. Status: the client id and the switch.
  std::string origin = TRY(google_api_origin(client));
  auto status_reply =
      TRY(desktop_api::post_native_google_sign_in(client, origin, "status", std::nullopt));
  const Json status_value = TRY(parse_reply(status_reply));
  TRY(check());
  std::optional<std::string> offered;
  if (status_value.is_object() && status_value.contains("client_id") &&
      status_value["client_id"].is_string())
    offered = status_value["client_id"].get<std::string>();
  // Judged before the "enabled" switch, which decides the message: a missing or malformed client
  // ID gives "not configured", while a good ID with the switch off gives the preserved-account
  // sentence.
  const std::optional<std::string> client_id = checked_google_client_id(offered);
  if (!client_id) return fail(kNotConfigured);
  if (!status_value.is_object() || !status_value.contains("enabled") ||
      status_value["enabled"] != true)
    return preserved();

  // 5-7. The listener, the redirect URI and the four secrets.
  CallbackListener listener = TRY(bind_google_callback_listener());
  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(listener.port) + std::string(kCallbackPath);
  SecretString secrets[4];
  for (SecretString& secret : secrets) {
    auto token = desktop_api::random_sign_in_token();
    if (!token) return preserved();
    secret = std::move(*token);
  }
  // The state comes back in the callback and the nonce in the authorization URL. The verifier and
  // the transaction secret go out only as S256 hashes in "start"; "complete" then sends the values
  // themselves, which ties the two requests together.
  const SecretString& state = secrets[0];
  const SecretString& nonce = secrets[1];
  const SecretString& verifier = secrets[2];
  const SecretString& transaction_secret = secrets[3];

  // 8-10. "start" and the authorization URL.
  desktop_api::SecretJsonObject start_writer;
  start_writer.string("intent", action.intent)
      .string("state", state.view())
      .string("nonce", nonce.view())
      .string("challenge", desktop_api::pkce_s256_challenge(verifier.view()))
      .string("binding_hash", desktop_api::pkce_s256_challenge(transaction_secret.view()))
      .string("redirect_uri", redirect_uri);
  if (action.password) {
    start_writer.string("password", action.password->view());
  } else {
    // A missing password is sent as an explicit null, unlike in the organisation sign-in body,
    // which leaves the member out.
    start_writer.null("password");
  }
  SecretString start_body = start_writer.finish();
  // The intent and password come from the caller, so the finished body is confirmed to be valid
  // JSON before it is sent.
  if (Json::accept(start_body.view()) == false) return preserved();
  origin = TRY(google_api_origin(client));
  // Not wrapped in TRY, because the body with the password must be wiped before either outcome
  // returns.
  auto start_reply =
      desktop_api::post_native_google_sign_in(client, origin, "start", start_body.view());
  start_body.wipe();
  if (!start_reply) return fail(start_reply.error());
  TRY(check());
  const Json start_value = TRY(parse_reply(*start_reply));
  const std::string url = TRY(verify_google_authorization_url(
      start_value, *client_id, redirect_uri, state.view(), nonce.view(), verifier.view()));

  // 11-13. The browser, then the callback on the listener.
  if (!platform.url_opener) return fail(desktop_api::kBrowserUnavailable);
  TRY(browser_open_worker(*platform.url_opener, url, attempt));
  // The listener is moved and closes when the wait ends; the state is copied because "complete"
  // still needs it.
  const SecretString code =
      TRY(serve_google_callback(std::move(listener), SecretString(state.view()), attempt));

  // 14-15. "complete".
  TRY(check());
  desktop_api::SecretJsonObject complete_writer;
  const SecretString complete_body = complete_writer.string("state", state.view())
                                         .string("verifier", verifier.view())
                                         .string("transaction_secret", transaction_secret.view())
                                         .string("code", code.view())
                                         .finish();
  origin = TRY(google_api_origin(client));
  auto complete_reply = TRY(
      desktop_api::post_native_google_sign_in(client, origin, "complete", complete_body.view()));
  TRY(check());
  // Any intent other than "link" is handled as a login, for which the reply must say "linked":
  // false.
  const bool link = action.intent == "link";
  const Json complete_value = TRY(parse_reply(complete_reply));
  if (desktop_api::json_values_differ(complete_value,
                                      pair_answer("completed", true, "linked", link)))
    return preserved();

  // 16. The commit, ordered against invalidation by the attempt lock.
  {
    auto held = client.lock_google_attempt();
    if (!held) return preserved();
    // Repeated with the lock held: a cancellation could have arrived since the last check, and it
    // would otherwise be overtaken by the commit.
    TRY(check());
    if (!client.commit_google_session(complete_reply.session_cookie, attempt.account_generation,
                                      link))
      return preserved();
  }
  // 17-18.
  if (!link) TRY(client.persist_session_cookie());
  return pair_answer("completed", true, "linked", link);
}

}  // namespace

Result<std::string> google_api_origin(const DesktopApiClient& client) {
  auto origin = desktop_api::parse_api_origin(client.sign_in_platform().google_api_base_url);
  if (!origin) return fail(kOriginInvalid);
  return origin;
}

bool is_google_desktop_client_id(std::string_view text) {
  return text.size() >= kClientIdSuffix.size() && text.size() <= 255 &&
         text.ends_with(kClientIdSuffix);
}

std::optional<std::string> checked_google_client_id(const std::optional<std::string>& text) {
  if (!text || !is_google_desktop_client_id(*text)) return std::nullopt;
  return text;
}

Result<std::string> verify_google_authorization_url(const Json& value, std::string_view client_id,
                                                    std::string_view redirect_uri,
                                                    std::string_view state, std::string_view nonce,
                                                    std::string_view verifier) {
  if (!value.is_object() || value.size() != 1) return preserved();
  auto member = value.find("authorization_url");
  if (member == value.end() || !member->is_string()) return preserved();
  const std::string& text = member->get_ref<const std::string&>();
  // Bounds the text before it is parsed.
  if (text.size() > 8'191) return preserved();
  auto url = url::parse(text);
  if (!url || url->scheme != "https" || url->host != kAuthorizationHost || url->port ||
      url->pathname() != kAuthorizationPath || !url->username.empty() || !url->password.empty() ||
      url->fragment)
    return preserved();
  const auto pairs = url::parse_form_urlencoded(url->query.value_or(""));
  // Nine pairs with nine distinct names, together with the nine expected matches below, leave room
  // for no extra or repeated parameter. A second "state" in place of "prompt" gives nine pairs but
  // eight names and is refused.
  if (pairs.size() != 9 || desktop_oidc::query_name_set(pairs).size() != 9) return preserved();
  const desktop_oidc::QueryPairs expected{
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect_uri)},
      {"response_type", "code"},
      {"scope", "openid email profile"},
      {"state", std::string(state)},
      {"nonce", std::string(nonce)},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"},
      {"code_challenge", desktop_api::pkce_s256_challenge(verifier)}};
  if (desktop_oidc::authorization_query_mismatch(expected, pairs)) return preserved();
  // Returns the parsed URL written out again, so the browser gets the form that was checked and
  // not the server's raw text.
  return url->href();
}

Result<void> browser_open_worker(platform::UrlOpener& opener, std::string_view url,
                                 const GoogleSignInAttempt& attempt) {
  // Keeps the browser from opening at all for an attempt that is already invalid; the callback
  // below covers the wait afterwards.
  TRY(check_google_sign_in_attempt(attempt));
  return desktop_api::open_sign_in_url(
      opener, url, [&] { return static_cast<bool>(check_google_sign_in_attempt(attempt)); },
      kPreservedAccount);
}

Result<Json> google_sign_in(DesktopApiClient& client, const Action& action) {
  if (std::holds_alternative<ActionStatus>(action)) return status(client);
  if (std::holds_alternative<ActionCancel>(action)) {
    client.invalidate_google_attempt();
    return Json{{"cancelled", true}};
  }
  if (const auto* unlink_action = std::get_if<ActionUnlink>(&action))
    return unlink(client, *unlink_action);
  // Tested after the other three actions, which therefore work with the switch off. They have all
  // returned by now, so the std::get below cannot throw.
  if (!client.sign_in_platform().desktop_google_sign_in) return fail(kPlatform);
  return start(client, std::get<ActionStart>(action));
}

}  // namespace tessaline::desktop_google

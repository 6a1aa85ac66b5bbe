/*
 * Carries the Google sign-in of a Drive connection up to the point where a browser would open,
 * then ends in a failure sentence. The call claims the sign-in flag, clears any old cancel
 * request, lets the user choose a client file, reads the client from it and prepares the listener
 * and authorization URL. Each step needs the result of the one before, and the first failure ends
 * the call. The claim, the client and the listener are locals, so they are released when the call
 * returns.
 */
#include "src/service_connections/oauth.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/json.h"
#include "common/secret_json.h"
#include "common/url.h"
#include "src/blocking_task.h"
#include "src/desktop_api/pkce.h"
#include "src/desktop_google/sign_in.h"
#include "src/service_connections/dialogs.h"

namespace tessaline::service_connections {
namespace {

constexpr std::string_view kRandomnessUnavailable = "OAuth randomness unavailable.";

// Serves both the verifier and the state; the generator's own error is replaced by one fixed
// sentence.
Result<SecretString> oauth_random_text(RandomSource& random) {
  auto text = desktop_api::random_sign_in_token(random);
  if (!text) return fail(std::string(kRandomnessUnavailable));
  return std::move(*text);
}

// Only the outcome of the sign-in's end is left to decide: this platform
// opens no browser for it.
Result<ServiceConnectionResult> end_sign_in(const OperationCall& call) {
  // The flag was cleared when this sign-in began, so a set flag means a cancel that came during
  // it. The generation shows whether the account changed while the dialog was open.
  if (call.client.account_generation() != call.account.account_generation ||
      call.client.service_sign_in_cancel_requested.load())
    return fail("Account changed or sign-in cancelled.");
  return fail("Google browser sign-in is currently supported on macOS.");
}

}  // namespace

Result<DesktopOAuthClient> read_desktop_oauth_client(std::span<const std::uint8_t> bytes) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  // Declared right after the document so that every return below passes through the wipe, and
  // destroyed before the document it refers to.
  const JsonWipe wipe_document(document);
  if (document.is_discarded())
    return fail("Choose the downloaded Google Desktop OAuth client JSON.");
  if (!document.is_object() || !document.contains("installed"))
    return fail("Google OAuth client must be a Desktop app, not a web app.");
  // A reference, not a copy: a copy would leave the secret in a second place that the wipe does
  // not reach.
  Json& installed = document["installed"];
  // Both pointers stay null when "installed" is no object or lacks the member, so those cases end
  // in the same sentences as a wrong type.
  const Json* id = nullptr;
  Json* secret = nullptr;
  if (installed.is_object()) {
    if (auto found = installed.find("client_id"); found != installed.end()) id = &*found;
    if (auto found = installed.find("client_secret"); found != installed.end()) secret = &*found;
  }
  // The type test has to come before get_ref, which throws when the value is not a string.
  if (id == nullptr || !id->is_string() ||
      !desktop_google::is_google_desktop_client_id(id->get_ref<const std::string&>()))
    return fail("Google Desktop client ID missing.");
  if (secret == nullptr || !secret->is_string() || secret->get_ref<const std::string&>().empty() ||
      secret->get_ref<const std::string&>().size() > 255)
    return fail("Desktop client configuration incomplete.");
  DesktopOAuthClient client{id->get<std::string>(),
                            SecretString(secret->get_ref<const std::string&>())};
  // The secret must be in `client` before this point, since the wipe clears the JSON string it was
  // read from.
  wipe_json_value(*secret);
  *secret = nullptr;
  return client;
}

// An empty list also gives the read-only scope, because all_of holds for no elements. Read
// together with update gives full Drive.
std::string_view google_drive_scope(const std::vector<records::Permission>& permissions) {
  const bool read_only = std::ranges::all_of(
      permissions, [](records::Permission p) { return p == records::Permission::read; });
  return read_only ? kDriveReadOnlyScope : kDriveScope;
}

Result<PreparedAuthorization> prepare_google_authorization(
    std::string_view client_id, const std::vector<records::Permission>& permissions,
    RandomSource& random) {
  PreparedAuthorization prepared;
  auto listener = desktop_google::bind_google_callback_listener();
  if (!listener) return fail("OAuth loopback unavailable.");
  prepared.listener = std::move(*listener);
  prepared.redirect_uri =
      "http://127.0.0.1:" + std::to_string(prepared.listener.port) + "/oauth/callback";
  prepared.verifier = TRY(oauth_random_text(random));
  prepared.state = TRY(oauth_random_text(random));
  // Only this digest goes into the URL. The verifier stays behind in `prepared`, as PKCE reveals
  // it only when the code is exchanged.
  prepared.challenge = desktop_api::pkce_s256_challenge(prepared.verifier.view());
  prepared.scope = google_drive_scope(permissions);
  // The entries are views into `prepared` and `client_id`, so those strings must not change or
  // move until the query is encoded. Offline access with forced consent is how Google is asked for
  // a refresh token.
  const std::array<std::pair<std::string_view, std::string_view>, 9> query = {{
      {"client_id", client_id},
      {"redirect_uri", prepared.redirect_uri},
      {"response_type", "code"},
      {"scope", prepared.scope},
      {"state", prepared.state.view()},
      {"code_challenge", prepared.challenge},
      {"code_challenge_method", "S256"},
      {"access_type", "offline"},
      {"prompt", "consent"},
  }};
  // The URL is assembled in a secret buffer because it contains the state.
  prepared.url.append(kGoogleAuthorizationEndpoint);
  prepared.url.append("?");
  prepared.url.append(url::encode_form_body(query).view());
  return prepared;
}

Result<ServiceConnectionResult> google_oauth_sign_in(const OperationCall& call) {
  if (call.configuration.source != Source::google_drive) {
    return fail(
        "Browser OAuth is not configured for this source. Use its supported provider token "
        "flow.");
  }
  // Held until the function returns, dialog included; a second sign-in is refused rather than made
  // to wait.
  const std::optional<FlagClaim> signing_in = FlagClaim::take(call.flags().service_sign_in_busy);
  if (!signing_in) return fail("Finish or cancel the existing connection sign-in first.");
  // Cleared only once the claim is held. Done earlier, a refused second call could erase a cancel
  // meant for the sign-in already running.
  call.client.service_sign_in_cancel_requested.store(false);

  const std::optional<SecretBytes> file =
      TRY(terminal::run_task("OAuth setup dialog unavailable.", [&] {
        return oauth_client_file_worker(call.dialogs, *call.services.files);
      }));
  // A missing file means the user backed out, which is a successful answer with the state
  // "cancelled", not a failure.
  if (!file) return connection_answer("cancelled", std::nullopt, "Sign-in cancelled.");
  const DesktopOAuthClient client = TRY(read_desktop_oauth_client(*file));
  const PreparedAuthorization prepared = TRY(prepare_google_authorization(
      client.client_id, call.configuration.permissions, *call.services.random));
  return end_sign_in(call);
}

}  // namespace tessaline::service_connections

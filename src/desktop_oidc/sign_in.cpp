/*
 * Runs the four organization sign-in actions and the redirect that ends a start. A start flow asks
 * the hosted API for its configuration, begins a transaction in the slot, posts "start", checks
 * the returned URL, hands it to the platform's opener and blocks on the transaction's notifier.
 * The redirect handler arrives as a separate call, finds the same transaction through the slot,
 * exchanges the code and delivers an outcome, which wakes the waiting flow. Two counters captured
 * before the first request, the client's account generation and the slot's attempt generation,
 * tell a start that an account change or a cancellation has overtaken it.
 */
#include "src/desktop_oidc/sign_in.h"

#include <span>

#include "common/crypto.h"
#include "common/url.h"
#include "src/desktop_api.h"
#include "src/desktop_api/native_sign_in.h"
#include "src/desktop_api/origin_policy.h"
#include "src/desktop_api/pkce.h"
#include "src/desktop_api/secret_json.h"
#include "src/desktop_oidc/transaction.h"

namespace tessaline::desktop_oidc {
namespace {

using desktop_api::DesktopApiClient;

Json answer_pair(const char* first, bool a, const char* second, bool b) {
  Json value = Json::object();
  value[first] = a;
  value[second] = b;
  return value;
}

// Clears the in-progress flag on every end of a start flow.
struct InProgress {
  explicit InProgress(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~InProgress() { flag_.store(false); }
  std::atomic<bool>& flag_;
};

// Constant time, so the duration of a comparison does not reveal how much of a guessed state was
// right.
bool same_bytes(std::string_view a, std::string_view b) {
  return crypto::constant_time_equal(
      std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// Exactly {"completed": true, "linked": linked}, or {"linked": false}.
bool is_exactly(const Json& value, bool completion, bool linked) {
  // Without `completion` the `linked` argument is not read: unlink passes false, false and
  // compares with {"linked": false}.
  const Json expected =
      completion ? answer_pair("completed", true, "linked", linked) : Json{{"linked", false}};
  return !desktop_api::json_values_differ(value, expected);
}

// One request to the hosted API bounded by the transaction: abandoned once
// the transaction stops being valid, and its result replaced by the check
// that notices.
Result<desktop_api::NativeSignInReply> poll_step(DesktopApiClient& client,
                                                 OrgSignInTransaction& transaction,
                                                 std::string_view operation,
                                                 std::string_view body) {
  // Checked before sending, so a transaction that has already ended causes no request.
  TRY(check_pending_oidc_sign_in(transaction));
  auto origin = TRY(desktop_api::parse_api_origin(client.api_base_url()));
  auto reply = desktop_api::post_native_sign_in(
      client, origin, operation, body, [&] { return !check_pending_oidc_sign_in(transaction); });
  // Comes before the reply is returned, so a request abandoned by the predicate reports the
  // cancelled or expired sentence, not its own transport error.
  TRY(check_pending_oidc_sign_in(transaction));
  return reply;
}

// The status request of a start flow: at most the status limit, ended at
// once by a cancellation or an account change.
Result<std::optional<Configuration>> status_step(DesktopApiClient& client, OrgSignInSlot& slot,
                                                 std::uint64_t attempt_generation,
                                                 std::uint64_t account_generation) {
  // No transaction exists yet at this stage, so the time limit and the two counters stand in for
  // its deadline and its account check.
  const auto limit = std::chrono::steady_clock::now() + client.sign_in_platform().org_status_limit;
  auto moved = [&] {
    return slot.attempt_generation.load() != attempt_generation ||
           client.account_generation() != account_generation;
  };
  auto judge = [&]() -> Result<void> {
    if (moved()) return fail(kCancelled);
    if (std::chrono::steady_clock::now() >= limit) return fail(kExpired);
    return {};
  };
  TRY(judge());
  auto origin = TRY(desktop_api::parse_api_origin(client.api_base_url()));
  auto reply = desktop_api::post_native_sign_in(client, origin, "status", std::nullopt,
                                                [&] { return !judge(); });
  // Judged again before the reply's own error is looked at: a cancellation during the request is
  // reported as kCancelled even if the request failed because of it.
  TRY(judge());
  if (!reply) return fail(reply.error());
  auto value = TRY(desktop_api::parse_org_sign_in_response(reply->body.view()));
  return load_org_sign_in_configuration(value);
}

// Opens the checked URL through the platform's opener. It returns once the opener does; the
// redirect comes later through handle_org_sign_in_callback.
Result<void> native_step(DesktopApiClient& client, OrgSignInTransaction& transaction,
                         const std::string& authorization_url) {
  TRY(check_pending_oidc_sign_in(transaction));
  const auto& platform = client.sign_in_platform();
  if (!platform.native_organization_sign_in || !platform.url_opener) return fail(kPlatform);
  // This predicate is true while the transaction may go on, the reverse of the one poll_step
  // passes, which is true when the request should stop.
  auto opened = desktop_api::open_sign_in_url(
      *platform.url_opener, authorization_url,
      [&] { return static_cast<bool>(check_pending_oidc_sign_in(transaction)); },
      kPreservedAccount);
  TRY(check_pending_oidc_sign_in(transaction));
  return opened;
}

// Waits until the transaction holds an outcome, or its deadline.
Result<bool> wait_for_outcome(OrgSignInTransaction& transaction) {
  for (;;) {
    // The epoch is taken before the outcome is read. A delivery after the read advances it, so
    // wait_until returns at once and the next round finds the outcome.
    const std::uint64_t seen = transaction.notifier.register_waiter();
    {
      auto held = transaction.outcome.lock();
      if (!held) return fail(kPreservedAccount);
      if (const std::optional<OrgSignInOutcome>& outcome = **held) {
        if (outcome->completed) return outcome->linked;
        return fail(outcome->sentence);
      }
    }
    // Once a redirect has claimed the transaction its handler delivers the
    // outcome itself, also after the session it applies moved the account
    // counter; only the deadline ends the wait then.
    auto valid = check_pending_oidc_sign_in(transaction);
    // Example: a completed login moves the account counter from 4 to 5 before its outcome is
    // delivered. The check then says cancelled, but the claim is set and time remains, so the loop
    // waits for the real result.
    if (!valid && transaction.callback_claimed.load() &&
        std::chrono::steady_clock::now() < transaction.deadline)
      valid = {};
    if (!valid) {
      // Storing the failure settles the transaction, so a later redirect fails its check. If
      // another outcome got in first, that one is kept.
      deliver_org_sign_in_outcome(transaction, {false, false, valid.error().message});
      return fail(valid.error());
    }
    transaction.notifier.wait_until(seen, transaction.deadline);
  }
}

// Both counters are read before the status request, so a change made while it runs is noticed
// afterwards. begin_org_sign_in compares them once more under the slot's lock.
Result<Json> start(DesktopApiClient& client, OrgSignInSlot& slot, const ActionStart& action) {
  InProgress in_progress(slot.in_progress);
  const std::uint64_t account_generation = client.account_generation();
  const std::uint64_t attempt_generation = slot.attempt_generation.load();
  std::optional<SecretString> password = action.password;

  auto configuration = TRY(status_step(client, slot, attempt_generation, account_generation));
  if (!configuration) return fail(kNotConfigured);
  if (client.account_generation() != account_generation) return fail(kCancelled);
  // The presence of a password decides `link`, even when it is empty, matching the intent
  // org_sign_in_start_body writes. complete() later requires the server's linked flag to equal it.
  auto transaction = TRY(begin_org_sign_in(
      slot, {*configuration, client.account_counter(), account_generation, password.has_value(),
             attempt_generation, client.sign_in_platform().org_transaction_lifetime}));
  // The local shared pointer keeps the transaction alive for this reference, even after a
  // cancellation has taken it out of the slot.
  OrgSignInTransaction& t = *transaction;

  // Gathers the steps that can fail once the transaction exists, so that each early return still
  // reaches the delivery and clearing below.
  auto flow = [&]() -> Result<bool> {
    SecretString body = TRY(org_sign_in_start_body(
        t.state.view(), t.nonce.view(), t.verifier.view(), t.transaction_secret.view(), password));
    auto reply = poll_step(client, t, "start", body.view());
    // Both wipes come before the reply is examined, so a failed request clears the body and this
    // flow's password copy too.
    body.wipe();
    if (password) password->wipe();
    if (!reply) return fail(reply.error());
    auto value = TRY(desktop_api::parse_org_sign_in_response(reply->body.view()));
    TRY(check_pending_oidc_sign_in(t));
    const std::string url = TRY(verify_org_authorization_url(value, t.configuration, t.state.view(),
                                                             t.nonce.view(), t.verifier.view()));
    TRY(native_step(client, t, url));
    return wait_for_outcome(t);
  };
  auto linked = flow();
  // Settles the transaction before it leaves the slot: a redirect handler that already holds it
  // then fails its next check. When the failure came from a delivered outcome, this changes
  // nothing.
  if (!linked) deliver_org_sign_in_outcome(t, {false, false, linked.error().message});
  clear_pending_org_sign_in(slot, &t);
  if (!linked) return fail(linked.error());
  return answer_pair("completed", true, "linked", *linked);
}

// Needs no transaction; the captured generation alone ties the reply to the account that asked.
Result<Json> unlink(DesktopApiClient& client) {
  const std::uint64_t captured = client.account_generation();
  auto origin = TRY(desktop_api::parse_api_origin(client.api_base_url()));
  auto reply = TRY(desktop_api::post_native_sign_in(client, origin, "unlink", "{}"));
  if (client.account_generation() != captured) return fail(kPreservedAccount);
  auto value = TRY(desktop_api::parse_org_sign_in_response(reply.body.view()));
  if (!is_exactly(value, false, false)) return fail(kPreservedAccount);
  // Reached only after the server confirmed the unlink, so a failed unlink leaves a pending
  // sign-in running.
  client.cancel_pending_org_sign_in();
  return Json{{"linked", false}};
}

// Without the native capability the answer is the not-configured value and no request is sent.
Result<Json> status(DesktopApiClient& client) {
  const Json not_configured = answer_pair("enabled", false, "linked", false);
  if (!client.sign_in_platform().native_organization_sign_in) return not_configured;
  auto origin = TRY(desktop_api::parse_api_origin(client.api_base_url()));
  auto reply = TRY(desktop_api::post_native_sign_in(client, origin, "status", std::nullopt));
  auto value = TRY(desktop_api::parse_org_sign_in_response(reply.body.view()));
  auto configuration = TRY(load_org_sign_in_configuration(value));
  if (!configuration) return not_configured;
  return org_sign_in_status(*configuration);
}

// The code of a redirect for this transaction, or why it is refused;
// `foreign` is set when the redirect does not belong to the transaction.
Result<SecretString> judge_redirect(OrgSignInTransaction& transaction, std::string_view text,
                                    bool& foreign) {
  // Stays true until the state matches, so a malformed address, a repeated parameter or a wrong
  // state leaves the transaction unclaimed.
  foreign = true;
  auto redirect = url::parse(text);
  if (!redirect || redirect->scheme != "varexworks" || redirect->host != "auth" || redirect->port ||
      redirect->pathname() != "/callback" || !redirect->username.empty() ||
      !redirect->password.empty() || redirect->fragment || !redirect->query)
    return fail(kPreservedAccount);
  const QueryPairs pairs = url::parse_form_urlencoded(*redirect->query);
  // Refuses repeated names: "state=a&state=b" gives two pairs but one name. This lets `find`
  // return the first match without ambiguity.
  if (query_name_set(pairs).size() != pairs.size()) return fail(kPreservedAccount);
  auto find = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : pairs) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  const std::string* state = find("state");
  if (!state || !same_bytes(*state, transaction.state.view())) return fail(kPreservedAccount);
  // From here on a refusal ends the transaction, because the redirect has proved to be its own: an
  // "error" parameter, a differing "iss" or a missing or unacceptable code each fail the sign-in.
  foreign = false;
  const std::string* code = find("code");
  const std::string* issuer = find("iss");
  if (find("error") || (issuer && *issuer != transaction.configuration.issuer) || !code ||
      !desktop_api::is_acceptable_authorization_code(*code))
    return fail(kPreservedAccount);
  return SecretString(*code);
}

// Exchanges the code and applies the session; the linked flag on success.
Result<bool> complete(DesktopApiClient& client, OrgSignInTransaction& t, const SecretString& code) {
  desktop_api::SecretJsonObject writer;
  writer.string("state", t.state.view())
      .string("verifier", t.verifier.view())
      .string("transaction_secret", t.transaction_secret.view())
      .string("code", code.view());
  const SecretString body = writer.finish();
  auto reply = TRY(poll_step(client, t, "complete", body.view()));
  auto value = desktop_api::parse_org_sign_in_response(reply.body.view());
  if (!value || !is_exactly(*value, true, t.link)) return fail(kPreservedAccount);
  // The last check before the commit. It cannot be repeated afterwards, since applying the session
  // moves the account counter and the check would report a cancellation.
  TRY(check_pending_oidc_sign_in(t));
  // The generation from the start of the flow goes along, so the commit is tied to the account
  // that began the sign-in, not to the current one.
  if (!client.commit_google_session(reply.session_cookie, t.account_generation_at_start, t.link))
    return fail(kPreservedAccount);
  if (!t.link) TRY(client.persist_session_cookie());
  return t.link;
}

}  // namespace

Result<Json> organization_sign_in(DesktopApiClient& client, OrgSignInSlot& slot,
                                  const Action& action) {
  if (std::holds_alternative<ActionStatus>(action)) return status(client);
  if (std::holds_alternative<ActionCancel>(action)) {
    client.cancel_pending_org_sign_in();
    return Json{{"cancelled", true}};
  }
  if (std::holds_alternative<ActionUnlink>(action)) return unlink(client);
  // The other three alternatives have returned by now, so the variant holds ActionStart.
  const auto& start_action = std::get<ActionStart>(action);
  if (!client.sign_in_platform().native_organization_sign_in) {
    // As the Windows build: a Google sign-in in progress ends, the password
    // is dropped with the action.
    client.invalidate_google_attempt();
    return fail(kPlatform);
  }
  return start(client, slot, start_action);
}

Result<void> handle_org_sign_in_callback(DesktopApiClient& client, OrgSignInSlot& slot,
                                         std::string_view callback_url) {
  std::shared_ptr<OrgSignInTransaction> transaction = pending_org_sign_in(slot);
  if (!transaction) return fail(kCancelled);
  OrgSignInTransaction& t = *transaction;
  TRY(check_pending_oidc_sign_in(t));
  bool foreign = true;
  auto code = judge_redirect(t, callback_url, foreign);
  // Must precede the claim: a stray redirect that claimed the transaction would cause the genuine
  // one to be refused.
  if (!code && foreign) return fail(code.error());
  // The exchange lets one redirect through even when two arrive together. The claim also tells
  // wait_for_outcome to leave the result to this handler.
  if (t.callback_claimed.exchange(true)) return fail(kCancelled);
  // A redirect with the right state but no usable code skips the exchange, and its error is
  // delivered below like a failed one.
  Result<bool> linked = code ? complete(client, t, *code) : Result<bool>(fail(code.error()));
  if (!linked) {
    deliver_org_sign_in_outcome(t, {false, false, linked.error().message});
    return fail(linked.error());
  }
  // Wakes the start flow, which returns the linked flag to its caller and clears the slot.
  deliver_org_sign_in_outcome(t, {true, *linked, {}});
  return {};
}

}  // namespace tessaline::desktop_oidc

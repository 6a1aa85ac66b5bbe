// Organization sign-in: the configuration and authorization URL checks,
// the one pending transaction, and the whole flow against a loopback
// OpenID Connect provider with the redirect delivered as the platform's
// scheme handler would.
#include "src/desktop_oidc/sign_in.h"

#include "src/desktop_api/native_sign_in.h"
#include "src/desktop_api/pkce.h"
#include "src/desktop_oidc/configuration.h"
#include "src/desktop_oidc/transaction.h"
#include "tests/peers/oidc_provider/oidc_provider.h"
#include "tests/support/sign_in_fixture.h"

namespace tessaline::sign_in_test {
namespace {
namespace sign_in_test {

using namespace desktop_oidc;

// A complete, valid configuration of six members. Each test changes a copy of it, so a refusal can
// be traced to the one change made.
Json configuration_json(std::string issuer = "https://id.example.com/tenant/a") {
  return Json{{"enabled", true},       {"linked", false},
              {"issuer", issuer},      {"terminal_role", nullptr},
              {"client_id", "desk-1"}, {"callback_url", std::string(kRedirectUri)}};
}

TEST(OrgSignInConfiguration, Checks) {
  struct Case {
    std::function<void(Json&)> change;
    bool accepted;
    const char* label;
  };
  // A client id has 1 to 128 characters. An issuer must already be in its normal form, so an
  // upper-case host, a spelled-out default port or a trailing slash is refused, and plain http is
  // allowed for loopback hosts only.
  const std::vector<Case> cases{
      {[](Json&) {}, true, "complete"},
      {[](Json& c) { c["client_id"] = std::string(128, 'a'); }, true, "client id of 128"},
      {[](Json& c) { c["client_id"] = std::string(129, 'a'); }, false, "client id of 129"},
      {[](Json& c) { c["client_id"] = ""; }, false, "empty client id"},
      {[](Json& c) { c["client_id"] = "a/b"; }, false, "client id with /"},
      {[](Json& c) { c["client_id"] = "a b"; }, false, "client id with space"},
      {[](Json& c) {
         // The role and the link depend on each other: linked needs a role, and a role needs
         // linked. Cases that test the role's text must therefore set both, or they would be
         // refused for the other reason.
         c["linked"] = true;
         c["terminal_role"] = "viewer";
       },
       true, "viewer linked"},
      {[](Json& c) { c["terminal_role"] = "viewer"; }, false, "viewer not linked"},
      {[](Json& c) {
         c["linked"] = true;
         c["terminal_role"] = "Viewer";
       },
       false, "role case"},
      {[](Json& c) {
         c["linked"] = true;
         c["terminal_role"] = "admin";
       },
       false, "other role"},
      {[](Json& c) { c["linked"] = true; }, false, "linked without role"},
      {[](Json& c) { c.erase("terminal_role"); }, true, "role left out"},
      {[](Json& c) { c["issuer"] = "https://id.example.com/tenant/a/"; }, false, "trailing /"},
      {[](Json& c) { c["issuer"] = "https://ID.example.com/tenant/a"; }, false, "upper host"},
      {[](Json& c) { c["issuer"] = "https://id.example.com:443/tenant/a"; }, false, "port 443"},
      {[](Json& c) { c["issuer"] = "https://id.example.com/tenant/a?x=1"; }, false, "query"},
      {[](Json& c) { c["issuer"] = "https://u@id.example.com/tenant/a"; }, false, "user info"},
      {[](Json& c) { c["issuer"] = "http://127.0.0.1:9000"; }, true, "http loopback"},
      {[](Json& c) { c["issuer"] = "http://localhost:1"; }, true, "http localhost"},
      {[](Json& c) { c["issuer"] = "http://[::1]:8080"; }, true, "http ::1"},
      {[](Json& c) { c["issuer"] = "http://id.example.com"; }, false, "http elsewhere"},
      {[](Json& c) { c["callback_url"] = "varexworks://auth/callbacK"; }, false, "callback case"},
      {[](Json& c) { c["enabled"] = false; }, false, "disabled"},
      {[](Json& c) { c["extra"] = 1; }, false, "seventh member"},
      {[](Json& c) { c["enabled"] = "true"; }, false, "enabled as text"},
      {[](Json& c) { c["terminal_role"] = 5; }, false, "role as number"},
  };
  for (const Case& c : cases) {
    Json value = configuration_json();
    c.change(value);
    auto loaded = load_org_sign_in_configuration(value);
    // Two layers are unwrapped here. An error means the reply is malformed, while success with
    // nothing inside means sign-in is switched off. Only success with a configuration counts as
    // accepted.
    EXPECT_EQ(loaded.has_value() && loaded->has_value(), c.accepted) << c.label;
    if (!loaded) {
      EXPECT_EQ(loaded.error().message, kPreservedAccount) << c.label;
    }
  }
  // Exactly these two members, both false, mean switched off. That is a success without a
  // configuration, whereas the three calls below yield errors: linked is true, linked is missing,
  // or there is a member too many.
  EXPECT_FALSE(
      load_org_sign_in_configuration(Json{{"linked", false}, {"enabled", false}})->has_value());
  EXPECT_FALSE(load_org_sign_in_configuration(Json{{"enabled", false}, {"linked", true}}));
  EXPECT_FALSE(load_org_sign_in_configuration(Json{{"enabled", false}}));
  EXPECT_FALSE(
      load_org_sign_in_configuration(Json{{"enabled", false}, {"linked", false}, {"issuer", "x"}}));
  // The sequence form: six values in order, the role null.
  auto array = read_oidc_configuration(Json::parse(
      R"([true,false,"https://id.example.com",null,"c","varexworks://auth/callback"])"));
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->terminal_role);
  // Five values fail on the count. The complaint is about the length even though "i" would be no
  // valid issuer.
  EXPECT_EQ(read_oidc_configuration(Json::parse(R"([true,false,"i",null,"c"])")).error().message,
            "invalid length 5, expected struct Configuration with 6 elements");
  // The first star unwraps the result and the second the optional. The status leaves out client_id
  // and callback_url and shows a missing role as null.
  EXPECT_EQ(
      org_sign_in_status(**load_org_sign_in_configuration(configuration_json())).dump(),
      R"({"enabled":true,"linked":false,"issuer":"https://id.example.com/tenant/a","terminal_role":null})");
}

TEST(OrgSignInConfiguration, StartBody) {
  // Without a password the intent is login, and no password member is written.
  auto login = org_sign_in_start_body("s", "n", "v", "t", std::nullopt);
  const std::string challenge = desktop_api::pkce_s256_challenge("v");
  const std::string binding = desktop_api::pkce_s256_challenge("t");
  // Compared as text, so the member order is fixed. The last two arguments, "v" and "t", appear
  // only as their S256 digests, under challenge and binding_hash.
  EXPECT_EQ(login->view(), R"({"intent":"login","state":"s","nonce":"n","challenge":")" +
                               challenge + R"(","binding_hash":")" + binding + R"("})");
  auto link = org_sign_in_start_body("s", "n", "v", "t", SecretString("p\"\\\n\x01"));
  EXPECT_TRUE(link->view().starts_with(R"({"intent":"link",)"));
  EXPECT_TRUE(link->view().ends_with(R"(,"password":"p\"\\\n\u0001"})"));
  // An empty password is still written as a member and is not treated as absent.
  EXPECT_TRUE(org_sign_in_start_body("s", "n", "v", "t", SecretString(""))
                  ->view()
                  .ends_with(R"(,"password":""})"));
}

TEST(OrgSignInConfiguration, AuthorizationUrl) {
  const Configuration configuration = **load_org_sign_in_configuration(configuration_json());
  const std::string challenge = desktop_api::pkce_s256_challenge("verifier");
  // Later cases address these by position: 0 response_type, 4 scope, 8 max_age, 9 prompt and 10
  // code_challenge. Keep the order when editing.
  const std::vector<std::pair<std::string, std::string>> params{
      {"response_type", "code"},
      {"response_mode", "query"},
      {"client_id", "desk-1"},
      {"redirect_uri", "varexworks://auth/callback"},
      {"scope", "openid"},
      {"state", "st"},
      {"nonce", "no"},
      {"code_challenge_method", "S256"},
      {"max_age", "0"},
      {"prompt", "login"},
      {"code_challenge", challenge}};
  auto build = [&](std::vector<std::pair<std::string, std::string>> ps,
                   std::string base = "https://id.example.com/tenant/a/authorize") {
    std::string text = base;
    for (std::size_t i = 0; i < ps.size(); ++i)
      text += (i ? "&" : "?") + ps[i].first + "=" + ps[i].second;
    return Json{{"authorization_url", text}};
  };
  auto verify = [&](const Json& value) {
    return verify_org_authorization_url(value, configuration, "st", "no", "verifier");
  };
  EXPECT_TRUE(verify(build(params)));
  auto reversed = params;
  std::ranges::reverse(reversed);
  EXPECT_TRUE(verify(build(reversed)));
  auto escaped = params;
  // %6C is "l" and %6F is "o", so this decodes to "login". Values are compared after decoding.
  escaped[9].second = "%6C%6Fgin";
  EXPECT_TRUE(verify(build(escaped)));
  // Gives true only when the URL is refused with the expected sentence, so a failure of another
  // kind shows up as a failed test.
  auto refused = [&](std::function<void(std::vector<std::pair<std::string, std::string>>&)> change,
                     std::string base = "https://id.example.com/tenant/a/authorize") {
    auto ps = params;
    change(ps);
    auto result = verify(build(ps, base));
    return !result && result.error().message == kPreservedAccount;
  };
  EXPECT_TRUE(refused([](auto& ps) { ps.push_back({"extra", "1"}); }));
  // There are still eleven pairs, but state occurs twice and response_type is missing, which a
  // bare count would let through.
  EXPECT_TRUE(refused([](auto& ps) { ps[0] = {"state", "st"}; }));
  // The plus decodes to a space, giving "openid email", which is more than the one scope allowed.
  EXPECT_TRUE(refused([](auto& ps) { ps[4].second = "openid+email"; }));
  // "00" equals 0 as a number. It is refused because the values are compared as text.
  EXPECT_TRUE(refused([](auto& ps) { ps[8].second = "00"; }));
  EXPECT_TRUE(refused([](auto& ps) { ps[10].second = desktop_api::pkce_s256_challenge("other"); }));
  // Eleven distinct names and the first ten right, but no challenge pair.
  EXPECT_TRUE(refused([](auto& ps) { ps[10].first = "code_challengex"; }));
  auto escaped_name = params;
  // %5F is the underscore, so names are decoded before they are looked up, just as values are.
  escaped_name[10].first = "code%5Fchallenge";
  EXPECT_TRUE(verify(build(escaped_name)));
  EXPECT_TRUE(refused([](auto& ps) { ps[9].second = "login+again"; }));
  // The endpoint must share the issuer's origin, port included, and lie below its path. For an
  // issuer at /tenant/a, both /tenant/b/authorize and /tenant/authorize fall outside.
  EXPECT_TRUE(refused([](auto&) {}, "https://id.example.com:8443/tenant/a/authorize"));
  EXPECT_TRUE(refused([](auto&) {}, "https://id.example.com/tenant/b/authorize"));
  EXPECT_TRUE(refused([](auto&) {}, "https://id.example.com/tenant/authorize"));
  EXPECT_TRUE(refused([](auto&) {}, "https://u@id.example.com/tenant/a/authorize"));
  auto with_fragment = build(params);
  with_fragment["authorization_url"] = with_fragment["authorization_url"].get<std::string>() + "#f";
  EXPECT_FALSE(verify(with_fragment));
  auto second_member = build(params);
  // The reply may hold the URL and nothing else.
  second_member["other"] = 1;
  EXPECT_FALSE(verify(second_member));
  EXPECT_FALSE(verify(Json{{"authorization_url", 5}}));
  // The length bound comes before parsing.
  auto long_url = build(params);
  std::string text = long_url["authorization_url"];
  // "&pad=" takes 5 characters and the x's fill the rest, so the text comes to exactly 8192. One
  // more character below makes 8193, past the bound.
  text += "&pad=" + std::string(8'192 - text.size() - 5, 'x');
  EXPECT_EQ(text.size(), 8'192u);
  EXPECT_FALSE(verify(Json{{"authorization_url", text}})) << "twelve parameters";
  EXPECT_FALSE(verify(Json{{"authorization_url", text + "x"}}));
}

// The delivered outcome of a transaction (read through a poisoned lock too).
std::optional<OrgSignInOutcome> outcome_of(OrgSignInTransaction& transaction) {
  // The copy is made while the temporary guard still holds the lock, so the caller gets a snapshot
  // it can read freely. It is empty until an outcome has been delivered.
  return *transaction.outcome.lock_through_poison();
}

struct OrgSignInSlots : ::testing::Test {
  OrgSignInSlot slot;
  std::shared_ptr<std::atomic<std::uint64_t>> account =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  Configuration configuration = **load_org_sign_in_configuration(configuration_json());
  // Captures both generations at the moment of the call, so a transaction begun this way is
  // current unless a counter moves afterwards.
  Result<std::shared_ptr<OrgSignInTransaction>> begin(
      std::chrono::milliseconds lifetime = std::chrono::seconds(300)) {
    return begin_org_sign_in(slot, {configuration, account, account->load(), false,
                                    slot.attempt_generation.load(), lifetime});
  }
};

TEST_F(OrgSignInSlots, OneValidTransactionAtATime) {
  auto first = begin();
  ASSERT_TRUE(first);
  EXPECT_EQ(begin().error().message, kAlreadyOpen);
  // Compares pointers: the refused second begin left the first transaction in the slot and did not
  // replace it.
  EXPECT_EQ(pending_org_sign_in(slot), *first);
  EXPECT_TRUE(check_pending_oidc_sign_in(**first));
}

TEST_F(OrgSignInSlots, AnExpiredTransactionIsReplaced) {
  auto old = begin(std::chrono::milliseconds(0));
  ASSERT_TRUE(old);
  EXPECT_EQ(check_pending_oidc_sign_in(**old).error().message, kExpired)
      << "exactly at the deadline";
  // The expired transaction no longer blocks the slot. Replacing it also delivers the expiry to
  // the old one, so whoever waits on that is released.
  auto fresh = begin();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(outcome_of(**old)->sentence, kExpired);
  // Each transaction gets its own state, so a late redirect for the old one does not match the new
  // one.
  EXPECT_NE((*fresh)->state.view(), (*old)->state.view());
  EXPECT_EQ((*fresh)->state.size(), 43u);
}

TEST_F(OrgSignInSlots, CancelAdvancesTheGenerationAndEndsThePending) {
  auto t = begin();
  const auto generation = slot.attempt_generation.load();
  cancel_pending_org_sign_in(slot);
  // The second cancel finds nothing pending and still advances the generation, which is why the
  // count below is 2. A sign-in that has not yet reached the slot can be stopped this way.
  cancel_pending_org_sign_in(slot);
  EXPECT_EQ(slot.attempt_generation.load(), generation + 2);
  EXPECT_EQ(outcome_of(**t)->sentence, kCancelled);
  EXPECT_EQ(check_pending_oidc_sign_in(**t).error().message, kCancelled);
  EXPECT_FALSE(pending_org_sign_in(slot));
  // A begin that captured the generation before the cancel is refused.
  EXPECT_EQ(begin_org_sign_in(
                slot, {configuration, account, 0, false, generation, std::chrono::seconds(300)})
                .error()
                .message,
            kCancelled);
}

TEST_F(OrgSignInSlots, PoisonedPendingLockStillAdvances) {
  auto t = begin();
  // The guard is a temporary, so the lock is poisoned and free again at the end of this statement.
  slot.pending.lock_through_poison().poison();
  cancel_pending_org_sign_in(slot);
  // The advance does not depend on the pending lock being usable. The transaction gets no outcome
  // here, so the moved generation is the only trace the cancel leaves.
  EXPECT_EQ(slot.attempt_generation.load(), 1u);
  EXPECT_FALSE(outcome_of(**t));
}

TEST_F(OrgSignInSlots, OutcomesAndClearing) {
  auto t = begin();
  deliver_org_sign_in_outcome(**t, {true, true, {}});
  // The first outcome stands and this later one is dropped, so a late failure cannot overwrite a
  // completed sign-in.
  deliver_org_sign_in_outcome(**t, {false, false, "later"});
  EXPECT_TRUE(outcome_of(**t)->completed);
  // A transaction that already has an outcome is no longer open, even after success, so a further
  // callback for it is turned away.
  EXPECT_EQ(check_pending_oidc_sign_in(**t).error().message, kCancelled);
  OrgSignInTransaction other;
  // Clearing works by identity. A flow that ends late passes its own transaction and cannot remove
  // a newer one from the slot.
  clear_pending_org_sign_in(slot, &other);
  EXPECT_TRUE(pending_org_sign_in(slot));
  clear_pending_org_sign_in(slot, t->get());
  EXPECT_FALSE(pending_org_sign_in(slot));
  // The slot is empty by now, so no open transaction can be the cause. The request below carries
  // account generation 0 while the counter stands at 1.
  account->fetch_add(1);
  auto moved =
      begin_org_sign_in(slot, {configuration, account, 0, false, 0, std::chrono::seconds(300)});
  EXPECT_EQ(moved.error().message, kCancelled);
}

// The whole flow: the hosted API stand-in publishes a configuration whose
// issuer is the loopback provider; the test opener plays the browser.
struct OrgSignIn : SignInTest {
  test_support::oidc_provider::Provider provider{"desk-1"};

  void configure(test_support::hosted_api::NativeSignInOptions& options) override {
    // Starts before its issuer is read, because the address published in the configuration has to
    // be the one it is serving on.
    EXPECT_TRUE(provider.start());
    options.org_status = configuration_json(provider.issuer());
    options.org_authorize_url = provider.issuer() + "/authorize";
    options.org_client_id = "desk-1";
    options.redeem_org =
        [this](const std::string& code) -> std::optional<test_support::hosted_api::IssuedCode> {
      auto grant = provider.redeem(code);
      if (!grant) return std::nullopt;
      return test_support::hosted_api::IssuedCode{grant->state, grant->code_challenge};
    };
  }
  void TearDown() override {
    SignInTest::TearDown();
    provider.stop();
  }
  Result<Json> start(std::optional<std::string> password = std::nullopt) {
    ActionStart action;
    // A password turns the start into a link; without one it is a login.
    if (password) action.password = SecretString(*password);
    return organization_sign_in(*client, *org_slot, Action(std::move(action)));
  }
  // Waits (bounded) until a transaction is pending.
  std::shared_ptr<OrgSignInTransaction> await_pending() {
    // At most 500 waits of 10ms, about 5 seconds. The returned pointer shares ownership, so the
    // transaction stays valid after the slot lets go of it, and null means none appeared in time.
    for (int i = 0; i < 500; ++i) {
      if (auto t = pending_org_sign_in(*org_slot)) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
};

TEST_F(OrgSignIn, FullSignInAndLink) {
  client = make_client({.organization = true});
  std::string delivered;
  // Plays the browser and the platform's scheme handler in one: it follows the authorization URL
  // to the provider, takes the redirect and passes it to the callback handler while start() is
  // waiting for the outcome.
  opener->on_open = [&](const std::string& url) {
    delivered = redirect_location(url);
    auto handled = handle_org_sign_in_callback(*client, *org_slot, delivered);
    EXPECT_TRUE(handled) << handled.error().message;
  };
  auto signed_in = start();
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  EXPECT_EQ(signed_in->dump(), R"({"completed":true,"linked":false})");
  EXPECT_TRUE(delivered.starts_with("varexworks://auth/callback?code=")) << delivered;
  ASSERT_TRUE(session());
  EXPECT_TRUE(session()->starts_with("quarrymint_session=s"));
  EXPECT_TRUE(store.read(kSavedEntry).value()) << "the sign-in is saved";
  // Both the slot and the in-progress flag must be released, or the link below could not start.
  EXPECT_FALSE(pending_org_sign_in(*org_slot));
  EXPECT_FALSE(org_slot->in_progress.load());
  // The start request carried no password; the exchange the verifier.
  const auto completions = native->completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].size(), 4u);

  const auto before = session();
  // Waits for the first browser run, which uses this test's local variables, before the link
  // launches another.
  opener->join();
  auto linked = start("pw-ada");
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->dump(), R"({"completed":true,"linked":true})");
  EXPECT_EQ(session(), before) << "a link keeps the session";
  EXPECT_EQ(provider.authorizations(), 2);
}

TEST_F(OrgSignIn, StateMismatchLeavesTheTransactionPending) {
  client = make_client({.organization = true});
  opener->on_open = [&](const std::string& url) {
    const std::string location = redirect_location(url);
    // Six is the length of "state=", so this is the position of the first character of the value.
    const std::size_t state_at = location.find("state=") + 6;
    std::string forged = location;
    // Picks "B" when the character is "A" and "A" otherwise, so the value is certain to change
    // while its length stays the same.
    forged[state_at] = forged[state_at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(handle_org_sign_in_callback(*client, *org_slot, forged).error().message,
              kPreservedAccount);
    EXPECT_EQ(
        handle_org_sign_in_callback(*client, *org_slot, "varexworks://auth/other?state=x&code=y")
            .error()
            .message,
        kPreservedAccount);
    // Neither the wrong state nor the wrong path led to an exchange, and the transaction is still
    // open for the true redirect on the next line.
    EXPECT_TRUE(native->completions().empty());
    EXPECT_TRUE(handle_org_sign_in_callback(*client, *org_slot, location));
  };
  auto signed_in = start();
  ASSERT_TRUE(signed_in) << signed_in.error().message;
}

TEST_F(OrgSignIn, SecondCallbackIsRefused) {
  client = make_client({.organization = true});
  std::string location;
  opener->on_open = [&](const std::string& url) {
    location = redirect_location(url);
    EXPECT_TRUE(handle_org_sign_in_callback(*client, *org_slot, location));
    // The first callback has already used up the transaction, so the same redirect fails even
    // while the browser step is still running.
    EXPECT_FALSE(handle_org_sign_in_callback(*client, *org_slot, location));
  };
  ASSERT_TRUE(start());
  opener->join();
  // The sign-in is over and the slot is empty, so a repeat reads as cancelled. The single
  // completion below shows that the code was exchanged once.
  EXPECT_EQ(handle_org_sign_in_callback(*client, *org_slot, location).error().message, kCancelled);
  EXPECT_EQ(native->completions().size(), 1u);
}

TEST_F(OrgSignIn, ErrorRedirectEndsTheSignIn) {
  client = make_client({.organization = true});
  opener->on_open = [&](const std::string& url) {
    const std::string location = redirect_location(url);
    // The state is right, so the redirect belongs to this sign-in and its error ends it at once. A
    // redirect with a wrong state would have left it waiting.
    EXPECT_FALSE(
        handle_org_sign_in_callback(*client, *org_slot, location + "&error=access_denied"));
  };
  EXPECT_EQ(start().error().message, kPreservedAccount);
  EXPECT_TRUE(native->completions().empty());
  EXPECT_FALSE(session());
}

TEST_F(OrgSignIn, CallbackAfterCancel) {
  client = make_client({.organization = true});
  std::string location;
  // Keeps the redirect without delivering it, so the test can hand it over after the cancel.
  opener->on_open = [&](const std::string& url) { location = redirect_location(url); };
  std::thread canceller([&] {
    // Once the browser has the URL and the provider has redirected, the
    // user cancels before the redirect reaches the program.
    for (int i = 0; i < 500 && opener->urls().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Once this returns, on_open has finished and location is filled in. The wait before it
    // ensures that a browser run has been started.
    opener->join();
    EXPECT_EQ(organization_sign_in(*client, *org_slot, Action(ActionCancel{}))->dump(),
              R"({"cancelled":true})");
  });
  EXPECT_EQ(start().error().message, kCancelled);
  canceller.join();
  ASSERT_FALSE(location.empty());
  // The provider did issue a code, but the late redirect is refused before any exchange, so no
  // session appears.
  EXPECT_EQ(handle_org_sign_in_callback(*client, *org_slot, location).error().message, kCancelled);
  EXPECT_TRUE(native->completions().empty());
  EXPECT_FALSE(session());
}

TEST_F(OrgSignIn, AnAccountChangeEndsThePendingSignIn) {
  client = make_client({.organization = true});
  std::thread changer([&] {
    // The account may change only after a transaction has captured the old generation; an earlier
    // change would simply be the account it starts with. A failed ASSERT here leaves only this
    // thread's function.
    ASSERT_TRUE(await_pending());
    ASSERT_TRUE(client->apply_session_change(SecretString("quarrymint_session=other"), false, 0));
  });
  EXPECT_EQ(start().error().message, kCancelled);
  changer.join();
}

TEST_F(OrgSignIn, StatusUnlinkAndNotConfigured) {
  // This build: no request for "status".
  EXPECT_EQ(organization_sign_in(*client, *org_slot, Action(ActionStatus{}))->dump(),
            R"({"enabled":false,"linked":false})");
  EXPECT_EQ(requests_to("/api/"), 0u);
  // A start is refused just as locally as the status, as the unchanged request count below
  // confirms.
  EXPECT_EQ(start().error().message, kPlatform);
  EXPECT_EQ(requests_to("/api/"), 0u);

  client = make_client({.organization = true});
  EXPECT_EQ(organization_sign_in(*client, *org_slot, Action(ActionStatus{}))->dump(),
            R"({"enabled":true,"linked":false,"issuer":")" + provider.issuer() +
                R"(","terminal_role":null})");
  EXPECT_EQ(organization_sign_in(*client, *org_slot, Action(ActionUnlink{}))->dump(),
            R"({"linked":false})");
  // The client stays the same and only the server's answer changes, so the results below show that
  // the configuration is read afresh for each action.
  native->set_org_status(Json{{"enabled", false}, {"linked", false}});
  EXPECT_EQ(start().error().message, kNotConfigured);
  EXPECT_EQ(organization_sign_in(*client, *org_slot, Action(ActionStatus{}))->dump(),
            R"({"enabled":false,"linked":false})");
  // Enabled without the other members is a malformed reply. It must give an error and not pass for
  // switched off.
  native->set_org_status(Json{{"enabled", true}});
  EXPECT_EQ(organization_sign_in(*client, *org_slot, Action(ActionStatus{})).error().message,
            kPreservedAccount);
}

TEST_F(OrgSignIn, UnlinkReplies) {
  Json reply;
  // The handler refers to reply itself, so each assignment below changes what the next request
  // receives.
  peer->route("POST", "/api/auth/oidc/native/unlink",
              [&](const httplib::Request&, httplib::Response& response) {
                response.set_content(reply.dump(), "application/json");
              });
  // The only accepted reply is an object with linked set to false and nothing more. A true value,
  // an extra member and a bare string are each refused.
  for (const Json& refused :
       {Json{{"linked", true}}, Json{{"linked", false}, {"x", 1}}, Json("text")}) {
    reply = refused;
    EXPECT_EQ(organization_sign_in(*client, *org_slot, Action(ActionUnlink{})).error().message,
              kPreservedAccount);
  }
  reply = Json{{"linked", false}};
  // The reply is a good one this time, but the session changes while the request is under way. The
  // answer then belongs to the earlier account, so the unlink must not be reported as done.
  peer->set_request_hook([&](const httplib::Request&) {
    (void)client->apply_session_change(SecretString("quarrymint_session=moved"), false, 0);
  });
  EXPECT_EQ(organization_sign_in(*client, *org_slot, Action(ActionUnlink{})).error().message,
            kPreservedAccount);
}

}  // namespace sign_in_test
}  // namespace
}  // namespace tessaline::sign_in_test

// The two sign-in commands through the application's dispatch on the
// headless shell: the answers of this build, the argument refusals, and a
// pending organization sign-in ended by the main window's destruction.
#include "src/desktop_oidc/transaction.h"

#include "src/lib/app_owners.h"
#include "tests/lib/headless_app.h"
#include "tests/support/sign_in_fixture.h"

namespace tessaline::sign_in_test {
namespace {
namespace transaction_test {

using namespace std::chrono_literals;

// Sends the organization and Google sign-in commands through a headless application and compares
// the JSON or refusal sentence that comes back. start_app() builds the application around a client
// from the base fixture and keeps two views into it, the raw client pointer and the owners, so a
// test can read attempt counters no command reports. org() and google() wrap an action into the
// command's arguments and need start_app() first. One test runs a table of immediate answers; the
// other leaves a start pending and destroys the main window under it.
struct SignInCommands : SignInTest {
  desktop_api::DesktopApiClient* app_client = nullptr;
  lib::AppOwners app_owners;  // the application's, as start-up handed them out
  std::unique_ptr<test_support::HeadlessApp> app;

  void configure(test_support::hosted_api::NativeSignInOptions& options) override {
    // The pending test announces the same client id in its organization status, so keep the two in
    // step.
    options.org_authorize_url = "https://id.example.com/authorize";
    options.org_client_id = "desk-1";
  }
  void start_app(Capabilities capabilities) {
    lib::StartupParts parts;
    parts.create_generated_context = []() -> Result<shell::AppContext> {
      return shell::AppContext{};
    };
    // The factory captures this, so the fixture must outlive the application.
    parts.new_desktop_api_client = [this, capabilities] {
      auto made = make_client(capabilities);
      // Taken before the move, since made is empty afterwards. The application owns the client,
      // and app_client is good only while app lives.
      app_client = made.get();
      return Result<std::unique_ptr<desktop_api::DesktopApiClient>>(std::move(made));
    };
    parts.on_owners = [this](const lib::AppOwners& built) { app_owners = built; };
    app = std::make_unique<test_support::HeadlessApp>(parts);
  }
  // The application goes first, while the base fixture its client came from is still whole.
  void TearDown() override {
    app.reset();
    SignInTest::TearDown();
  }
  test_support::Answer org(const std::string& action) {
    return app->call("desktop_organization_sign_in", R"({"action":)" + action + "}");
  }
  test_support::Answer google(const std::string& action) {
    return app->call("desktop_google_sign_in", R"({"action":)" + action + "}");
  }
};

TEST_F(SignInCommands, AnswersOfThisBuild) {
  start_app({});
  struct Case {
    bool organization;
    std::string action;
    bool ok;
    std::string answer;
  };
  // Arguments are judged before the platform: a Google start without intent gets the argument
  // error, not the Mac sentence. An extra member is refused on start but tolerated on cancel.
  const std::vector<Case> cases{
      {true, R"({"kind":"status"})", true, R"({"enabled":false,"linked":false})"},
      {true, R"({"kind":"start"})", false,
       "Native organization sign-in is currently available on Mac."},
      {true, R"({"kind":"start","password":"pw"})", false,
       "Native organization sign-in is currently available on Mac."},
      {true, R"({"kind":"cancel"})", true, R"({"cancelled":true})"},
      {false, R"({"kind":"start","intent":"login"})", false,
       "Google desktop sign-in is currently available on Mac."},
      {false, R"({"kind":"cancel","force":true})", true, R"({"cancelled":true})"},
      {false, R"({"kind":"start"})", false,
       "invalid args `action` for command `desktop_google_sign_in`: missing field `intent`"},
      {false, R"({"kind":"start","intent":"login","scope":"x"})", false,
       "invalid args `action` for command `desktop_google_sign_in`: unknown field `scope`, "
       "expected `intent` or `password`"},
      {false, R"({"kind":"unlink"})", false,
       "invalid args `action` for command `desktop_google_sign_in`: missing field `password`"},
      {true, R"({"kind":"start","password":5})", false,
       "invalid args `action` for command `desktop_organization_sign_in`: invalid type: integer "
       "`5`, expected a string"},
      {true, R"({"kind":"link"})", false,
       "invalid args `action` for command `desktop_organization_sign_in`: unknown variant "
       "`link`, expected one of `status`, `start`, `cancel`, `unlink`"},
  };
  for (const Case& c : cases) {
    const auto answer = c.organization ? org(c.action) : google(c.action);
    EXPECT_EQ(answer.ok, c.ok) << c.action;
    // A refusal's value is a JSON string, and dump() would put quotes around it, so it is read as
    // plain text.
    EXPECT_EQ(answer.ok ? answer.value.dump() : answer.value.get<std::string>(), c.answer)
        << c.action;
  }
  EXPECT_EQ(requests_to("/api/"), 0u) << "organization status and both starts send nothing";
  // Read after the table, whose own calls may have moved the counter; only the step of one
  // matters.
  const auto generation = app_client->google_attempt_generation();
  EXPECT_FALSE(org(R"({"kind":"start"})").ok);
  EXPECT_EQ(app_client->google_attempt_generation(), generation + 1)
      << "the organization start ends a Google attempt";
  // Three well-formed organization starts and one cancel have run by now, yet the counter reads 1,
  // so refused starts do not each advance it.
  EXPECT_EQ(app_owners.org_sign_in->attempt_generation.load(), 1u);

  const auto status = google(R"({"kind":"status"})");
  EXPECT_EQ(status.value.dump(), R"({"enabled":false,"linked":false})");
  EXPECT_EQ(requests_to("/api/auth/google/native/status"), 1u);
  EXPECT_EQ(google(R"({"kind":"unlink","password":"pw-ada"})").value.dump(), R"({"linked":false})");
}

TEST_F(SignInCommands, MainWindowDestroyedDuringPendingSignIn) {
  native->set_org_status(Json{{"enabled", true},
                              {"linked", false},
                              {"issuer", "https://id.example.com"},
                              {"client_id", "desk-1"},
                              {"callback_url", "varexworks://auth/callback"}});
  start_app({.organization = true});
  // send() returns a future instead of waiting, which leaves this thread free to destroy the
  // window. The loop below polls for up to 5 s (500 times 10 ms).
  auto pending = app->send("desktop_organization_sign_in", R"({"action":{"kind":"start"}})");
  // The browser has the authorization URL; nobody answers it.
  for (int i = 0; i < 500 && opener->urls().empty(); ++i) std::this_thread::sleep_for(10ms);
  // Must be fatal: the next line indexes the first URL.
  ASSERT_EQ(opener->urls().size(), 1u);
  EXPECT_TRUE(opener->urls()[0].starts_with("https://id.example.com/authorize?"));
  app->app().destroy_window("main");
  // The bounded wait turns a sign-in that never ends into a failure; get() alone would block
  // forever.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const auto answer = pending.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, desktop_oidc::kCancelled);
}

}  // namespace transaction_test
}  // namespace
}  // namespace tessaline::sign_in_test

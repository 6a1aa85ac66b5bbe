// "desktop_service_connection" over the scripted services on loopback and
// the hosted API stand-in: the order of the common checks, the answers of
// the reading operations for no, another and the same stored connection,
// "cancel" and "disconnect" with the process's values they move, an
// account change during a listing, the connection lock, and the command
// as the dispatch table runs it.
#include "src/service_connections/command.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/lib/dispatch.h"
#include "src/terminal_provider/credentials.h"
#include "tests/lib/headless_app.h"
#include "tests/service_connections/command_world.h"

namespace tessaline::service_connections::test {
namespace {
namespace command_test {

using records::Permission;

// Part of the answer when the received configuration differs from the stored one. It is pasted
// into JSON text unescaped, so it must not hold quotes or backslashes.
constexpr char kChangedMessage[] =
    "Connection configuration changed. Reconnect to apply this destination and permissions.";

using ServiceConnectionCommand = CommandWorld;

// Names are matched exactly: another case, an empty name or a trailing space makes an operation
// unknown. The configuration is invalid and one of the windows is not allowed, so getting the same
// sentence every time shows that the operation name is checked ahead of both.
TEST_F(ServiceConnectionCommand, AnUnknownOperationIsRefusedBeforeAnythingElse) {
  const Configuration invalid = configuration(Source::github, "https://evil.example", {});
  for (const char* operation : {"Load", "verify", "", "STATUS", "cancel "}) {
    for (const char* window : {"main", "settings"}) {
      EXPECT_EQ(run(operation, invalid, std::nullopt, window), "Unsupported connection operation.")
          << operation << " from " << window;
    }
  }
  // The counter goes up with each request to the hosted identity route, so zero means that the
  // account was not even looked up.
  EXPECT_EQ(me_requests.load(), 0) << "no account check for an unknown operation";
}

// Where two things are wrong in one call, the sentence shows which check runs first. "status" with
// a bad destination from the settings window reports the destination, so the configuration is
// checked before the window. "load", "disconnect" and "cancel" skip the configuration check, but
// "load" still needs the main window.
TEST_F(ServiceConnectionCommand, ConfigurationThenWindowThenAccount) {
  const Configuration invalid = configuration(Source::github, "https://evil.example");
  const struct {
    const char* name;
    std::string operation;
    Configuration configuration;
    const char* window;
    std::string answer;
  } cases[] = {
      {"status, another window", "status", github(), "settings",
       "Connections require the main window."},
      {"status, another window, bad configuration", "status", invalid, "settings",
       "Invalid service destination."},
      {"list, repeated permission", "list", github({Permission::read, Permission::read}), "main",
       "Choose distinct allowed actions."},
      {"load accepts a bad configuration", "load", invalid, "main", kNotConnected},
      {"load, another window", "load", invalid, "settings", "Connections require the main window."},
      {"disconnect accepts a bad configuration", "disconnect", invalid, "main",
       R"({"state":"disconnected","configuration":null,"items":[],"message":"Removed from this computer's keyring. Revoke the token at the provider to remove its provider-side grant."})"},
      {"cancel accepts a bad configuration", "cancel", invalid, "main",
       R"({"state":"cancelled","configuration":null,"items":[],"message":"Sign-in cancellation requested."})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(c.operation, c.configuration, std::nullopt, c.window), c.answer) << c.name;
}

TEST_F(ServiceConnectionCommand, NothingStoredIsNotConnected) {
  // All four permissions and a usable payload are given, so the missing connection is the only
  // reason left for the answer, for the three mutations as well.
  const Configuration all =
      github({Permission::read, Permission::create, Permission::update, Permission::delete_});
  const Mutation payload{"ada/repo-1", "renamed"};
  for (const char* operation : {"load", "status", "list", "create", "update", "delete"})
    EXPECT_EQ(run(operation, all, payload), kNotConnected) << operation;
  EXPECT_TRUE(services->requests().empty()) << "nothing is sent without a stored connection";
  EXPECT_TRUE(scripted.shown().empty()) << "no confirmation without a stored connection";
}

TEST_F(ServiceConnectionCommand, StoredConnectionAgainstTheReceivedOne) {
  const Configuration stored_configuration = github({Permission::read, Permission::update});
  store_connection(stored_configuration, "ghp_stored");
  // An unfinished piece of JSON that ends inside the message string. Each case adds its sentence
  // and the closing quote and brace. It carries the stored configuration, not the received one, so
  // the caller learns what was saved.
  const std::string changed = R"({"state":"changed","configuration":)" +
                              configuration_json(stored_configuration) +
                              R"(,"items":[],"message":")";
  // The stored permissions are read, then update. The same two in reverse order count as a change,
  // just like a shorter list. "load" compares nothing of use to the caller yet: it answers the
  // stored connection in the "changed" state because no service has been asked.
  const struct {
    const char* name;
    std::string operation;
    Configuration received;
    std::string answer;
  } cases[] = {
      {"load answers what is stored, unverified", "load", github(),
       changed + "Saved connection loaded. Verify it to check current service access.\"}"},
      {"permissions in another order", "status", github({Permission::update, Permission::read}),
       changed + kChangedMessage + "\"}"},
      {"fewer permissions", "list", github(), changed + kChangedMessage + "\"}"},
      {"the same", "status", stored_configuration,
       R"({"state":"connected","configuration":)" + configuration_json(stored_configuration) +
           R"(,"items":[],"message":"Authentication verified with the service."})"},
      {"listed", "list", stored_configuration,
       R"({"state":"connected","configuration":)" + configuration_json(stored_configuration) +
           R"(,"items":["ada/repo-1","ada/repo-2","ada/repo-3"],"message":"Loaded real service resources."})"},
  };
  for (const auto& c : cases) {
    const std::size_t before = services->requests().size();
    EXPECT_EQ(run(c.operation, c.received), c.answer) << c.name;
    // The search includes both quotes, so the text "disconnected" would not match. Any answer
    // other than a connected one must leave the request log as long as it was.
    if (c.answer.find("\"connected\"") == std::string::npos) {
      EXPECT_EQ(services->requests().size(), before) << c.name << ": nothing sent";
    }
  }
  const auto sent = services->requests_to(test_support::services::kGitHubHost);
  ASSERT_FALSE(sent.empty());
  // The received configuration carries no token, so the one sent has to come from the credential
  // store.
  for (const auto& logged : sent) EXPECT_EQ(logged.header("Authorization"), "Bearer ghp_stored");
}

// Three failures at different depths: a saved text that cannot be used, a service that refuses the
// token, and a data directory that cannot be found. Each is set up on top of the one before.
TEST_F(ServiceConnectionCommand, StoredConnectionRefusals) {
  // Written as raw text because store_connection() can save only a complete connection. This is
  // valid JSON, but its configuration has no endpoint and no permissions. The store_connection()
  // call below overwrites the same entry.
  put_stored(Source::github, R"({"configuration":{"source":"github"},"token":"t"})");
  EXPECT_EQ(run("load", github()), "Stored connection invalid. Disconnect and authenticate again.");
  store_connection(github(), "ghp_refused");
  services->script("GET", test_support::services::kGitHubHost, "/user", reply(401, "{}"));
  EXPECT_EQ(run("status", github()), service_status_sentence(401));

  // Stays last, because the replacement remains for the rest of the test. Its own text, "no home",
  // must not show up in the answer.
  command_services.data_directory = [](std::string_view) -> Result<std::filesystem::path> {
    return fail("no home");
  };
  EXPECT_EQ(run("status", github()), "Connection storage unavailable.");
}

// "disconnect" is included because it must not claim a removal that the store did not carry out.
TEST_F(ServiceConnectionCommand, CredentialStoreFailure) {
  store->inner.fail_with("keyring locked");
  for (const char* operation : {"load", "status", "disconnect"})
    EXPECT_EQ(run(operation, github()), "OS credential store locked or unavailable.") << operation;
}

// Two sources are stored so that the removal of one can be seen to spare the other. The steps
// build on each other: the generation goes from 0 to 1 with "cancel" and to 2 with "disconnect".
TEST_F(ServiceConnectionCommand, CancelAndDisconnect) {
  const Configuration drive =
      configuration(Source::google_drive, "https://www.googleapis.com/drive/v3");
  store_connection(github(), "ghp_one");
  store_connection(drive, "ya29.two");

  EXPECT_EQ(
      run("cancel", github()),
      R"({"state":"cancelled","configuration":null,"items":[],"message":"Sign-in cancellation requested."})");
  EXPECT_EQ(flags.service_connection_generation.load(), 1u);
  EXPECT_TRUE(client->service_sign_in_cancel_requested.load());
  EXPECT_TRUE(stored(Source::github)) << "cancel changes nothing stored";

  // Cleared by hand, so that finding it set again below proves that "disconnect" raises the flag
  // itself and does not merely inherit it from "cancel".
  client->service_sign_in_cancel_requested = false;
  EXPECT_EQ(
      run("disconnect", github()),
      R"({"state":"disconnected","configuration":null,"items":[],"message":"Removed from this computer's keyring. Revoke the token at the provider to remove its provider-side grant."})");
  EXPECT_EQ(flags.service_connection_generation.load(), 2u);
  EXPECT_TRUE(client->service_sign_in_cancel_requested.load());
  EXPECT_FALSE(stored(Source::github));
  EXPECT_TRUE(stored(Source::google_drive)) << "another source's connection stays";
  EXPECT_EQ(run("status", github()), kNotConnected);
  // The second "disconnect" finds no entry and gives the same state as the first, so repeating it
  // does no harm.
  EXPECT_TRUE(run("disconnect", github()).starts_with(R"({"state":"disconnected")"))
      << "disconnect with nothing stored still answers";
  EXPECT_TRUE(services->requests().empty()) << "no token is revoked at the service";
}

// The user id is part of the credential entry's account. For "user-2" the lookup finds nothing,
// while the entry of "user-1" stays in place and is found again after switching back.
TEST_F(ServiceConnectionCommand, EachAccountHasItsOwnConnection) {
  store_connection(github(), "ghp_ada");
  sign_in_as("user-2");
  EXPECT_EQ(run("status", github()), kNotConnected);
  sign_in_as("user-1");
  EXPECT_TRUE(run("status", github()).starts_with(R"({"state":"connected")"));
}

// The account is still "user-1" when the token is read and sent, and changes only while the
// repositories are being fetched. The sentence shows that the account is checked again after the
// listing and that the fetched items are withheld.
TEST_F(ServiceConnectionCommand, AccountChangeDuringTheListing) {
  store_connection(github(), "ghp_ada");
  services->set_request_hook([this](const test_support::services::Logged& logged) {
    // Only the listing request switches the account. A switch on an earlier request would test a
    // different moment.
    if (logged.target.starts_with("/user/repos")) sign_in_as("user-2");
  });
  EXPECT_EQ(run("list", github()), "Account changed. Retry.");
}

TEST_F(ServiceConnectionCommand, AGoogleConnectionIsRenewedForEachCall) {
  const Configuration drive =
      configuration(Source::google_drive, "https://www.googleapis.com/drive/v3");
  const Refresh refresh{kDesktopClientId, SecretString("GOCSPX-secret"),
                        SecretString("1//refresh")};
  store_connection(drive, "ya29.stale", refresh);
  // Kept to compare the whole saved text at the end, since a renewal must leave it byte for byte
  // as it was.
  const std::string before = *stored(Source::google_drive);
  EXPECT_EQ(run("status", drive), service_status_sentence(400)) << "an unknown refresh token";
  EXPECT_TRUE(services->requests().empty()) << "nothing reaches Drive without a fresh token";
  tokens->add_refresh_token("GOCSPX-secret", "1//refresh");
  EXPECT_TRUE(run("list", drive).starts_with(R"({"state":"connected")"));
  const auto sent = services->requests_to(test_support::services::kGoogleApisHost);
  // One listing makes two requests to Google, and both carry the first renewed token, so the
  // renewal happens once for the operation and not once for each request.
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& logged : sent) EXPECT_EQ(logged.header("Authorization"), "Bearer ya29.fresh-1");
  EXPECT_EQ(stored(Source::google_drive), before) << "the renewed token is not stored";
}

TEST_F(ServiceConnectionCommand, ABusyConnectionLockFailsAfterItsWait) {
  // The connection exists and is valid, so the held lock is the only thing that can stop "status".
  store_connection(github(), "ghp_ada");
  // Another instance of the program holds this connection's lock file.
  const auto held = terminal_provider::acquire_provider_key_lock(
      data.path() / "service-connection-locks", entry_of(Source::github).account);
  // The lock is held until the end of the test. It blocks the command only because its directory
  // and account name are the ones the command itself works out from the data directory, the origin
  // and the user.
  ASSERT_TRUE(held);
  EXPECT_EQ(run("status", github()),
            "Another app instance is using this provider key. Retry when it finishes.");
  EXPECT_TRUE(services->requests().empty());
  // "cancel" takes no lock.
  EXPECT_TRUE(run("cancel", github()).starts_with(R"({"state":"cancelled")"));
}

// Runs the command from its JSON arguments through the table to its JSON answer, so the parsing of
// arguments and the naming of the calling window are covered too. The earlier tests call the
// operation directly.
TEST_F(ServiceConnectionCommand, AsTheDispatchTableRunsIt) {
  lib::StartupParts parts;
  parts.new_desktop_api_client = [this] {
    return desktop_api::DesktopApiClient::make(client_options());
  };
  parts.create_generated_context = []() -> Result<shell::AppContext> {
    shell::AppContext context;
    context.identifier = kIdentifier;
    return context;
  };
  // Starts from the program's own services and replaces only those of this command, which keeps
  // the test away from the real keyring and data directory.
  lib::CommandServices with = lib::program_command_services();
  with.service_connections = &command_services;
  // The handler below captures the table by reference. It is declared before the app and so is
  // destroyed after it.
  const lib::CommandTable table = lib::build_command_table(with);
  parts.command_handler = [&table](const shell::AppHandle& handle, shell::Invoke& call) {
    return lib::dispatch_with(table, handle, call);
  };
  test_support::HeadlessApp app(std::move(parts));
  // The endpoint is left empty, and the answer is still "Not connected." and not a refusal of the
  // destination, so an empty endpoint is accepted for GitHub.
  Json args = {
      {"origin", kOrigin},
      {"configuration", {{"source", "github"}, {"endpoint", ""}, {"permissions", {"read"}}}},
      {"operation", "status"}};
  const auto answer = app.call("desktop_service_connection", args.dump());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value.dump(), kNotConnected);
  // Both the name and the window are wrong in the next call, and the name is reported. With the
  // name corrected, the window is what remains.
  args["operation"] = "Load";
  const auto refused = app.call("desktop_service_connection", args.dump(), "settings");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Unsupported connection operation.");
  args["operation"] = "status";
  EXPECT_EQ(app.call("desktop_service_connection", args.dump(), "settings").value,
            "Connections require the main window.");
}

}  // namespace command_test
}  // namespace
}  // namespace tessaline::service_connections::test

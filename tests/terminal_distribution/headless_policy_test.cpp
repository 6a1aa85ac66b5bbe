// The whole program against the standalone hosted API peer inside a real
// keyring: sign in, enrol, register a session and synchronise the policy,
// then a restart that finds the same device key and the stored policy state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/json.h"
#include "platform/credential_entry.h"
#include "src/terminal_distribution/records.h"
#include "tests/support/headless_app.h"
#include "tests/support/keyring_session.h"

namespace tessaline {
namespace {
namespace headless_policy_test {

constexpr const char* kApiOrigin = "http://localhost:8787";
const Json kScopeArg = {{"tenant_id", "tenant-1"}, {"workspace_id", "workspace-1"}};

// One entry of the headless run's input. The window defaults to "main"; a test names another one
// to show that the command is refused there.
Json command(int id, const char* name, Json args, const char* window = "main") {
  return {{"id", id}, {"window", window}, {"cmd", name}, {"args", std::move(args)}};
}

Json sign_in(int id) {
  // The login body travels as text inside the request, so it is dumped to a string first and is
  // not nested as JSON.
  const Json body = {{"email", "operator@example.test"},
                     {"password", "correct horse battery staple"}};
  return command(id, "desktop_api_request",
                 {{"request",
                   {{"url", std::string(kApiOrigin) + "/api/auth/login"},
                    {"method", "POST"},
                    {"headers", {{"content-type", "application/json"}}},
                    {"body", {{"kind", "text"}, {"value", body.dump()}}}}}});
}

// Takes `more` by value and adds to it, so that a command can bring its own members, such as
// deviceId. The origin and scope are set last and would replace members of the same name.
Json workspace_args(Json more = Json::object()) {
  more["origin"] = kApiOrigin;
  more["scope"] = kScopeArg;
  return more;
}

// Returns a reference into `answer`, so the answer has to outlive its use; callers that keep a
// value copy it. A failed answer is reported in full, but the test goes on.
const Json& value_of(const Json& answer) {
  EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  return answer["value"];
}

// The stored high-water state of the one policy directory there is.
terminal_distribution::State stored_policy_state() {
  // The data directory comes from the environment, so the variable must be set before this is
  // called.
  const std::filesystem::path policy =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.varexworks.desktop" / "policy-v1";
  // The directory's name is also the account name of the credential, which is how the entry is
  // found without knowing how the name is formed.
  const auto directory = std::filesystem::directory_iterator(policy)->path();
  EXPECT_TRUE(std::filesystem::exists(directory / "current.json"));
  auto store = platform::install_default_credential_store().value();
  const auto secret =
      store->read({"com.varexworks.desktop.terminal-policy.v1", directory.filename().string()})
          .value()
          .value();
  return terminal_distribution::read_distribution_state(
             std::string(reinterpret_cast<const char*>(secret.data()), secret.size()))
      .value();
}

TEST(PolicySyncHeadless, EnrolRegisterSynchroniseAndKeepItAllAcrossARestart) {
  // Outside a keyring session the test runs itself again inside one, by its full name, and leaves.
  // The inner run does the work, so the name passed must follow any renaming of the test.
  if (!test_support::inside_keyring_session()) {
    test_support::rerun_inside_keyring_session(
        "PolicySyncHeadless.EnrolRegisterSynchroniseAndKeepItAllAcrossARestart");
    return;
  }
  // Lives to the end of the test, so both runs of the program talk to the same peer and the second
  // finds the device enrolled by the first.
  test_support::PeerProcess peer;
  ASSERT_TRUE(peer.ready()) << "the hosted API peer did not start on port 8787";

  // The order is part of the test: the enrolment needs the sign-in, and the policy synchronisation
  // needs the enrolled device. The call from the other window comes before the valid enrolment, so
  // it is refused while no device exists yet.
  const auto first = test_support::run_headless_in_order({
      sign_in(1),
      command(2, "terminal_enroll_device", workspace_args(), "other"),
      command(3, "terminal_enroll_device", workspace_args()),
      command(4, "terminal_policy_sync", workspace_args()),
  });
  // Stops the test if an answer is missing, since the checks below index into the list.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(value_of(first[0])["status"], 200);
  // Another window never reaches the command.
  EXPECT_FALSE(first[1]["ok"].get<bool>()) << first[1].dump();
  const Json device = value_of(first[2]);
  EXPECT_EQ(device["status"], "active");
  EXPECT_EQ(device["public_key"].get<std::string>().size(), 43u);
  const Json receipt = value_of(first[3]);
  EXPECT_EQ(receipt["code"], "policy_current") << receipt.dump();
  // Holding a current policy is not yet permission to dispatch.
  EXPECT_EQ(receipt["dispatch_authorized"], false);
  const auto state = stored_policy_state();
  EXPECT_EQ(state.revision, 1u);

  // A new process: the saved sign-in, the device key and the policy state
  // all come back from the keyring.
  const std::string device_id = device["device_id"];
  // There is no sign-in in this list. The commands can work only with the session kept from the
  // first run, and deviceId ties the registration to the device enrolled there.
  const auto second = test_support::run_headless_in_order({
      command(1, "terminal_enroll_device", workspace_args()),
      command(2, "terminal_register_session", workspace_args({{"deviceId", device_id}})),
      command(3, "terminal_policy_sync", workspace_args()),
  });
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(value_of(second[0])["public_key"], device["public_key"]);
  EXPECT_EQ(value_of(second[0])["device_id"], device_id);  // the same device, enrolled again
  const Json session = value_of(second[1]);
  EXPECT_EQ(session["device_id"], device_id);
  EXPECT_EQ(session["state"], "registered");
  EXPECT_EQ(value_of(second[2])["code"], "policy_current");
  const auto again = stored_policy_state();
  EXPECT_EQ(again.trust_digest, state.trust_digest);
  // The server time may stand still between two quick runs but must never go back, hence "at
  // least" and not "greater".
  EXPECT_GE(again.last_server_time, state.last_server_time);
}

}  // namespace headless_policy_test
}  // namespace
}  // namespace tessaline

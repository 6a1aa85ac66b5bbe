// The repeated checks of the policy check and of the completed-diagnosis
// read against the hosted API peer: the requester verified online again
// (one change of the records or of the expected authority per row, for
// both checks) and the session's hosted target read twice. Then the policy
// check itself on a retained review of a pinned document signed by the
// device key: one check at a time, a re-enrolled device, and a policy or
// target that moves while the hosted API answers.
#include "src/terminal/context_actions/context_policy_ipc.h"

#include <array>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "src/terminal/context_actions/context_result_ipc.h"
#include "src/terminal_identity/device_key.h"
#include "tests/support/result_message.h"
#include "tests/terminal/context_actions/live_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace context_policy_ipc_test {

using ::tessaline::test_support::message;

class ContextPolicyChecks : public TerminalCommandTest {
 protected:
  Json remote_target(const session::Binding& a, std::string_view endpoint) {
    return remote_session_target(a, endpoint, "production");
  }
};

TEST_F(ContextPolicyChecks, BothRequesterChecksRefuseAChangedRoleOrAccount) {
  sign_in();
  const session::Binding started = started_authority();
  using Records = std::function<void(Json & workspace, Json & devices, Json & sessions)>;
  const auto none = [](Json&, Json&, Json&) {};
  session::Binding older = started;
  older.account_generation += 1;
  const struct {
    std::string name;
    Records change;
    session::Binding expected;
    bool passes;
  } rows[] = {
      {"unchanged owner", none, started, true},
      {"requester role", [](Json& w, Json&, Json&) { w["role"] = "requester"; }, started, true},
      {"viewer role", [](Json& w, Json&, Json&) { w["role"] = "viewer"; }, started, false},
      {"Owner role", [](Json& w, Json&, Json&) { w["role"] = "Owner"; }, started, false},
      {"another account generation", none, older, false},
  };
  for (const auto& row : rows) {
    reset_records();
    change_records(row.change);
    EXPECT_EQ(message(context_policy_ipc::check_original_requester_access(
                  client(), kApp, services.load_identity, reference_record(), row.expected)),
              row.passes ? "ok" : "Original requester access changed.")
        << row.name;
    EXPECT_EQ(message(context_result_ipc::check_completed_diagnosis_requester_access(
                  client(), kApp, services.load_identity, reference_record(), row.expected)),
              row.passes ? "ok" : "Completed diagnosis requester access changed.")
        << row.name;
  }
  // A neighbour's refusal passes through unchanged.
  reset_records();
  change_records([](Json&, Json& d, Json&) { d = Json::array(); });
  EXPECT_EQ(message(context_policy_ipc::check_original_requester_access(
                client(), kApp, services.load_identity, reference_record(), started)),
            "Registered device unavailable.");
}

TEST_F(ContextPolicyChecks, ATargetChangedBetweenTwoReadingsGivesTwoSnapshots) {
  sign_in();
  const session::Binding authority = started_authority();
  const auto fetch = [&] {
    return context_policy_ipc::fetch_remote_session_target(client(), reference_record(), authority);
  };
  peer.set_session_target(std::string(kSession),
                          peer_json(remote_target(authority, "https://db.example.test/api")));
  const auto first = fetch();
  ASSERT_TRUE(first) << message(first);
  const auto again = fetch();
  ASSERT_TRUE(again) << message(again);
  EXPECT_TRUE(*first == *again);

  peer.set_session_target(std::string(kSession),
                          peer_json(remote_target(authority, "https://db.example.test/v2")));
  const auto moved = fetch();
  ASSERT_TRUE(moved) << message(moved);
  EXPECT_FALSE(*first == *moved);

  Json revoked = remote_target(authority, "https://db.example.test/api");
  revoked["status"] = "revoked";
  peer.set_session_target(std::string(kSession), peer_json(revoked));
  EXPECT_EQ(message(fetch()), "Current original request policy could not be verified.");
}

// The device key text of a seed filled with `fill`.
std::string device_key_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return terminal_identity::DeviceKey::from_seed(seed)->public_key_text();
}

class InferencePolicy : public LiveReviewTest {
 protected:
  void SetUp() override {
    LiveReviewTest::SetUp();
    if (HasFatalFailure()) return;
    // The live review's key (seed 9) is the registered device's key.
    enroll(9);
    services.load_identity = [this](desktop_api::DesktopApiClient& c, std::string_view,
                                    std::string_view origin, const policy::Scope&,
                                    bool) -> Result<terminal_identity::DeviceIdentity> {
      const Json me = TRY(desktop_api::terminal_metadata_request(c, origin, "/api/auth/me",
                                                                 std::nullopt, std::nullopt));
      return terminal_identity::DeviceIdentity{me["user"]["id"].get<std::string>(), enrolled_};
    };
    context_request_ownership::clear_retained_request(*diagnosis().local_request_owner);
    retain_document_review();
    // A session the hosted API knows by its remote target only.
    peer.set_local_target(kSession, kDevice, nullptr);
    peer.set_session_target(std::string(kSession), peer_json(remote_target()));
  }

  void enroll(std::uint8_t fill) {
    enrolled_ = device_key_text(fill);
    change_records([this](Json&, Json& d, Json&) { d[0]["public_key"] = enrolled_; });
  }

  Json remote_target(std::string_view endpoint = "https://db.example.test/api") const {
    return remote_session_target(authority_, endpoint, "development");
  }

  Result<Json> check() {
    const context_policy_ipc::PolicyCheckServices check_services{
        client(),    diagnosis(),    kApp, services.load_identity, live_services().sync,
        data.path(), &recording_keys};
    return context_policy_ipc::check_inference_policy(check_services, reference_record(), ticket_);
  }

  std::string enrolled_;
};

TEST_F(InferencePolicy, OneCheckAtATimeAndOnlyForTheDeviceKeyThatSigned) {
  {
    auto held = context_consent::begin_policy_check(diagnosis().live_guard_flags);
    ASSERT_TRUE(held) << message(held);
    EXPECT_EQ(message(check()), "Another policy check is running.");
  }
  // Re-enrolled: the device registered a new key after the consent.
  enroll(10);
  EXPECT_EQ(message(check()), "Policy signing account changed.");
  EXPECT_EQ(requests_to("/policy"), 0u);
}

TEST_F(InferencePolicy, TheReceiptAllowsAHostedProviderAndDeniesTheLocalOne) {
  // For a remote target the policy lets a request reach a hosted provider
  // only; the local runtime serves a local target alone.
  peer.set_provider_registry(peer_json(records::write_json(terminal_provider::Registry{
      {local_destination().profile, hosted_destination().profile}, 7})));
  const struct {
    std::string name;
    terminal_provider::SelectedProfile destination;
    std::string state;
  } rows[] = {
      {"hosted provider", hosted_destination(), "allow"},
      {"local provider", local_destination(), "deny"},
  };
  for (const auto& row : rows) {
    context_request_ownership::clear_retained_request(*diagnosis().local_request_owner);
    retain_document_review(row.destination);
    const Json intent = retained_consent().intent;
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const auto answer = check();
    ASSERT_TRUE(answer) << row.name << ": " << message(answer);
    std::vector<std::string> names;
    for (const auto& [name, value] : answer->items()) names.push_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"review_id", "generation", "consent_id", "state",
                                        "expires_at", "egress_authorized", "upstream_verified"}))
        << row.name;
    EXPECT_EQ((*answer)["review_id"], ticket_.review_id) << row.name;
    EXPECT_EQ((*answer)["generation"], ticket_.generation) << row.name;
    EXPECT_EQ((*answer)["consent_id"], intent["consent_id"]) << row.name;
    EXPECT_EQ((*answer)["state"], row.state) << row.name;
    EXPECT_EQ((*answer)["egress_authorized"], false) << row.name;
    EXPECT_EQ((*answer)["upstream_verified"], false) << row.name;
    const Json& expires = (*answer)["expires_at"];
    if (row.state == "deny") {
      EXPECT_TRUE(expires.is_null()) << row.name;
      continue;
    }
    // The service's lifetime: at most 30 s, never past the consent.
    ASSERT_TRUE(expires.is_number_unsigned()) << row.name;
    EXPECT_GT(expires.get<std::uint64_t>(), now);
    EXPECT_LE(expires.get<std::uint64_t>(), now + 31);
    EXPECT_LE(expires, intent["expires_at"]);
  }
  EXPECT_EQ(requests_to("/policy"), 2u);
}

TEST_F(InferencePolicy, APolicyOrTargetThatMovesDuringTheCheckEndsIt) {
  const struct {
    std::string name;
    std::function<void()> change;
    std::string answer;
  } rows[] = {
      {"new session target endpoint",
       [this] {
         peer.set_session_target(std::string(kSession),
                                 peer_json(remote_target("https://db.example.test/v2")));
       },
       "Session target changed during the check."},
      // Last: the device's high-water state refuses the older revision after it.
      {"new policy revision",
       [this] { peer.set_policy_distribution({.trust_version = 1, .revision = 2}); },
       "Workspace policy changed during the check."},
  };
  for (const auto& row : rows) {
    peer.set_session_target(std::string(kSession), peer_json(remote_target()));
    during_authorization(row.change);
    EXPECT_EQ(message(check()), row.answer) << row.name;
  }
  peer.set_request_hook({});
}

}  // namespace context_policy_ipc_test
}  // namespace
}  // namespace tessaline::terminal::testing

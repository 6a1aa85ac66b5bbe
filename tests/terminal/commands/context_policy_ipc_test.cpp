// The repeated checks of the policy check and of the completed-diagnosis
// read against the hosted API peer: the requester verified online again
// (one change of the records or of the expected authority per row, for
// both checks) and the session's hosted target read twice.
#include "src/terminal/context_policy_ipc.h"

#include <functional>
#include <string>

#include "src/terminal/context_result_ipc.h"
#include "tests/support/result_message.h"
#include "tests/terminal/commands/live_review_fixture.h"

namespace tessaline::terminal::testing {
namespace {

using ::tessaline::testing::message;

constexpr std::string_view kBindingId = "4f6c2a8e-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kAcceptedId = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d";

class ContextPolicyChecks : public TerminalCommandTest {
 protected:
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. On
  // failure the caller goes on with an empty binding and the test is already marked as failed.
  session::Binding started_authority() {
    auto checked = binding::check_session_device_binding(client(), kApp, services.load_identity,
                                                         reference_record(), false);
    EXPECT_TRUE(checked) << message(checked);
    return checked ? checked->binding : session::Binding{};
  }

  // The session's accepted remote target, as the hosted API records it.
  Json remote_target(const session::Binding& a, std::string_view endpoint) {
    // The endpoint is written to both the binding and the target, so a changed endpoint still
    // gives a consistent record. The target's revision_id repeats the binding id; the accepted
    // revision id appears only in the binding.
    return Json{{"binding",
                 {{"schema_version", 1},
                  {"tenant_id", a.tenant_id},
                  {"workspace_id", a.workspace_id},
                  {"binding_id", kBindingId},
                  {"session_id", a.session_id},
                  {"device_id", a.device_id},
                  {"owner_id", a.owner_id},
                  {"generation", 4},
                  {"accepted_revision_id", kAcceptedId},
                  {"asset_id", "asset-1"},
                  {"endpoint", endpoint},
                  {"created_at", 1'700'000'000}}},
                {"target",
                 {{"scope", {{"tenant_id", a.tenant_id}, {"workspace_id", a.workspace_id}}},
                  {"revision_id", kBindingId},
                  {"asset_id", "asset-1"},
                  {"endpoint", endpoint},
                  {"accepted", true},
                  {"classification", "production"}}},
                {"status", "current"}};
  }
};

// Both checks run on the same rows and must agree on who passes, differing only in their message.
// Owner and requester pass, viewer does not, and "Owner" with a capital shows that the role is
// matched by exact case.
TEST_F(ContextPolicyChecks, BothRequesterChecksRefuseAChangedRoleOrAccount) {
  sign_in();
  const session::Binding started = started_authority();
  using Records = std::function<void(Json & workspace, Json & devices, Json & sessions)>;
  const auto none = [](Json&, Json&, Json&) {};
  // Here the expected authority moves and the records stay as they are: its account generation is
  // one higher than that of the binding just made.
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
  // The records are reset before each change, so a row is judged on its own change alone.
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
  // With no devices left, the device lookup fails before the requester can be compared. Its
  // message must come through as it is, not replaced by the one for changed access.
  change_records([](Json&, Json& d, Json&) { d = Json::array(); });
  EXPECT_EQ(message(context_policy_ipc::check_original_requester_access(
                client(), kApp, services.load_identity, reference_record(), started)),
            "Registered device unavailable.");
}

TEST_F(ContextPolicyChecks, ATargetChangedBetweenTwoReadingsGivesTwoSnapshots) {
  sign_in();
  const session::Binding authority = started_authority();
  // Each call asks the peer again, so a later result reflects whatever target was set in between.
  const auto fetch = [&] {
    return context_policy_ipc::fetch_remote_session_target(client(), reference_record(), authority);
  };
  peer.set_session_target(std::string(kSession),
                          peer_json(remote_target(authority, "https://db.example.test/api")));
  const auto first = fetch();
  ASSERT_TRUE(first) << message(first);
  const auto again = fetch();
  ASSERT_TRUE(again) << message(again);
  // Two readings of an unmoved target must be equal, or the comparison would report a change where
  // there is none.
  EXPECT_TRUE(*first == *again);

  peer.set_session_target(std::string(kSession),
                          peer_json(remote_target(authority, "https://db.example.test/v2")));
  // The changed target is valid in itself, so the fetch succeeds. The binding id and generation 4
  // are the same as before, and only comparing with the earlier snapshot shows that the endpoint
  // moved.
  const auto moved = fetch();
  ASSERT_TRUE(moved) << message(moved);
  EXPECT_FALSE(*first == *moved);

  // Goes back to the first endpoint so that the status is the only difference. Unlike a moved
  // target, a revoked one fails in the fetch itself and gives no snapshot.
  Json revoked = remote_target(authority, "https://db.example.test/api");
  revoked["status"] = "revoked";
  peer.set_session_target(std::string(kSession), peer_json(revoked));
  EXPECT_EQ(message(fetch()), "Current original request policy could not be verified.");
}

}  // namespace
}  // namespace tessaline::terminal::testing

// The diagnosis proposal's binding checks against the hosted API peer: the
// requester re-verified online (one change of the workspace, device or
// session records per row) and the consent of the completed diagnosis
// read back in its current state.
#include "src/terminal/context_proposal_ipc.h"

#include <functional>
#include <string>

#include "tests/support/result_message.h"
#include "tests/terminal/commands/terminal_fixture.h"

namespace tessaline::terminal::testing {
namespace {

using ::tessaline::testing::message;

constexpr const char* kApp = "com.varexworks.desktop";

// Both helpers hand the same client, app identifier, identity loader and reference record to the
// product, so a difference between the starting check and the recheck comes from what a test
// changed in between.
class ProposalBinding : public TerminalCommandTest {
 protected:
  // The authority the preparation started with: the binding verified now.
  session::Binding started_authority() {
    auto checked = binding::check_session_device_binding(client(), kApp, services.load_identity,
                                                         reference_record(), false);
    // A failed check is noted without stopping the helper, which then returns a default binding;
    // later expectations may fail as a consequence, so read this failure first.
    EXPECT_TRUE(checked) << message(checked);
    return checked ? checked->binding : session::Binding{};
  }
  // Turns the outcome into text, "ok" for success and the refusal's sentence otherwise, so a row
  // can compare either with one string.
  std::string recheck(const session::Binding& expected) {
    return message(context_proposal_ipc::recheck_proposal_requester(
        client(), kApp, services.load_identity, reference_record(), expected));
  }
};

TEST_F(ProposalBinding, TheRequesterMustStillHoldTheSameRegisteredBinding) {
  sign_in();
  // Taken once, before the first row touches the records, because the recheck must be measured
  // against the state the preparation began with and not against a changed one.
  const session::Binding expected = started_authority();
  using Records = std::function<void(Json & workspace, Json & devices, Json & sessions)>;
  const struct {
    std::string name;
    Records change;
    std::string result;
  } rows[] = {
      {"unchanged owner", [](Json&, Json&, Json&) {}, "ok"},
      {"requester role", [](Json& w, Json&, Json&) { w["role"] = "requester"; }, "ok"},
      {"viewer role", [](Json& w, Json&, Json&) { w["role"] = "viewer"; },
       "Diagnosis proposal requester access changed."},
      {"no role", [](Json& w, Json&, Json&) { w.erase("role"); },
       "Diagnosis proposal requester access changed."},
      {"device revoked", [](Json&, Json& d, Json&) { d[0]["status"] = "revoked"; },
       "Terminal account, scope or device binding mismatch."},
      {"padded device key",
       [](Json&, Json& d, Json&) { d[0]["public_key"] = std::string(kPublicKey) + "="; },
       "Terminal account, scope or device binding mismatch."},
      {"session of another owner", [](Json&, Json&, Json& s) { s.back()["owner_id"] = "user-2"; },
       "Terminal account, scope or device binding mismatch."},
      {"schema version 2", [](Json& w, Json&, Json&) { w["schema_version"] = 2; },
       "Terminal account, scope or device binding mismatch."},
      {"device gone", [](Json&, Json& d, Json&) { d = Json::array(); },
       "Registered device unavailable."},
      {"session gone", [](Json&, Json&, Json& s) { s.erase(s.size() - 1); },
       "Registered session unavailable."},
  };
  for (const auto& row : rows) {
    // Without this reset the erased role or the emptied device list of one row would carry over
    // and decide the next.
    reset_records();
    change_records(row.change);
    EXPECT_EQ(recheck(expected), row.result) << row.name;
  }
}

TEST_F(ProposalBinding, AViewerIsRememberedButRefusedAndAnotherAccountDiffers) {
  sign_in();
  const session::Binding expected = started_authority();
  change_records([](Json& w, Json&, Json&) { w["role"] = "viewer"; });
  EXPECT_EQ(recheck(expected), "Diagnosis proposal requester access changed.");
  // The fresh authority was stored before the role refused it.
  auto remembered =
      client().check_offline_recording_authority(kOrigin, kTenant, kWorkspace, kDevice, kSession);
  ASSERT_TRUE(remembered) << message(remembered);
  // The stored binding still equals the one taken before the role changed, so a role change alone
  // does not make a binding different and needs its own check.
  EXPECT_TRUE(session::same_binding(*remembered, expected));

  // With the first role back, the raised account_generation is the one thing that differs, so the
  // refusal below shows that the recheck compares generations and not just the role.
  reset_records();
  session::Binding older = expected;
  older.account_generation += 1;
  EXPECT_EQ(recheck(older), "Diagnosis proposal requester access changed.");
}

}  // namespace
}  // namespace tessaline::terminal::testing

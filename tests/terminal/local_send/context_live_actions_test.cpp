// The live send arm end to end: the local AI setup prepared against the
// hosted API peer, a real shell selected, its owned runtime started
// through the runtime double, its live output reviewed, and the send run
// by the program's send over the scripted acknowledgement and send
// confirmation dialogs to the local runtime peer on the owned runtime's
// fixed address. The directory's tests hold the locks of both fixed ports.
#include "src/terminal/context_live_actions.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "src/terminal/local_ai_audit.h"
#include "src/terminal/local_ai_setup.h"
#include "src/terminal_identity/device_key.h"
#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/support/manual_clock.h"
#include "tests/terminal/commands/context_arms_fixture.h"

namespace tessaline::terminal::testing {
namespace {

namespace live = context_live_ipc;
namespace actions = context_live_actions;
using context_request_ownership::ReviewTicket;

class LocalSendEndToEnd : public ContextArmsTest {
 protected:
  void SetUp() override {
    ContextArmsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(runtime_peer_.start(tessaline::testing::local_runtime::kOwnedRuntimePort))
        << "port 11435 busy";
    tessaline::testing::local_runtime::Script script;
    script.live = tessaline::testing::local_runtime::LiveMode::complete;
    runtime_peer_.set_script(script);
    peer.set_local_target(kSession, kDevice, {{"status", "unbound"}});
  }
  void TearDown() override {
    client().stop_live_sends();
    client().diagnosis_flight->clock = &system_clock();
    runtime_peer_.stop();
    ContextArmsTest::TearDown();
  }

  Result<Json> act(const live::LiveAction& action) {
    const context_arms::ContextArmServices arm = arms();
    context_consent_ipc::ConsentServices consent = consent_services();
    // The device key that signs the consent; the peer records the proof.
    consent.load_app_identity = [](desktop_api::DesktopApiClient&, std::string_view,
                                   const policy::Scope&) -> Result<terminal_identity::AppIdentity> {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(9);
      return terminal_identity::AppIdentity{"user-1",
                                            TRY(terminal_identity::DeviceKey::from_seed(seed))};
    };
    const actions::LiveActionServices live_services{.arm = arm,
                                                    .consent = std::move(consent),
                                                    .policy = live_policy_services(),
                                                    .window_label = "main"};
    return actions::run_live_action(live_services, reference_record(), action);
  }

  tessaline::testing::local_runtime::Peer runtime_peer_;
  // The diagnosis flight's clock where a test sets it; put back by TearDown.
  ::tessaline::testing::ManualClock flight_clock_;
};

TEST_F(LocalSendEndToEnd, ASendDeliversTheRuntimesDiagnosisOnce) {
  auto prepared = local_ai_setup::run_local_ai_setup(arms(), reference_record(), attachment_, true);
  ASSERT_TRUE(prepared) << outcome(prepared);
  EXPECT_EQ(posts_to("/providers"), 1u);
  ASSERT_EQ(outcome(act(live::Select{attachment_})), R"(ok: {"state":"selected"})");
  ASSERT_TRUE(act(live::Start{attachment_}));
  auto review = act(live::Review{attachment_});
  ASSERT_TRUE(review) << outcome(review);
  const ReviewTicket ticket{(*review)["ticket"]["review_id"].get<std::string>(),
                            (*review)["ticket"]["generation"].get<std::uint64_t>()};

  dialogs_.answer_message(true);  // "Acknowledge AI request": "Acknowledge"
  dialogs_.answer_message(true);  // "Send AI request": "Send request"
  auto sent = act(live::Send{attachment_, ticket});
  ASSERT_TRUE(sent) << outcome(sent);
  EXPECT_NE(sent->dump().find("authenticated_sources_rechecked"), std::string::npos)
      << sent->dump();
  EXPECT_EQ(dialogs_.shown(),
            (std::vector<std::string>{"Acknowledge AI request", "Send AI request"}));
  EXPECT_EQ(audit_outcome(), "validated");

  const std::string second = outcome(act(live::Send{attachment_, ticket}));
  EXPECT_TRUE(second == "Original runtime owner unavailable." ||
              second == "Original live request unavailable.")
      << second;
}

// A send still running when the command's time limit answers for it goes
// on, reaching the client and the session host it was given; the exit's
// stop of the live sends abandons it and waits for its thread, so it never
// outlives those states (the fixture destroys them right after the test).
TEST_F(LocalSendEndToEnd, TheExitStopsAndJoinsASendAbandonedAtItsDeadline) {
  client().diagnosis_flight->clock = &flight_clock_;
  auto prepared = local_ai_setup::run_local_ai_setup(arms(), reference_record(), attachment_, true);
  ASSERT_TRUE(prepared) << outcome(prepared);
  ASSERT_EQ(outcome(act(live::Select{attachment_})), R"(ok: {"state":"selected"})");
  ASSERT_TRUE(act(live::Start{attachment_}));
  auto review = act(live::Review{attachment_});
  ASSERT_TRUE(review) << outcome(review);
  const ReviewTicket ticket{(*review)["ticket"]["review_id"].get<std::string>(),
                            (*review)["ticket"]["generation"].get<std::uint64_t>()};
  // One second of the request's lifetime left.
  flight_clock_.advance(std::chrono::seconds(119));

  auto finished = std::make_shared<std::atomic<bool>>(false);
  const context_arms::ContextArmServices arm = arms();
  actions::LiveActionServices live_services{.arm = arm,
                                            .consent = consent_services(),
                                            .policy = live_policy_services(),
                                            .window_label = "main"};
  live_services.send = [finished](
                           const context_send_consent::SendServices& given,
                           const context_send_consent::SendRequest& request) -> Result<Json> {
    while (!request.abandon->abandoned()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Past the command's answer, the abandoned send still uses its states.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)given.policy.client.account_generation();
    (void)given.policy.host.shutdown_count();
    finished->store(true);
    return fail("The abandoned send ended.");
  };
  EXPECT_EQ(outcome(actions::run_live_action(live_services, reference_record(),
                                             live::Send{attachment_, ticket})),
            "Local analysis exceeded its 120-second lifetime.");
  EXPECT_FALSE(finished->load());
  EXPECT_EQ(client().live_sends->held(), 1u);

  client().stop_live_sends();  // the exit's step, before the sessions go
  EXPECT_TRUE(finished->load());
  EXPECT_EQ(client().live_sends->held(), 0u);
}

}  // namespace
}  // namespace tessaline::terminal::testing

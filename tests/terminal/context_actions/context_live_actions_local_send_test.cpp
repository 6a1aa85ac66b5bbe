// The live send arm end to end: the local AI setup prepared against the
// hosted API peer, a real shell selected, its owned runtime started
// through the runtime double, its live output reviewed, and the send run
// by the program's send over the scripted acknowledgement and send
// confirmation dialogs to the local runtime peer on the owned runtime's
// fixed address. The directory's tests hold the locks of both fixed ports.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/terminal/context_actions/context_live_actions.h"
#include "src/terminal/context_actions/local_ai_setup.h"
#include "src/terminal/diagnosis/local_ai_audit.h"
#include "src/terminal_identity/device_key.h"
#include "tests/peers/local_runtime/local_runtime.h"
#include "tests/support/manual_clock.h"
#include "tests/terminal/context_actions/context_arms_fixture.h"

namespace tessaline::terminal::testing {
namespace {
namespace context_live_actions_local_send_test {

namespace live = context_live_ipc;
namespace actions = context_live_actions;
using context_request_ownership::ReviewTicket;

class LocalSendEndToEnd : public ContextArmsTest {
 protected:
  void SetUp() override {
    ContextArmsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(runtime_peer_.start(tessaline::test_support::local_runtime::kOwnedRuntimePort))
        << "port 11435 busy";
    tessaline::test_support::local_runtime::Script script;
    script.live = tessaline::test_support::local_runtime::LiveMode::complete;
    runtime_peer_.set_script(script);
    peer.set_local_target(kSession, kDevice, {{"status", "unbound"}});
  }
  void TearDown() override {
    client().stop_live_sends();
    diagnosis().diagnosis_flight->clock = &system_clock();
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
    const context_live_policy::LivePolicyServices base = live_policy_services();
    const actions::LiveActionServices live_services{
        .arm = arm,
        .consent = std::move(consent),
        .policy = context_live_policy::LivePolicyServices{.host = base.host,
                                                          .client = base.client,
                                                          .owners = base.owners,
                                                          .application_identifier =
                                                              base.application_identifier,
                                                          .load_identity = base.load_identity,
                                                          .sync = base.sync,
                                                          .clock = policy_clock_},
        .window_label = "main"};
    return actions::run_live_action(live_services, reference_record(), action);
  }

  // Setup prepared, terminal selected, runtime started and its live output
  // reviewed: the retained request's ticket.
  ReviewTicket reviewed() {
    auto prepared =
        local_ai_setup::run_local_ai_setup(arms(), reference_record(), attachment_, true);
    EXPECT_TRUE(prepared) << outcome(prepared);
    EXPECT_EQ(outcome(act(live::Select{attachment_})), R"(ok: {"state":"selected"})");
    EXPECT_TRUE(act(live::Start{attachment_}));
    auto review = act(live::Review{attachment_});
    EXPECT_TRUE(review) << outcome(review);
    if (!review) return {};
    return ReviewTicket{(*review)["ticket"]["review_id"].get<std::string>(),
                        (*review)["ticket"]["generation"].get<std::uint64_t>()};
  }

  // The policy clock: the system's, or as far ahead as the test moved it.
  class ShiftedWallClock : public Clock {
   public:
    std::chrono::system_clock::time_point wall_now() const override {
      return std::chrono::system_clock::now() + std::chrono::seconds(shift.load());
    }
    std::chrono::steady_clock::time_point steady_now() const override {
      return std::chrono::steady_clock::now();
    }
    std::atomic<std::int64_t> shift{0};
  };
  ShiftedWallClock policy_clock_;

  tessaline::test_support::local_runtime::Peer runtime_peer_;
  // The diagnosis flight's clock where a test sets it; put back by TearDown.
  ::tessaline::test_support::ManualClock flight_clock_;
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

// The send checks account, consent, consumption, policy and target again
// before each step it takes. One thing changes at one step of each row; the
// send ends with that step's sentence, and nothing after it ran: no request
// reached the runtime unless the row's change came after it, and no
// diagnosis was delivered.
TEST_F(LocalSendEndToEnd, EachRecheckStopsTheSendAtItsOwnStep) {
  // The hosted API routes the send has reached so far, by kind.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> paths;
    bool reached(std::string_view suffix) {
      std::lock_guard hold(mutex);
      for (const auto& path : paths)
        if (path.ends_with(suffix)) return true;
      return false;
    }
  };
  auto seen = std::make_shared<Seen>();
  peer.set_request_hook([seen](const httplib::Request& request) {
    std::lock_guard hold(seen->mutex);
    seen->paths.push_back(request.path);
  });
  const auto runtime_asked = [this] {
    for (const auto& logged : runtime_peer_.requests())
      if (logged.target.ends_with("/chat/completions")) return true;
    return false;
  };
  const auto moved_target = [](nlohmann::json& answer) {
    if (answer.contains("binding")) answer["binding"]["created_at"] = 1'700'000'001;
  };

  struct Row {
    const char* name;
    std::function<void(const std::string& kind, nlohmann::json& answer)> edit;
    std::string expected;
    bool runtime_reached = false;
  };
  const Row rows[] = {
      {"the acknowledgement is answered as revoked",
       [](const std::string& kind, nlohmann::json& answer) {
         if (kind == "consent") answer["consent"]["state"] = "revoked";
       },
       std::string(context_send_consent::kAcknowledgementNotRecorded)},
      {"the consumption is answered as still recorded",
       [](const std::string& kind, nlohmann::json& answer) {
         if (kind != "consume") return;
         answer["consent"]["state"] = "recorded";
         answer["consent"]["closed_at"] = nullptr;
       },
       "Original consumption was not confirmed. No send is allowed."},
      {"the local target moves once the consent is consumed",
       [=](const std::string& kind, nlohmann::json& answer) {
         if (kind == "local_target" && seen->reached("/consume")) moved_target(answer);
       },
       std::string(context_send_consent::kPolicyChangedAfterConsumption)},
      {"the policy expires while the retained state is read",
       [this](const std::string& kind, nlohmann::json&) {
         if (kind == "local_retained_state") policy_clock_.shift.store(400 * 24 * 3600);
       },
       std::string(context_send_consent::kPolicyChangedBeforeDispatch)},
      {"the local target moves once the runtime answered",
       [=](const std::string& kind, nlohmann::json& answer) {
         if (kind == "local_target" && runtime_asked()) moved_target(answer);
       },
       "Result authority changed since the original send.", true},
      // Last: the account stays switched.
      {"the account switches while the consumption is out",
       [this](const std::string& kind, nlohmann::json&) {
         if (kind != "consume") return;
         const std::string cookie = "quarrymint_session=" + peer.issue_session("user-1");
         ASSERT_TRUE(client().apply_session_change(SecretString(cookie), false,
                                                   client().account_generation()));
       },
       std::string(context_live_policy::kOriginalAccountChanged)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard hold(seen->mutex);
      seen->paths.clear();
    }
    policy_clock_.shift.store(0);
    peer.set_answer_editor({});
    peer.set_local_target(kSession, kDevice, {{"status", "unbound"}});
    // The previous row's runtime stop may still be writing its audit record
    // (it renames a temporary file into place): clear the folder once that
    // file has settled.
    EXPECT_TRUE(eventually([&] {
      std::error_code failed;
      std::filesystem::remove_all(data_.path() / "local-ai-audit", failed);
      return !failed;
    }));
    const ReviewTicket ticket = reviewed();
    ASSERT_FALSE(ticket.review_id.empty());
    const std::size_t runtime_before = runtime_peer_.requests().size();

    peer.set_answer_editor(row.edit);
    dialogs_.answer_message(true);  // "Acknowledge AI request": "Acknowledge"
    dialogs_.answer_message(true);  // "Send AI request": "Send request"
    EXPECT_EQ(outcome(act(live::Send{attachment_, ticket})), row.expected);
    peer.set_answer_editor({});
    EXPECT_EQ(runtime_peer_.requests().size() > runtime_before, row.runtime_reached);
    EXPECT_NE(audit_outcome(), "validated");
    EXPECT_EQ(outcome(act(live::Disable{})), R"(ok: {"state":"unavailable"})");
    EXPECT_TRUE(eventually(
        [&] { return !context_local_setup::local_ai_slot_active(*diagnosis().local_ai_slot); }));
  }
}

// The runtime answered, and the request's clock then reads a second before
// the send began: the time left to read the answer would be longer than
// the request's whole lifetime, so the answer is not read.
TEST_F(LocalSendEndToEnd, AnAnswerIsReadOnlyWithinTheRequestsLifetime) {
  diagnosis().diagnosis_flight->clock = &flight_clock_;
  const ReviewTicket ticket = reviewed();
  ASSERT_FALSE(ticket.review_id.empty());
  auto moved = std::make_shared<std::atomic<bool>>(false);
  // Once moved, the check touches nothing of the test's again.
  runtime_->during_identity_check = [this, moved] {
    if (moved->load()) return;
    for (const auto& logged : runtime_peer_.requests()) {
      if (logged.target.ends_with("/chat/completions") && !moved->exchange(true))
        flight_clock_.advance(-std::chrono::seconds(1));
    }
  };
  dialogs_.answer_message(true);  // "Acknowledge AI request": "Acknowledge"
  dialogs_.answer_message(true);  // "Send AI request": "Send request"
  EXPECT_EQ(outcome(act(live::Send{attachment_, ticket})), "AI response read deadline is invalid.");
  EXPECT_TRUE(moved->load());
  EXPECT_NE(audit_outcome(), "validated");
}

// A send still running when the command's time limit answers for it goes
// on, reaching the client and the session host it was given; the exit's
// stop of the live sends abandons it and waits for its thread, so it never
// outlives those states (the fixture destroys them right after the test).
TEST_F(LocalSendEndToEnd, TheExitStopsAndJoinsASendAbandonedAtItsDeadline) {
  diagnosis().diagnosis_flight->clock = &flight_clock_;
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
  auto answered = std::make_shared<std::atomic<bool>>(false);
  const context_arms::ContextArmServices arm = arms();
  actions::LiveActionServices live_services{.arm = arm,
                                            .consent = consent_services(),
                                            .policy = live_policy_services(),
                                            .window_label = "main"};
  live_services.send = [finished, answered](
                           const context_send_consent::SendServices& given,
                           const context_send_consent::SendRequest& request) -> Result<Json> {
    while (!request.abandon->abandoned()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Past the command's answer, the abandoned send still uses its states:
    // it goes on once the test has read the answer (bounded, so that a
    // command that waited for its send fails the test instead of hanging).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answered->load() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
  answered->store(true);

  client().stop_live_sends();  // the exit's step, before the sessions go
  EXPECT_TRUE(finished->load());
  EXPECT_EQ(client().live_sends->held(), 0u);
}

}  // namespace context_live_actions_local_send_test
}  // namespace
}  // namespace tessaline::terminal::testing
